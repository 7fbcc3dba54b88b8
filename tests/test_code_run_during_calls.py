"""Python code runs in the middle of the module's work: a str subclass's
__eq__ in a dict lookup, a property of a hand-built node, a value's __repr__.
That code may empty or drop anything it can reach, the records the module is
building included (gc.get_referrers finds them). The module holds what it
reads, so the outcome is a result or a clear error, never a crash.

Each case runs in a child interpreter: before the module held what it read,
these cases crashed it or made it read freed memory."""
import os
import subprocess
import sys
import textwrap

import pytest

import hook_modules
from ctx_support import Tree

json_hooks = hook_modules.optional("_quorvel_testhooks")


# The jobs below are sent to a closed local port, never through a proxy.
PROXY_VARIABLES = ("ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "all_proxy", "http_proxy",
                   "https_proxy", "no_proxy", "REQUEST_METHOD")


def run_child(script, *args, **env_vars):
    """The output of `script` run by a child interpreter, once it has exited
    cleanly; `env_vars` are set in its environment."""
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
    env.update(env_vars)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], capture_output=True, text=True,
                         env=env, timeout=300)
    assert out.returncode == 0, f"exit status {out.returncode}\n{out.stdout}\n{out.stderr}"
    return out.stdout.strip()


# A method name whose __eq__, on the call numbered `armed`, empties the
# records that hold the methods dict holding the name, and every dict that
# holds the name of their class (the tree's node included), so that the class
# name is freed unless the module holds it. A first job counts the calls; the
# second strikes on the last of them: the membership test that picks the
# job's import statement.
JOB_WITH_HOSTILE_METHOD_NAME = """
    import ast, gc, socket, sys
    import quorvel_utils

    path = sys.argv[1]
    calls = 0
    armed = None

    def held_by(obj):
        return [d for d in gc.get_referrers(obj) if type(d) is dict]

    class Name(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            global calls
            calls += 1
            if calls == armed:
                for methods in [d for d in held_by(self) if any(k is self for k in d)]:
                    for record in held_by(methods):
                        for holder in held_by(record["name"]) + held_by(record):
                            holder.clear()
            return str.__eq__(self, other)

    real_parse = ast.parse

    def parse(text, *args, **kwargs):
        tree = real_parse(text, *args, **kwargs)
        for node in ast.walk(tree):
            if isinstance(node, ast.FunctionDef):
                node.name = Name(node.name)
            elif isinstance(node, ast.ClassDef):
                node.name = "".join(node.name)  # a str of its own, not the interned one
        return tree

    ast.parse = parse
    # A port that refuses connections: the job is built, then its request fails.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    url = "http://127.0.0.1:%d/jobs" % closed.getsockname()[1]

    def submit():
        return quorvel_utils.send_async_job_request(url, "", None, path, "add", None, None, None, None)

    submit()
    armed, calls = calls, 0
    result = submit()
    print(calls == armed, sorted(result))
"""


def test_a_method_name_emptying_the_records_while_the_job_picks_its_import():
    tree = Tree()
    tree.add("setup.py")
    path = tree.write("shop/cart.py", "class Cart:\n    def add(self, item):\n        return item\n")
    assert run_child(JOB_WITH_HOSTILE_METHOD_NAME, path) == "True ['error', 'success']"


# A dict display whose first key is a hand-built node: reading its value
# empties the display's value list, before the first value is read.
DICT_DISPLAY_EMPTIED_BY_A_KEY = """
    import ast, sys
    import quorvel_utils

    class Constant:
        def __init__(self, values):
            self.values = values

        @property
        def value(self):
            self.values.clear()
            return "k"

    src, literal = sys.argv[1:]
    real_parse = ast.parse

    def parse(text, *args, **kwargs):
        tree = real_parse(text, *args, **kwargs)
        for display in [node for node in ast.walk(tree) if isinstance(node, ast.Dict)]:
            display.keys[0] = Constant(display.values)
        return tree

    ast.parse = parse
    result = quorvel_utils.analyze_python_code(src, None)
    print(repr(eval(literal, {"result": result})))
"""


@pytest.mark.parametrize("src, literal", [
    ("X = {'a': 1, 'b': 2}\n", "result['constants']['X']['value']"),
    ("def f(p={'a': 1, 'b': 2}):\n    pass\n", "result['functions']['f']['parameters']['p']['default']"),
    ("class C:\n    y = {'a': 1, 'b': 2}\n", "result['classes']['C']['class_attributes']['y']['value']"),
])
def test_a_dict_display_key_emptying_the_values(src, literal):
    # The values were taken with the keys: the first pair stays whole.
    assert run_child(DICT_DISPLAY_EMPTIED_BY_A_KEY, src, literal) == "{'k': 1}"


