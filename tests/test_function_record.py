"""The FunctionRecord of module-level functions: key order, decorator
records, return annotation keys, docstring parity and the type summary."""

import pytest

import quorvel_utils
from record_keys import BODY_METRICS_KEYS, DETECTOR_FLAGS, RETURN_KEYS


def functions(src):
    result = quorvel_utils.analyze_python_code(src, None)
    assert result["success"] is True, result
    return result["functions"]


def record(src, name="f"):
    return functions(src)[name]


IDENTITY_KEYS = ["name", "line_number", "docstring", "is_async", "decorators", "parameters"]
# The function record adds "is_async_generator" right after "has_yield".
BODY_KEYS = BODY_METRICS_KEYS[:5] + ["is_async_generator"] + BODY_METRICS_KEYS[5:]
SUMMARY_KEYS = ["docstring_parity", "type_summary"]


def test_plain_function_key_order_and_values():
    rec = record("def f(): pass\n")
    assert list(rec) == IDENTITY_KEYS + BODY_KEYS + SUMMARY_KEYS + DETECTOR_FLAGS
    assert rec["name"] == "f"
    assert rec["line_number"] == 1
    assert rec["docstring"] is None
    assert rec["is_async"] is False
    assert rec["decorators"] == []
    assert rec["parameters"] == {}
    assert rec["has_yield"] is False and rec["is_async_generator"] is False
    assert rec["docstring_parity"] == {"has_docstring": False}
    assert rec["type_summary"] == {
        "uses_generics": False,
        "uses_unions": False,
        "uses_literals": False,
        "uses_protocols": False,
        "uses_callables": False,
        "max_type_nesting_depth": 0,
        "total_type_parameters": 0,
        "type_mismatches": 0,
        "mutable_defaults": 0,
        "type_sophistication_score": 0,
        "type_quality_score": 100,
        "type_quality_issues": 0,
    }
    assert all(rec[flag] is False for flag in DETECTOR_FLAGS)


def test_annotated_async_generator():
    rec = record("async def g(x: int) -> Optional[int]:\n    yield x\n", "g")
    assert list(rec) == IDENTITY_KEYS + RETURN_KEYS + BODY_KEYS + SUMMARY_KEYS + DETECTOR_FLAGS
    assert rec["is_async"] is True
    assert rec["has_yield"] is True
    assert rec["is_async_generator"] is True
    assert rec["return_type"] == "Optional[int]"
    assert rec["return_is_optional"] is True
    assert rec["return_base_type"] == "int"
    assert rec["return_type_analysis"]["is_optional"] is True


def test_plain_generator_and_non_optional_return():
    gen = record("def f() -> int:\n    yield 1\n")
    assert gen["has_yield"] is True
    assert gen["is_async_generator"] is False
    assert gen["return_is_optional"] is False
    assert "return_base_type" not in gen
    assert list(gen) == IDENTITY_KEYS + [k for k in RETURN_KEYS if k != "return_base_type"] + BODY_KEYS + SUMMARY_KEYS + DETECTOR_FLAGS
    coroutine = record("async def f():\n    return 1\n")
    assert coroutine["is_async"] is True and coroutine["is_async_generator"] is False


@pytest.mark.parametrize(
    "decorator, expected",
    [
        ('@app.route("/x")', {"name": "route", "is_builtin": False, "has_args": True, "num_args": 1, "num_kwargs": 0}),
        ("@cache()", {"name": "cache", "is_builtin": False, "has_args": True, "num_args": 0, "num_kwargs": 0}),
        ("@staticmethod", {"name": "staticmethod", "is_builtin": True, "has_args": False}),
        ("@functools.lru_cache(maxsize=None)", {"name": "lru_cache", "is_builtin": True, "has_args": True, "num_args": 0, "num_kwargs": 1}),
        ("@outer(1, 2)(k=3)", {"name": "outer", "is_builtin": False, "has_args": True, "num_args": 0, "num_kwargs": 1}),
        ("@functools.wraps", {"name": "wraps", "is_builtin": True, "has_args": False}),
        ("@Property", {"name": "Property", "is_builtin": False, "has_args": False}),
        ("@handlers[0]", {"name": "<Subscript>", "is_builtin": False, "has_args": False}),
    ],
)
def test_decorator_records(decorator, expected):
    rec = record(f"{decorator}\ndef f(): pass\n")
    assert len(rec["decorators"]) == 1
    got = rec["decorators"][0]
    assert list(got) == list(expected)
    assert got == expected


