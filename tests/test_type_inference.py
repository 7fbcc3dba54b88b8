"""Annotation rendering, dotted names, inferred types and literal values."""
import ast
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import quorvel_utils


def analyze(src):
    result = quorvel_utils.analyze_python_code(src, None)
    assert result["success"] is True, result
    return result


def assigned(expr):
    return analyze(f"x = {expr}\n")["constants"]["x"]


def annotation_of(ann):
    return analyze(f"x: {ann} = 1\n")["constants"]["x"]["annotation"]


@pytest.mark.parametrize(
    "ann,text",
    [
        ("Optional[int]", "Optional[int]"),
        ("Dict[str, List[int]]", "Dict[str, List[int]]"),
        ("typing.Dict[str, typing.Any]", "typing.Dict[str, typing.Any]"),
        ("int | None", "int | None"),
        ("int | str | None", "int | str | None"),
        ("None", "None"),
        ("Union[int, None]", "Union[int, None]"),
        ("Tuple[int, ...]", "Tuple[int, unknown]"),
        ("Literal[1]", "Literal[unknown]"),
        ("Literal[1, 2]", "Literal[unknown, unknown]"),
        ('Literal["a"]', "Literal[unknown]"),
        ('Literal["a", "b"]', "Literal[a, b]"),
        ("list[int | None]", "list[unknown]"),
        ("Callable[[int], str]", "Callable[list[int], str]"),
        ("[int, str]", "list"),
        ("[int]", "list[int]"),
        ("[]", "list"),
        ("(int, str)", "tuple[int, str]"),
        ("()", "tuple[]"),
        ("int + str", "unknown"),
        ("Depends(get_db)", "unknown"),
        ("1", "unknown"),
        ("True", "unknown"),
        ("...", "unknown"),
        ("b'x'", "unknown"),
        ('"Union[int"', "Union[int"),
        ('"a b ]["', "a b ]["),
        ('"é"', "é"),
        ("np.ndarray[a.b.C]", "np.ndarray[a.b.C]"),
        ("f().x", "unknown.x"),
        ("x[0][1]", "x[unknown][unknown]"),
        ("A[B[C], D[E, F]]", "A[B[C], D[E, F]]"),
        ("(int, 'x') | [str]", "tuple[int, x] | list[str]"),
    ],
)
def test_annotation_text(ann, text):
    assert annotation_of(ann) == text


def test_string_annotation_with_lone_surrogate():
    record = analyze('x: "\\udc80" = 1\n')["constants"]["x"]
    assert record["annotation"] == "\udc80"
    assert record["type_compatible"] is False


def call_names(body):
    src = "def f():\n" + textwrap.indent(body, "    ") + "\n"
    return [c["name"] for c in analyze(src)["functions"]["f"]["function_calls"]]


def test_dotted_names_of_calls():
    body = "\n".join(["os.path.join(a)", "self.client.get()", "f().x()", "a[0].b()", "g()", "é.ü()"])
    names = [n for n in call_names(body) if n != "f"]  # the inner call f() is listed too
    assert names == ["os.path.join", "self.client.get", "unknown.x", "unknown.b", "g", "é.ü"]


@pytest.mark.parametrize(
    "expr,type_text",
    [
        ("1", "int"),
        ("3.0", "float"),
        ("1j", "complex"),
        ("'a'", "str"),
        ("b'x'", "bytes"),
        ("True", "bool"),
        ("None", "None"),
        ("...", "ellipsis"),
        ("[1]", "list"),
        ("{}", "dict"),
        ("(1,)", "tuple"),
        ("{1}", "set"),
        ("name", "unknown"),
        ("-1", "int"),
        ("not x", "unknown"),
        ("1 + 2", "int"),
        ("1 / 2", "int"),
        ("1 + 2.5", "float"),
        ("x * 2.5", "float"),
        ("'a' + 'b'", "str"),
        ("'a' - 'b'", "unknown"),
        ("'a' * 3", "unknown"),
        ("x + 1", "unknown"),
        ("1 + x", "unknown"),
        ("1 << 3", "int"),
        ("a | b", "int"),
        ("a @ b", "unknown"),
        ("int('3')", "int"),
        ("frozenset()", "frozenset"),
        ("bytes()", "bytes"),
        ("complex(1)", "unknown"),
        ("len(x)", "unknown"),
        ("np.array(x)", "unknown"),
        ("a.b", "unknown"),
        ("1 if c else 2", "int"),
        ("1 if c else 'a'", "Union[int, str]"),
        ("1 if a else ('x' if b else 2.0)", "Union[int, Union[str, float]]"),
        ("a < b", "bool"),
        ("a and b", "bool"),
        ("[x for x in y]", "unknown"),
        ("lambda: 1", "unknown"),
        ("f'{x}'", "unknown"),
        ("x[0]", "unknown"),
    ],
)
def test_infer_type(expr, type_text):
    assert assigned(expr)["type"] == type_text


