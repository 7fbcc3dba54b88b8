"""Every analysis over every file of the interpreter's standard library, and deep trees."""
import os
import sys
import sysconfig
import textwrap
import threading
import tracemalloc
import gc

import pytest

import quorvel_utils as q
import sanitizer
from failing_reads import PASSED_OVER_READS, node_at

STDLIB = sysconfig.get_paths()["stdlib"]


def stdlib_files():
    for root, dirs, files in os.walk(STDLIB):
        dirs[:] = sorted(d for d in dirs if d not in ("site-packages", "__pycache__"))
        for name in sorted(files):
            if name.endswith(".py"):
                yield os.path.join(root, name)


def test_standard_library_never_raises():
    checked = 0
    for path in stdlib_files():
        result = q.analyze_python_file(path)
        assert isinstance(result, dict) and "success" in result, path
        if result["success"]:
            code = result["metadata"]["original_code"]
            again = q.analyze_python_code(code, path)
            assert again["success"] is True, path
            assert list(again["functions"]) == list(result["functions"]), path
        else:
            assert result["error"].startswith(("Failed to read file: ", "Parse error: ")), path
        names = q.get_method_names(path)
        assert isinstance(names, list) and all(isinstance(n, str) for n in names), path
        assert isinstance(q.count_test_methods(path), int), path
        checked += 1
    assert checked > 500


def test_repeated_analysis_leaves_memory_flat(fixture_path):
    with open(fixture_path("rich_module.py"), encoding="utf-8") as fh:
        code = fh.read()
    for _ in range(5):
        q.analyze_python_code(code, "rich_module.py")
    gc.collect()
    tracemalloc.start()
    try:
        for _ in range(5):
            q.analyze_python_code(code, "rich_module.py")
        gc.collect()
        baseline = tracemalloc.get_traced_memory()[0]
        for _ in range(100):
            q.analyze_python_code(code, "rich_module.py")
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - baseline
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024, f"{grown} bytes kept after 100 analyses"


DEEP_SOURCES = {
    "module constant": lambda n: "x = " + "+".join(["1"] * n) + "\n",
    "annotation": lambda n: "x: " + " | ".join(["int"] * n) + " = 1\n",
    "function body": lambda n: "def f():\n    return " + "+".join(["1"] * n) + "\n",
    "call chain": lambda n: "def f():\n    " + "f(" * n + ")" * n + "\n",
    "attribute chain": lambda n: "def f():\n    a" + ".b" * n + "()\n",
    "bool chain": lambda n: "def f():\n    return " + " and ".join(["x"] * n) + "\n",
    "elif chain": lambda n: "def f(x):\n    if x == 0:\n        pass\n"
                            + "".join(f"    elif x == {i}:\n        pass\n" for i in range(1, n)),
    "class attribute": lambda n: "class A:\n    x = " + "-" * n + "1\n",
}


@pytest.mark.parametrize("name", sorted(DEEP_SOURCES))
def test_trees_accepted_at_default_limit_are_analysed(name):
    # About the deepest the parser accepts at the default recursion limit
    # (nested parentheses stop at 200).
    code = DEEP_SOURCES[name](190 if name == "call chain" else 2500)
    result = q.analyze_python_code(code, None)
    assert result["success"] is True


DEEP_SCRIPT = textwrap.dedent(
    """
    import sys, threading
    sys.setrecursionlimit({limit})
    import quorvel_utils as q
    n = {n}
    src = {{
        "constant": "x = " + "+".join(["1"] * n) + "\\n",
        "body": "def f():\\n    return " + "+".join(["1"] * n) + "\\n",
        "attribute": "def f():\\n    a" + ".b" * n + "()\\n",
        "annotation": "x: " + " | ".join(["int"] * n) + "\\n",
    }}[{kind!r}]
    def run():
        try:
            r = q.analyze_python_code(src, None)
            print("result", r["success"])
        except RecursionError as exc:
            print("RecursionError", exc)
    if {threaded!r}:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    else:
        run()
    """
)