@pytest.mark.parametrize(
    "src, parity",
    [
        # One of two parameters is named with a colon after it.
        (
            'def f(x, y):\n    """Args: x: the value."""\n',
            {"documented_params": 1, "actual_params": 2, "param_parity": False},
        ),
        # Every form of mention counts; the key prefixes of positional-only,
        # keyword-only and star parameters are stripped first.
        (
            'def f(a, /, b, *args, kw_limit, **kwargs):\n    """param a, arg b, args: x, limit , kwargs: y"""\n',
            {"documented_params": 5, "actual_params": 5, "param_parity": True},
        ),
        # The docstring is lower-cased while the name keeps its case.
        ('def f(Name):\n    """Name: who"""\n', {"documented_params": 0, "actual_params": 1}),
        ('def f(x):\n    """X: upper-case mention counts"""\n', {"documented_params": 1}),
        # A name without a following colon or blank is not a mention.
        ('def f(x):\n    """x."""\n', {"documented_params": 0}),
        (
            'def f():\n    """Returns the sum."""\n',
            {"has_return_doc": True, "has_actual_return": False, "return_parity": False},
        ),
        (
            'def f():\n    """Yields items and RAISES."""\n    raise ValueError\n',
            {"has_return_doc": True, "has_raises_doc": True, "has_actual_raises": True, "raises_parity": True},
        ),
        (
            'def f():\n    """On error."""\n    raise mod.Failure(1)\n',
            {"has_raises_doc": False, "has_actual_raises": True, "raises_parity": False},
        ),
        (
            'def f():\n    """Return it; may raise."""\n    if x:\n        raise E\n    return 1\n',
            {"return_parity": True, "raises_parity": True, "overall_parity_score": 1.0},
        ),
        ("def f(a):\n    ...\n", {"has_docstring": True, "documented_params": 0, "actual_params": 1}),
        ("def f():\n    42\n", {"has_docstring": True, "documented_params": 0, "overall_parity_score": 1.0}),
        (r'def f(x):' '\n' r'    "\udc80 x: RETURN"' '\n', {"documented_params": 1, "has_return_doc": True}),
    ],
)
def test_docstring_parity(src, parity):
    got = record(src)["docstring_parity"]
    assert list(got) == [
        "has_docstring",
        "documented_params",
        "actual_params",
        "param_parity",
        "has_return_doc",
        "has_actual_return",
        "return_parity",
        "has_raises_doc",
        "has_actual_raises",
        "raises_parity",
        "overall_parity_score",
    ]
    for key, value in parity.items():
        assert got[key] == value, key
        assert type(got[key]) is type(value), key


def test_parity_score_formula():
    got = record('def f(x, y, z):\n    """x: one"""\n    return 1\n')["docstring_parity"]
    # ratio 1/3, return documented? no, but returned: mismatch; raises both absent: match
    assert got["overall_parity_score"] == pytest.approx((1 / 3 + 0.0 + 1.0) / 3.0)


@pytest.mark.parametrize(
    "signature, expected",
    [
        (
            "(x: Dict[str, List[int]], y: Optional[int] = None) -> Union[int, str]",
            {
                "uses_generics": True,
                "uses_unions": True,
                "uses_literals": False,
                "uses_protocols": False,
                "uses_callables": False,
                "max_type_nesting_depth": 2,
                # return 2, x 2, y 1
                "total_type_parameters": 5,
                "type_mismatches": 0,
                "mutable_defaults": 0,
                # 2 (generics) + 1 (unions) + depth 2 + 5 // 2
                "type_sophistication_score": 7,
                "type_quality_score": 100,
                "type_quality_issues": 0,
            },
        ),
        (
            "(cb: Callable[[int], str], p: SupportsProtocol, l: Literal['a', 'b']) -> None",
            {
                "uses_generics": True,
                "uses_unions": False,
                "uses_literals": True,
                "uses_protocols": True,
                "uses_callables": True,
                "max_type_nesting_depth": 2,
                "total_type_parameters": 2,
                "type_mismatches": 0,
                "mutable_defaults": 0,
                "type_sophistication_score": 2 + 1 + 3 + 2 + 2 + 1,
                "type_quality_score": 100,
                "type_quality_issues": 0,
            },
        ),
    ],
)
def test_type_summary_flags_and_scores(signature, expected):
    assert record(f"def f{signature}: pass\n")["type_summary"] == expected


@pytest.mark.parametrize(
    "params, mismatches, mutable, quality",
    [
        # One parameter counts in both: mismatched and mutable.
        ("a: int = 'x', b: List[int] = []", 2, 1, 70),
        ("a=[], b=set(), c=(), d=frozenset()", 0, 2, 80),
        # Keyword-only defaults are compared too.
        ("*, k: int = 'x'", 1, 0, 90),
        ("x: float = 1, y: Optional[int] = None", 0, 0, 100),
        (", ".join(f"p{i}: str = {i}" for i in range(6)) + ", q=[], r=[], s=[], t=[]", 6, 4, 0),
        (", ".join(f"p{i}: str = {i}" for i in range(12)), 12, 0, 0),
    ],
)
def test_type_quality_issues(params, mismatches, mutable, quality):
    summary = record(f"def f({params}): pass\n")["type_summary"]
    assert summary["type_mismatches"] == mismatches
    assert summary["mutable_defaults"] == mutable
    assert summary["type_quality_issues"] == mismatches + mutable
    assert summary["type_quality_score"] == quality


def test_redefined_function_keeps_first_position_and_last_record():
    funcs = functions("def a(): pass\ndef b(): pass\ndef a(x): return x\n")
    assert list(funcs) == ["a", "b"]
    assert funcs["a"]["line_number"] == 3
    assert list(funcs["a"]["parameters"]) == ["x"]


def test_only_top_level_functions_get_records():
    src = "def outer():\n    def inner(): pass\nif True:\n    def hidden(): pass\n"
    assert list(functions(src)) == ["outer"]


def test_unhashable_literal_defaults_and_bodies_do_not_fail():
    rec = record("def f(x={[]: 1}):\n    y = {[]: 2}\n    return {[]: 3}\n")
    assert rec["parameters"]["x"]["default"] is None