@pytest.mark.parametrize(
    "expr,value",
    [
        ("1", 1),
        ("'a'", "a"),
        ("None", None),
        ("...", ...),
        ("b'x'", b"x"),
        ("1j", 1j),
        ("-1", None),
        ("1 + 2", None),
        ("[1, x]", [1, None]),
        ("(1, 'a', None)", (1, "a", None)),
        ("{1, 2}", {1, 2}),
        ("{'a': [1, 2]}", {"a": [1, 2]}),
        ("{**base, 'a': 1}", {None: None, "a": 1}),
        ("{'a': 1, 'a': 2}", {"a": 2}),
        ("[(1, 2), {3: (4,)}]", [(1, 2), {3: (4,)}]),
        ("f(1)", None),
        ("10 ** 100", None),
        (str(10**30), 10**30),
    ],
)
def test_literal_value(expr, value):
    got = assigned(expr)["value"]
    assert got == value
    assert type(got) is type(value)


@pytest.mark.parametrize(
    "expr,value",
    [
        ("{[]: 1}", None),
        ("{[1], 2}", None),
        ("{(1, [2]): 3}", None),
        ("[{[1]: 2}, 3]", [None, 3]),
        ("({1: {}}, {frozenset(): 1})", ({1: {}}, {None: 1})),
        ("{1: {[]: 1}}", {1: None}),
    ],
)
def test_unhashable_key_or_element_gives_none(expr, value):
    record = assigned(expr)
    assert record["value"] == value
    assert record["type"] in ("dict", "set", "list", "tuple")


def test_lone_surrogate_literals_pass_through():
    record = assigned('"\\udc80"')
    assert record["value"] == "\udc80"
    assert record["type"] == "str"
    assert assigned('["a\\ud800b", {"\\udfff": 1}]')["value"] == ["a\ud800b", {"\udfff": 1}]


DEEP_SHAPES = {
    "binop": lambda n: "x = " + "+".join(["1"] * n) + "\n",
    "unary": lambda n: "x = " + "-" * n + "1\n",
    "ifexp": lambda n: "x = " + "1 if c else " * n + "1\n",
    "attr_annotation": lambda n: "x: " + "a." * n + "b = 1\n",
    "union_annotation": lambda n: "x: " + " | ".join(["int"] * n) + " = 1\n",
    "call_chain": lambda n: "def f():\n    " + "a." * n + "b()\n",
}


def deepest_parsable(shape):
    """The deepest tree of this shape the parser accepts here (it allows
    about 2,900 levels at the default recursion limit, fewer when called
    from deeper Python frames)."""
    for n in range(3000, 0, -20):
        try:
            ast.parse(shape(n))
            return n
        except RecursionError:
            continue
    raise AssertionError("nothing parses")


def analyze_deep():
    results = {}
    for name, shape in DEEP_SHAPES.items():
        n = deepest_parsable(shape)
        assert n >= 2000
        results[name] = (n, analyze(shape(n)))
    return results


def check_deep(results):
    n, r = results["binop"]
    assert (r["constants"]["x"]["type"], r["constants"]["x"]["value"]) == ("int", None)
    n, r = results["unary"]
    assert (r["constants"]["x"]["type"], r["constants"]["x"]["value"]) == ("int", None)
    n, r = results["ifexp"]
    assert r["constants"]["x"]["type"] == "int"
    n, r = results["attr_annotation"]
    assert r["constants"]["x"]["annotation"] == "a." * n + "b"
    n, r = results["union_annotation"]
    assert r["constants"]["x"]["annotation"] == " | ".join(["int"] * n)
    n, r = results["call_chain"]
    assert r["functions"]["f"]["function_calls"][0]["name"] == "a." * n + "b"


def test_deep_trees_on_main_thread():
    check_deep(analyze_deep())


def test_deep_trees_on_a_thread():
    results = {}
    errors = []

    def work():
        try:
            results.update(analyze_deep())
        except BaseException as e:  # reported to the main thread
            errors.append(e)

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert not errors, errors
    check_deep(results)


VERY_DEEP = r"""
import sys, threading
sys.setrecursionlimit(200000)
import quorvel_utils

N = 50000
sources = [
    "x = " + "+".join(["1"] * N) + "\n",
    "x = " + "-" * N + "1\n",
    "x: " + " | ".join(["int"] * N) + " = 1\n",
    "x: " + "a." * N + "b = 1\n",
    "x = " + "1 if c else " * N + "1\n",
]

def run():
    for src in sources:
        try:
            quorvel_utils.analyze_python_code(src, None)
        except RecursionError:
            pass
    print("done")

run()
t = threading.Thread(target=run)
t.start()
t.join()
"""


def test_very_deep_trees_never_crash():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run([sys.executable, "-c", VERY_DEEP], capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["done", "done"]
