"""Docstrings, decorator names and base-class names of definitions, as the
function, method and class records show them."""

import ast
import sys

import pytest

import quorvel_utils


def analyze(src):
    result = quorvel_utils.analyze_python_code(src, None)
    assert result["success"] is True, result
    return result


def indent(text, prefix="    "):
    return "\n".join(prefix + line for line in text.splitlines())


@pytest.mark.parametrize(
    "body, expected",
    [
        ('"""Adds things."""', "Adds things."),
        ("pass", None),
        ("x = 1", None),
        ("42", 42),
        ("...", Ellipsis),
        ("None", None),
        ("b'raw'", b"raw"),
        ('f"{x}"', None),
        ("x = 1\n'late'", None),
        # A lone surrogate is valid source and must not fail the analysis.
        (r'"\udc80 odd"', "\udc80 odd"),
    ],
)
def test_docstring_of_function_method_and_class(body, expected):
    src = f"def f():\n{indent(body)}\n" f"class C:\n{indent(body)}\n" f"    def m(self):\n{indent(body, '        ')}\n"
    result = analyze(src)
    function = result["functions"]["f"]["docstring"]
    klass = result["classes"]["C"]["docstring"]
    method = result["classes"]["C"]["methods"]["m"]["docstring"]
    for got in (function, klass, method):
        assert type(got) is type(expected)
        assert got == expected


@pytest.mark.parametrize(
    "decorator, name",
    [
        ('@app.route("/")', "route"),
        ("@route", "route"),
        ("@x.y.route()", "route"),
        ("@transaction.atomic", "atomic"),
        ("@functools.wraps(f)", "wraps"),
        ("@property", "property"),
        ("@decorators[0]", "<Subscript>"),
        ("@(lambda f: f)", "<Lambda>"),
        ("@outer()()", "outer"),
        ("@get_app().route('/')", "route"),
        ("@(a or b)", "<BoolOp>"),
    ],
)
def test_decorator_name_is_last_component(decorator, name):
    src = f"{decorator}\ndef f(): pass\nclass C:\n    {decorator}\n    def m(self): pass\n"
    result = analyze(src)
    assert [d["name"] for d in result["functions"]["f"]["decorators"]] == [name]
    assert result["classes"]["C"]["methods"]["m"]["decorators"] == [name]


def test_decorators_in_source_order_and_on_classes():
    src = "@a\n@b.c(1)\n@d()\nclass C:\n    @a\n    @b.c\n    def m(self): pass\n"
    klass = analyze(src)["classes"]["C"]
    assert klass["decorators"] == ["a", "c", "d"]
    assert klass["methods"]["m"]["decorators"] == ["a", "c"]


def test_no_decorators_give_empty_lists():
    result = analyze("def f(): pass\nclass C:\n    def m(self): pass\n")
    assert result["functions"]["f"]["decorators"] == []
    assert result["classes"]["C"]["decorators"] == []
    assert result["classes"]["C"]["methods"]["m"]["decorators"] == []


@pytest.mark.parametrize(
    "bases, names",
    [
        ("", []),
        ("()", []),
        ("(B, pkg.mod.Base, Generic[T])", ["B", "pkg.mod.Base", "<Subscript>"]),
        ("(models.Model, metaclass=M)", ["models.Model"]),
        ("(make_base())", ["<Call>"]),
        ("(factory().Base)", ["<Call>.Base"]),
        ("(a.b.c.d.e)", ["a.b.c.d.e"]),
        ("(*mixins)", ["<Starred>"]),
    ],
)
def test_base_class_names(bases, names):
    src = f"class A{bases}:\n    class Inner{bases}: pass\n"
    klass = analyze(src)["classes"]["A"]
    assert klass["base_classes"] == names
    assert klass["class_attributes"]["__nested_classes__"]["Inner"]["base_classes"] == names


# Where a chain stands, and what its full record shows. Decorator and base
# names are read without recursing; a body is walked, so its deepest chains may
# meet the depth guard instead.
CHAINS = {
    "decorator attribute chain": (lambda n: f"@{'.'.join(['a'] * n)}\ndef f(): pass\n",
                                  lambda r, n: r["functions"]["f"]["decorators"][0]["name"] == "a"),
    "decorator call chain": (lambda n: f"@b{'()' * n}\ndef f(): pass\n",
                             lambda r, n: r["functions"]["f"]["decorators"][0]["name"] == "b"),
    "base class chain": (lambda n: f"class C({'.'.join(['a'] * n)}): pass\n",
                         lambda r, n: r["classes"]["C"]["base_classes"] == [".".join(["a"] * n)]),
    "body attribute chain": (lambda n: f"def f():\n    return {'.'.join(['a'] * n)}\n",
                             lambda r, n: r["functions"]["f"]["data_flow"]["variable_usages"] == {"a": [2]}),
    "body call chain": (lambda n: f"def f():\n    return b{'()' * n}\n",
                        lambda r, n: [c["name"] for c in r["functions"]["f"]["function_calls"]]
                        == ["unknown"] * (n - 1) + ["b"]),
}
MAY_MEET_DEPTH_GUARD = {"body attribute chain", "body call chain"}


@pytest.mark.parametrize("length", [2000, 5000, 20000])
@pytest.mark.parametrize("place", sorted(CHAINS))
def test_long_attribute_and_call_chains_do_not_exhaust_the_stack(place, length):
    # The host's parser decides how long a chain may be: from 3.12 it refuses
    # about 3,000 levels (3.13: about 10,000) whatever the recursion limit,
    # while 3.11 takes 20,000 once the limit is raised.
    make, holds = CHAINS[place]
    src = make(length)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200000)
    try:
        try:
            ast.parse(src)
            refused = None
        except (RecursionError, MemoryError, SyntaxError) as exc:
            refused = exc
        try:
            result = quorvel_utils.analyze_python_code(src, None)
        except RecursionError as exc:
            assert refused is None and place in MAY_MEET_DEPTH_GUARD, exc
            assert "maximum analysis depth exceeded" in str(exc)
            return
    finally:
        sys.setrecursionlimit(limit)
    if refused is not None:
        assert result["success"] is False
        assert result["error"] == f"Parse error: {type(refused).__qualname__}: {refused}"
    else:
        assert result["success"] is True, result.get("error")
        assert holds(result, length)