# A value whose repr empties every container holding it, and every list
# holding a tuple that holds it: the snapshot the conversion walks included.
# Its hash puts it first in a set.
CONVERSION_EMPTIED_BY_A_REPR = """
    import gc, json, sys
    import _quorvel_testhooks as hooks

    class Hostile:
        def __hash__(self):
            return 0

        def __repr__(self):
            # Tuples of what was found, so that the search does not find its own lists.
            direct = tuple(gc.get_referrers(self))
            pairs = tuple(h for h in direct if type(h) is tuple)
            targets = [h for h in direct if type(h) in (list, dict, set)]
            targets += [o for p in pairs for o in gc.get_referrers(p) if type(o) is list]
            for target in targets:
                target.clear()
            return "hostile"

    value = eval(sys.argv[1], {"Hostile": Hostile})
    print(json.dumps(json.loads(hooks.py_to_json(value))))
"""


@pytest.mark.skipif(json_hooks is None, reason="built without QUORVEL_TEST_HOOKS")
@pytest.mark.parametrize("value, converted", [
    ("[Hostile(), 1, 2]", '["hostile", 1, 2]'),
    ("(Hostile(), 1, 2)", '["hostile", 1, 2]'),
    ("{Hostile(), 1, 2}", '["hostile", 1, 2]'),
    ("{'a': Hostile(), 'b': 2, 'c': 3}", '{"a": "hostile", "b": 2, "c": 3}'),
    ("[[Hostile(), 1], [2, 3]]", '[["hostile", 1], [2, 3]]'),
])
def test_a_value_whose_repr_empties_the_containers_being_converted(value, converted):
    # What was converted is what the containers held when the conversion reached them.
    assert run_child(CONVERSION_EMPTIED_BY_A_REPR, value) == converted


# A sweep over whole hand-built trees: every node read runs code that, now
# and then, empties a list of the node's parent, a node's dict, or every
# record holding one of the tree's texts; the texts are str subclasses whose
# hash and comparisons may do the same, and the job's user_config holds values
# whose conversion empties the lists holding them and the module analysis.
# Each seed picks other moments. Any result or Python error is fine; what is
# checked is that the process survives.
HOSTILE_TREE_SWEEP = """
    import ast, builtins, gc, random, socket, sys, types
    import quorvel_utils

    path, seeds = sys.argv[1], range(int(sys.argv[2]))
    rng = random.Random()
    nodes, texts = [], []
    siblings = {}  # id of a node: the list fields of its parent
    INTERNAL = (type, types.ModuleType, types.FunctionType, types.FrameType, types.CodeType)

    def clearable(c):
        # Never a dict the interpreter itself relies on: emptying a type's
        # dict breaks any program.
        return c is not builtins.__dict__ and c is not globals() and not any(
            issubclass(type(r), INTERNAL) for r in gc.get_referrers(c))

    def strike(node=None):
        if rng.random() > 0.05 or not texts:
            return
        action = rng.randrange(3)
        if action == 0 and siblings.get(id(node)):
            rng.choice(siblings[id(node)]).clear()
        elif action == 1:
            object.__getattribute__(rng.choice(nodes), "__dict__").clear()
        else:
            for holder in gc.get_referrers(rng.choice(texts)):
                if type(holder) in (dict, list) and clearable(holder):
                    holder.clear()

    class Text(str):
        def __hash__(self):
            strike()
            return str.__hash__(self)

        def __eq__(self, other):
            strike()
            return str.__eq__(self, other)

    def node_type(name, made={}):
        def __getattribute__(self, field):
            strike(self)
            return object.__getattribute__(self, field)
        return made.setdefault(name, type(name, (), {"__getattribute__": __getattribute__}))

    def hand_built(value):
        if isinstance(value, ast.AST):
            node = node_type(type(value).__name__)()
            fields = object.__getattribute__(node, "__dict__")
            for name in value._fields + value._attributes:
                if hasattr(value, name):
                    fields[name] = hand_built(getattr(value, name))
            own_lists = [v for v in fields.values() if type(v) is list]
            for children in own_lists:
                for child in children:
                    siblings[id(child)] = own_lists
            nodes.append(node)
            return node
        if isinstance(value, list):
            return [hand_built(v) for v in value]
        if type(value) is str:
            texts.append(Text(value))
            return texts[-1]
        return value

    class Config:
        def __repr__(self):
            strike()
            for o in gc.get_referrers(self) + gc.get_objects():
                if (type(o) is list and any(v is self for v in o) or type(o) is dict and "classes" in o) and \\
                        clearable(o):
                    o.clear()
            return "config"

    real_parse = ast.parse
    ast.parse = lambda text, *args, **kwargs: hand_built(real_parse(text, *args, **kwargs))
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    url = "http://127.0.0.1:%d/jobs" % closed.getsockname()[1]
    with open(path, encoding="utf-8") as f:
        source = f.read()
    calls = [
        lambda: quorvel_utils.analyze_python_code(source, path),
        lambda: quorvel_utils.get_method_names(path),
        lambda: quorvel_utils.count_test_methods(path),
        lambda: quorvel_utils.analyze_specific_method(path, "__init__"),
        lambda: quorvel_utils.send_async_job_request(url, "", None, path, "__init__", [Config(), Config()], None,
                                                     None, None),
    ]
    for seed in seeds:
        for call in calls:
            rng.seed(seed)
            del nodes[:], texts[:]
            siblings.clear()
            try:
                call()
            except Exception:
                pass
    print("survived")
"""