@pytest.mark.parametrize("threaded", [False, True])
@pytest.mark.parametrize("kind, limit, n", [
    ("constant", 200000, 50000), ("body", 200000, 50000), ("attribute", 200000, 50000),
    ("annotation", 200000, 50000),
    # A limit far beyond the stack: 3.11's own building of the tree would
    # recurse through it, were the parse not held to what the stack holds.
    ("constant", 1000000, 200000),
])
def test_very_deep_trees_do_not_crash(kind, limit, n, threaded):
    import subprocess
    script = DEEP_SCRIPT.format(kind=kind, threaded=threaded, limit=limit, n=n)
    out = subprocess.run([sys.executable, "-"], input=script, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.startswith(("result", "RecursionError")), out.stdout


class _Interrupting:
    """Makes one field of a node raise when read, as a foreign tree might."""

    @staticmethod
    def swap(node, field, error):
        base = type(node)
        sub = type(base.__name__, (base,), {field: property(lambda self: (_ for _ in ()).throw(error()))})
        node.__class__ = sub


@pytest.mark.parametrize("error, propagates", [
    (KeyboardInterrupt, True), (MemoryError, True), (ValueError, False), (AttributeError, False)])
def test_passed_over_reads_discard_only_ordinary_errors(monkeypatch, error, propagates):
    import ast
    real_parse = ast.parse

    def parse(text, *args, **kwargs):
        tree = real_parse(text, *args, **kwargs)
        if_node = tree.body[0].body[0]
        _Interrupting.swap(if_node, "test", error)  # "test" of an if statement is passed over
        return tree

    monkeypatch.setattr(ast, "parse", parse)
    src = "def f(x):\n    if x:\n        return 1\n"
    if propagates:
        with pytest.raises(error):
            q.analyze_python_code(src, None)
    else:
        record = q.analyze_python_code(src, None)["functions"]["f"]
        assert record["complexity"]["cyclomatic"] == 2


@pytest.mark.parametrize("src, path, field", PASSED_OVER_READS)
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError, ValueError])
def test_only_ordinary_errors_are_passed_over(monkeypatch, src, path, field, error):
    import ast
    real_parse = ast.parse

    def parse(text, *args, **kwargs):
        tree = real_parse(text, *args, **kwargs)
        if text == src:
            _Interrupting.swap(node_at(tree, path), field, error)
        return tree

    monkeypatch.setattr(ast, "parse", parse)
    if error is ValueError:
        assert q.analyze_python_code(src, None)["success"] is True
    else:
        with pytest.raises(error):
            q.analyze_python_code(src, None)


@pytest.mark.parametrize("error, outcome", [
    (MemoryError, "Parse error: MemoryError"), (KeyboardInterrupt, None), (SystemExit, None)])
def test_parser_memory_error_is_a_parse_error(monkeypatch, tmp_path, error, outcome):
    import ast

    def parse(*args, **kwargs):
        raise error

    monkeypatch.setattr(ast, "parse", parse)
    path = tmp_path / "m.py"
    path.write_text("def test_a():\n    pass\n")
    if outcome:
        assert q.analyze_python_code("x = 1", None)["error"].startswith(outcome)
        assert q.get_method_names(str(path)) == []
        assert q.count_test_methods(str(path)) == 0
    else:
        for call in (lambda: q.analyze_python_code("x = 1", None), lambda: q.get_method_names(str(path)),
                     lambda: q.count_test_methods(str(path))):
            with pytest.raises(error):
                call()


# A node whose own attribute read empties the list that holds it: the walk
# must keep the node alive while it reads it. Debug allocation turns a use
# after free into a crash.
HOSTILE_SCRIPT = textwrap.dedent(
    """
    import ast, gc
    import quorvel_utils as q

    real_parse = ast.parse
    SITE = {site!r}

    def emptying(base, field, owner, list_field):
        class Node(base):
            def __getattribute__(self, name):
                if name == field:
                    getattr(owner, list_field).clear()
                    gc.collect()
                return super().__getattribute__(name)
        Node.__name__ = base.__name__
        return Node

    def parse(text, *args, **kwargs):
        tree = real_parse(text, *args, **kwargs)
        stmt = tree.body[0]
        if SITE == "assign":
            old = stmt.targets[0]
            stmt.targets[0] = emptying(ast.Name, "id", stmt, "targets")(id=old.id, ctx=old.ctx, lineno=1, col_offset=0)
        elif SITE == "import":
            old = stmt.names[0]
            stmt.names[0] = emptying(ast.alias, "name", stmt, "names")(name=old.name, asname=None)
        elif SITE == "call":
            call = stmt.body[0].value
            old = call.args[0]
            call.args[0] = emptying(ast.Name, "id", call, "args")(id=old.id, ctx=old.ctx, lineno=2, col_offset=4)
        return tree

    ast.parse = parse
    r = q.analyze_python_code({src!r}, None)
    print("result", r["success"])
    """
)


