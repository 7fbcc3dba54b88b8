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
    sys.setrecursionlimit(200000)
    import quorvel_utils as q
    n = 50000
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
@pytest.mark.parametrize("kind", ["constant", "body", "attribute", "annotation"])
def test_very_deep_trees_do_not_crash(kind, threaded):
    import subprocess
    script = DEEP_SCRIPT.format(kind=kind, threaded=threaded)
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