# Dict displays where the walk takes keys and values in pairs.
DISPLAYS = """\
LIMITS = {"a": 1, "b": 2, "c": 3}
PAIRS = {1: "x", 2: "y"}


class Store:
    defaults = {"size": 10, "mode": "r"}

    def __init__(self, items={"k": 1, "v": 2}, *, flags={"x": True}):
        self.items = dict(items)

    def get(self, key, fallback={"none": None}):
        return self.items.get(key, fallback)


def build(config={"depth": 3, "width": 4}, extra={"on": 1}):
    return {**config, **extra}
"""


@pytest.mark.parametrize("source", ["rich_module.py", "listings.py", "displays"])
def test_hostile_hand_built_trees_leave_the_process_running(fixture_path, source):
    if source == "displays":
        path = Tree().write("displays.py", DISPLAYS)
    else:
        path = fixture_path(source)
    assert run_child(HOSTILE_TREE_SWEEP, path, "30") == "survived"


# A node whose type's metaclass, when the module reads the type's __module__
# to describe it, moves the node off the type and hands back an object whose
# release runs a collection, which frees the type: from then on only the
# module could be holding it. Freed memory is overwritten (malloc_debug), so
# a read of the type after that fails at once. Each round the node stands at
# `path` of the tree of `src`; a second analysis makes new node types that
# may take the freed type's place.
TYPE_FREED_WHILE_DESCRIBED = """
    import ast, gc, sys
    import quorvel_utils

    src, path, rounds = sys.argv[1], sys.argv[2].split("."), int(sys.argv[3])
    victims = []

    class Collect:
        def __del__(self):
            gc.collect()

    def node_at(tree):
        parent, node = None, tree
        for step in path:
            parent, node = node, node[int(step)] if step.isdigit() else getattr(node, step)
        return parent, node

    def swap_in(tree):
        parent, node = node_at(tree)
        plain = type(node)
        class Meta(type):
            armed = True
            def __getattribute__(cls, name):
                if name == "__module__" and Meta.armed:
                    Meta.armed = False
                    victims.pop().__class__ = plain  # the node lets go of its type
                    return Collect()
                return type.__getattribute__(cls, name)
        own = Meta(plain.__name__, (plain,), {})()
        own.__dict__.update(node.__dict__)
        victims.append(own)
        if isinstance(parent, list):
            parent[int(path[-1])] = own
        else:
            setattr(parent, path[-1], own)
        return tree

    real_parse = ast.parse
    for i in range(rounds):
        ast.parse = lambda text, *a, **k: swap_in(real_parse(text, *a, **k))
        result = quorvel_utils.analyze_python_code(src, None)
        ast.parse = real_parse
        made = [type(k, (ast.AST,), {"_fields": ("value",)}) for k in ("Call", "Attribute", "Constant", "Name")]
        quorvel_utils.analyze_python_code("def f%d(a):\\n    return g(a.b, 1)\\n" % i, None)
    print(result["success"], sorted(result["functions"]))
"""


@pytest.mark.parametrize("src, path", [
    ("def f(a):\n    return g(a)\n", "body.0"),
    ("def f(a):\n    x = a\n    return g(x)\n", "body.0.body.0"),
    ("def f(a):\n    return g(a)\n", "body.0.body.0.value.args.0"),
    ("def f(a):\n    return g(a.b.c)\n", "body.0.body.0.value.args.0.value"),
    ("class C:\n    def f(self):\n        return 1\n", "body.0.body.0"),
], ids=["module statement", "body statement", "call argument", "chain link", "method"])
def test_a_type_let_go_of_while_the_module_describes_it(src, path):
    out = run_child(TYPE_FREED_WHILE_DESCRIBED, src, path, "40", PYTHONMALLOC="malloc_debug")
    assert out.startswith("True [")