@pytest.mark.parametrize("site, src", [
    ("assign", "x = 1\n"),
    ("import", "from m import a\n"),
    ("call", "def f():\n    open(p)\n"),
])
def test_node_emptying_its_own_list_does_not_crash(site, src):
    import subprocess
    script = HOSTILE_SCRIPT.format(site=site, src=src)
    env = dict(os.environ, PYTHONMALLOC="debug")
    out = subprocess.run([sys.executable, "-"], input=script, capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.startswith("result"), out.stdout


# Hand-built trees (a caller may replace ast.parse) whose chain of nodes,
# along the field a loop follows, never ends: the node leads back to itself
# (cycles of length 1 and 2), or it makes a new node each time that field is
# read. The analysis ends with the depth error instead of running for ever.
# Each case: source, path to the node, the field, and the other fields each
# new node is made with.
ENDLESS_CHAIN_SCRIPT = """
import ast, json, sys
import quorvel_utils as q

CASES = [
    ("call name", "def f():\\n    a.b.c()\\n", (0, "body", 0, "value", "func"), "value", {"attr": "b"}),
    ("decorator", "@d()()\\ndef f():\\n    pass\\n", (0, "decorator_list", 0), "func", {"args": [], "keywords": []}),
    ("base class", "class C(a.b.c):\\n    pass\\n", (0, "bases", 0), "value", {"attr": "b"}),
    ("recursive walk", "def f():\\n    return x[y[z]]\\n", (0, "body", 0, "value"), "slice",
     {"value": ast.Name(id="y", ctx=ast.Load())}),
]
real_parse = ast.parse


def looping(path, field, length, fields):
    def parse(text, *args, **kwargs):
        tree = real_parse(text, *args, **kwargs)
        node = tree.body[path[0]]
        for step in path[1:]:
            node = node[step] if isinstance(step, int) else getattr(node, step)
        if length == "new":
            cls = type(type(node).__name__, (type(node),), {field: property(lambda self: cls(ctx=ast.Load(), **fields)
                                                                           if "ctx" in cls._fields else cls(**fields))})
            node.__class__ = cls
        else:
            # length 1: the node is its own field; 2: its field's field is the node.
            setattr(node if length == 1 else getattr(node, field), field, node)
        return tree
    return parse


def looping_return_annotation(length):
    # The annotation's rendering reads a plain slice first; the response
    # model's loop then goes round and round, or on to new subscripts.
    class Subscript(ast.Subscript):
        reads = 0

        @property
        def slice(self):
            Subscript.reads += 1
            if Subscript.reads == 1:
                return ast.Name(id="X", ctx=ast.Load())
            if length == "new":
                return Subscript(value=ast.Name(id="List", ctx=ast.Load()), ctx=ast.Load())
            return self.next

    def parse(text, *args, **kwargs):
        tree = real_parse(text, *args, **kwargs)
        first, second = (Subscript(value=ast.Name(id="List", ctx=ast.Load()), ctx=ast.Load()) for _ in range(2))
        first.next, second.next = (first, first) if length == 1 else (second, first)
        tree.body[0].returns = first
        return tree
    return parse


results = {}
for length in (1, 2, "new"):
    runs = [(name, src, looping(path, field, length, fields)) for name, src, path, field, fields in CASES]
    runs.append(("response model", "@app.get('/')\\ndef f() -> List[X]:\\n    pass\\n", looping_return_annotation(length)))
    for name, src, parse in runs:
        ast.parse = parse
        try:
            results[f"{name} {length}"] = repr(q.analyze_python_code(src, None))[:200]
        except RecursionError as exc:
            results[f"{name} {length}"] = str(exc)
print(json.dumps(results))
"""


# A node whose instance dict holds a key that claims to equal the field name
# being looked up, and whose comparison gives the node a new dict: the old
# one is freed in the middle of the lookup unless the lookup holds it.
DICT_SWAP_SCRIPT = """
import ast
import quorvel_utils as q

real_parse = ast.parse
SRC = "def f(x):\\n    return x\\n"


class Impostor(str):
    armed = False

    def __hash__(self):
        return hash("id")

    def __eq__(self, other):
        if Impostor.armed:
            Impostor.armed = False
            node.__dict__ = dict(original)
        return False


def parse(text, *args, **kwargs):
    global node, original
    tree = real_parse(text, *args, **kwargs)
    if text == SRC:
        node = tree.body[0].body[0].value  # the Name the return reads
        original = dict(node.__dict__)
        node.__dict__ = {Impostor("impostor"): 1, **original}  # met before "id" when "id" is looked up
        Impostor.armed = True
    return tree


ast.parse = parse
for _ in range(20):
    result = q.analyze_python_code(SRC, None)
    assert result["success"] and not Impostor.armed, result
print("result", result["functions"]["f"]["data_flow"]["variable_usages"])
"""


def test_node_dict_replaced_during_a_field_lookup_does_not_crash():
    import subprocess
    # Freed memory is overwritten at once, so that reading it crashes.
    env = dict(os.environ, PYTHONMALLOC="malloc_debug")
    out = subprocess.run([sys.executable, "-c", DICT_SWAP_SCRIPT], capture_output=True, text=True, timeout=120,
                         env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == "result {'x': [2]}\n", out.stdout


def test_endless_chains_end_with_the_depth_error():
    import json
    import subprocess
    out = subprocess.run([sys.executable, "-c", ENDLESS_CHAIN_SCRIPT], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    results = json.loads(out.stdout)
    assert len(results) == 15
    for case, outcome in results.items():
        assert outcome.startswith("maximum analysis depth exceeded"), (case, outcome)


# Threads may have stacks as small as a program likes: every public function
# returns or raises there, on ordinary files and on deep input alike.
SMALL_STACK_SCRIPT = """
import json, socket, sys, threading
import quorvel_utils as q

size, fixture = int(sys.argv[1]) * 1024, sys.argv[2]

def serve(listener):
    for _ in range(4):
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(30)
            data = b""
            while b"\\r\\n\\r\\n" not in data:
                data += conn.recv(65536)
            head, body = data.split(b"\\r\\n\\r\\n", 1)
            length = [int(l.split(b":")[1]) for l in head.split(b"\\r\\n") if l.lower().startswith(b"content-length")]
            while len(body) < length[0]:
                body += conn.recv(65536)
            conn.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 16\\r\\nConnection: close\\r\\n\\r\\n{"job_id": "ok"}')

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4)
listener.settimeout(60)
threading.Thread(target=serve, args=(listener,), daemon=True).start()
url = f"http://127.0.0.1:{listener.getsockname()[1]}/job"

deep = {}
inner = deep
for _ in range(100_000):
    inner["k"] = {}
    inner = inner["k"]
code = open(fixture, encoding="utf-8").read()
CALLS = {
    "analyze_python_file": lambda: q.analyze_python_file(fixture)["success"],
    "analyze_python_code": lambda: q.analyze_python_code(code, fixture)["success"],
    "analyze_specific_method": lambda: q.analyze_specific_method(fixture, "load")["success"],
    "get_method_names": lambda: len(q.get_method_names(fixture)) > 0,
    "count_test_methods": lambda: q.count_test_methods(fixture) >= 0,
    "get_machine_info": lambda: "machine_fingerprint" in q.get_machine_info(),
    "send_async_job_request": lambda: q.send_async_job_request(
        url, "", {"X-Token": "t"}, fixture, "load", {"a": 1}, None, None, None)["success"],
    "deep user_config": lambda: q.send_async_job_request(
        url, "", None, fixture, "load", deep, None, None, None)["success"],
    "nested calls": lambda: q.analyze_python_code("def f():\\n    " + "f(" * 190 + ")" * 190 + "\\n", None)["success"],
    "long chain": lambda: q.analyze_python_code("x = " + "+".join(["1"] * 2500) + "\\n", None)["success"],
}
results = {}

def run():
    for name, call in CALLS.items():
        try:
            results[name] = call()
        except RecursionError:
            results[name] = "RecursionError"

threading.stack_size(size)
worker = threading.Thread(target=run)
worker.start()  # the thread gets the size in force when it starts
threading.stack_size(0)
worker.join()
print(json.dumps(results))
"""


@pytest.mark.parametrize("stack_kib", [
    pytest.param(64, marks=sanitizer.cannot_run(
        "AddressSanitizer's redzones make native frames several times larger: on a 64 KiB stack both job "
        "requests meet the depth guard's RecursionError while they build the payload")),
    256])
def test_small_thread_stacks_never_crash(fixture_path, stack_kib):
    import json
    import subprocess
    out = subprocess.run([sys.executable, "-c", SMALL_STACK_SCRIPT, str(stack_kib), str(fixture_path("rich_module.py"))],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    results = json.loads(out.stdout)
    deep_input = {"nested calls", "long chain"}
    for name, outcome in results.items():
        assert outcome is True or (name in deep_input and outcome == "RecursionError"), (name, outcome)
    assert len(results) == 10