# Python code that a collection runs (a collector callback, the finalizer of
# garbage it frees) looks into every list the collector tracks, the module's
# own half-built records included. A collection runs where an allocation
# sets it off (on 3.11) whenever the collector is on: because the program
# turned it on from a node's own code, or because another thread's call
# ended while this one went on.
COLLECTIONS_DURING_A_CALL = """
    import ast, gc, sys, threading, time
    import quorvel_utils

    scenario, seconds = sys.argv[1], float(sys.argv[2])
    gc.set_threshold(1, 1000000, 1000000)

    def look_into_lists():
        for o in gc.get_objects(generation=1) + gc.get_objects(generation=0):
            if type(o) is list:
                list(o)

    # Collections at every allocation make a call slow: fewer names then.
    names = " + ".join(f"v{i}" for i in range(400 if scenario == "another thread's call ends" else 100))
    BIG = f"def f(a):\\n    x = {names}\\n    return [a, x, {names}]\\n"
    stop = time.monotonic() + seconds
    if scenario == "another thread's call ends":
        gc.callbacks.append(lambda phase, info: phase == "start" and look_into_lists())
        sys.setswitchinterval(1e-6)

        def small():
            while time.monotonic() < stop:
                quorvel_utils.analyze_python_code("def g(a):\\n    return a\\n", None)

        other = threading.Thread(target=small)
        other.start()
    else:
        # A node's own code turns the collector on and leaves garbage whose
        # finalizer looks into the lists, and leaves such garbage again, for
        # the next collection.
        class Finalizer:
            def __init__(self):
                self.cycle = self

            def __del__(self):
                look_into_lists()
                Finalizer()

        class Name(ast.Name):
            @property
            def id(self):
                gc.enable()
                Finalizer()
                return self.__dict__["id"]

        real_parse = ast.parse

        def parse(text, *args, **kwargs):
            tree = real_parse(text, *args, **kwargs)
            for node in ast.walk(tree):
                if type(node) is ast.Name:
                    node.__class__ = Name
            return tree

        ast.parse = parse
        other = None
    calls = 0
    while time.monotonic() < stop:
        result = quorvel_utils.analyze_python_code(BIG, None)
        calls += 1
    if other:
        other.join()
    print(calls > 0, sorted(result["functions"]["f"]["data_flow"]["variable_usages"])[:2])
"""


@pytest.mark.parametrize("scenario", ["another thread's call ends", "a node turns the collector on"])
def test_collections_during_a_call_never_see_a_half_built_list(scenario):
    assert run_child(COLLECTIONS_DURING_A_CALL, scenario, "2") == "True ['v0', 'v1']"


# Two calls on two threads, each held inside by a node of its own until told
# to go on; the first to begin ends first. The collector stays off until the
# second has ended too.
COLLECTOR_ACROSS_OVERLAPPING_CALLS = """
    import ast, gc, sys, threading
    import quorvel_utils

    before, meanwhile = sys.argv[1:]
    (gc.enable if before == "on" else gc.disable)()
    calls = {name: (threading.Event(), threading.Event()) for name in ("first", "second")}

    def held_inside(inside, go_on):
        class Name(ast.Name):
            @property
            def id(self):
                inside.set()
                go_on.wait(60)
                return self.__dict__["id"]
        return Name

    real_parse = ast.parse

    def parse(text, *args, **kwargs):
        tree = real_parse(text, *args, **kwargs)
        for name, events in calls.items():
            if text.startswith("def " + name):
                Name = held_inside(*events)
                for node in ast.walk(tree):
                    if type(node) is ast.Name:
                        node.__class__ = Name
        return tree

    ast.parse = parse
    threads = {}
    for name, (inside, _) in calls.items():
        src = "def %s(a):\\n    return a\\n" % name
        threads[name] = threading.Thread(target=quorvel_utils.analyze_python_code, args=(src, None))
        threads[name].start()
        inside.wait(60)
    if meanwhile == "turns it on":
        gc.enable()
    seen = []
    for name, (_, go_on) in calls.items():
        go_on.set()
        threads[name].join()
        seen.append(gc.isenabled())
    print(*seen)
"""


@pytest.mark.parametrize("before, meanwhile, seen", [
    ("on", "does nothing", "False True"),
    ("off", "does nothing", "False False"),
    ("off", "turns it on", "False True"),
])
def test_the_collector_stays_off_until_the_last_of_overlapping_calls_ends(before, meanwhile, seen):
    # Seen once the first call has ended, and once the second has: the
    # state from before the first call comes back, or the program's own.
    assert run_child(COLLECTOR_ACROSS_OVERLAPPING_CALLS, before, meanwhile) == seen
