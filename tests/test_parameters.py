"""Parameter maps of module-level functions."""
import pytest

import quorvel_utils

FULL_TYPE_KEYS = [
    "type",
    "type_analysis",
    "is_optional",
    "is_generic",
    "is_union",
    "is_literal",
    "is_protocol",
    "is_callable",
    "type_nesting_depth",
    "type_parameter_count",
]


def params(src):
    result = quorvel_utils.analyze_python_code(src, None)
    assert result["success"] is True, result
    return result["functions"]["f"]["parameters"]


def test_kinds_keys_and_positions():
    p = params("def f(a, b=1, *args, c, d=[], **kw): pass\n")
    assert list(p) == ["a", "b", "kw_c", "kw_d", "*args", "**kw"]
    assert p["a"] == {"name": "a", "position": 0, "kind": "regular", "has_default": False}
    assert p["b"] == {
        "name": "b", "position": 1, "kind": "regular", "has_default": True,
        "default": 1, "default_type": "int", "default_is_mutable": False,
    }
    assert p["kw_c"] == {"name": "c", "position": 0, "kind": "keyword_only", "has_default": False}
    assert p["kw_d"] == {
        "name": "d", "position": 1, "kind": "keyword_only", "has_default": True,
        "default": [], "default_type": "list", "default_is_mutable": True,
    }
    assert p["*args"] == {"name": "args", "kind": "vararg", "has_default": False}
    assert p["**kw"] == {"name": "kw", "kind": "kwarg", "has_default": False}


def test_positional_only_defaults_run_on_across_groups():
    p = params("def f(a, b=2, /, c=3): pass\n")
    assert list(p) == ["pos_a", "pos_b", "c"]
    assert (p["pos_a"]["kind"], p["pos_a"]["position"], p["pos_a"]["has_default"]) == ("positional_only", 0, False)
    assert (p["pos_b"]["position"], p["pos_b"]["default"]) == (1, 2)
    assert (p["c"]["kind"], p["c"]["position"], p["c"]["default"]) == ("regular", 2, 3)


def test_defaults_belong_to_the_last_positionals():
    p = params("def f(a, /, b, c=1, d=2, *, e=3, g, h=4): pass\n")
    assert [k for k in p if p[k]["has_default"]] == ["c", "d", "kw_e", "kw_h"]
    assert [p[k]["position"] for k in ("kw_e", "kw_g", "kw_h")] == [0, 1, 2]
    assert p["kw_h"]["default"] == 4


def test_record_key_order_with_annotation_and_default():
    p = params("from typing import Optional\ndef f(x: Optional[int] = None): pass\n")
    assert list(p["x"]) == (
        ["name", "position", "kind", "has_default"]
        + FULL_TYPE_KEYS[:3] + ["base_type"] + FULL_TYPE_KEYS[3:]
        + ["default", "default_type", "default_is_mutable", "default_type_compatible"]
    )
    assert p["x"]["base_type"] == "int"
    assert p["x"]["default_type_compatible"] is True


def test_annotated_parameter_without_default():
    p = params("def f(a: Dict[str, List[int]]): pass\n")
    assert list(p["a"]) == ["name", "position", "kind", "has_default"] + FULL_TYPE_KEYS
    assert p["a"]["type"] == "Dict[str, List[int]]"
    assert p["a"]["type_nesting_depth"] == 2
    assert p["a"]["type_parameter_count"] == 2
    assert p["a"]["type_analysis"]["type_parameters"] == ["str", "List[int]"]


@pytest.mark.parametrize(
    "signature,compatible",
    [
        ('x: int = "a"', False),
        ("x: Optional[int] = None", True),
        ("x: int | None = None", True),
        ("x: float = 1", True),
        ("x: str = 'a'", True),
        ("x: List[int] = []", False),
        ("x: 'Union[int' = 1", False),
        ("x: 'Optional[int' = 1", False),
    ],
)
def test_default_type_compatibility(signature, compatible):
    rec = params(f"def f({signature}): pass\n")["x"]
    assert rec["default_type_compatible"] is compatible
    if compatible:
        assert "type_mismatch_warning" not in rec
    else:
        assert rec["type_mismatch_warning"] == (
            f"Parameter type '{rec['type']}' may not match default type '{rec['default_type']}'"
        )
        assert list(rec)[-1] == "type_mismatch_warning"


def test_mismatch_warning_text():
    rec = params('def f(x: int = "a"): pass\n')["x"]
    assert rec["default_type"] == "str"
    assert rec["type_mismatch_warning"] == "Parameter type 'int' may not match default type 'str'"


def test_non_literal_default_without_annotation():
    rec = params("def f(x=-1): pass\n")["x"]
    assert (rec["default"], rec["default_type"]) == (None, "int")
    assert "default_type_compatible" not in rec


def test_keyword_only_annotation_gives_type_only():
    rec = params("def f(*, k: List[int] = []): pass\n")["kw_k"]
    assert list(rec) == [
        "name", "position", "kind", "has_default", "type",
        "default", "default_type", "default_is_mutable", "default_type_compatible", "type_mismatch_warning",
    ]
    assert rec["type"] == "List[int]"
    assert rec["default_is_mutable"] is True
    assert rec["default_type_compatible"] is False


def test_star_parameters_with_annotations():
    p = params("def f(*args: int, **kwargs: Dict[str, Any]): pass\n")
    assert p["*args"] == {"name": "args", "kind": "vararg", "has_default": False, "type": "int"}
    assert p["**kwargs"] == {"name": "kwargs", "kind": "kwarg", "has_default": False, "type": "Dict[str, Any]"}


def test_shared_key_keeps_first_place_and_last_record():
    p = params("def f(kw_x, *, x=1): pass\n")
    assert list(p) == ["kw_x"]
    assert p["kw_x"]["kind"] == "keyword_only"
    assert p["kw_x"]["name"] == "x"
    assert p["kw_x"]["default"] == 1


@pytest.mark.parametrize(
    "default,mutable",
    [
        ("[]", True), ("{}", True), ("{1}", True), ("list()", True), ("dict(a=1)", True), ("set()", True),
        ("()", False), ("None", False), ("tuple()", False), ("frozenset()", False),
        ("builtins.list()", False), ("[i for i in y]", False), ("collections.defaultdict(list)", False),
    ],
)
def test_mutable_defaults(default, mutable):
    assert params(f"def f(x={default}): pass\n")["x"]["default_is_mutable"] is mutable


def test_unhashable_default_gives_none():
    p = params("def f(x={[]: 1}, y=[{[1], 2}]): pass\n")
    assert p["x"]["default"] is None
    assert p["x"]["default_type"] == "dict"
    assert p["y"]["default"] == [None]


def test_lone_surrogates_in_defaults_and_annotations():
    p = params('def f(x: "\\udc80" = "\\udc80"): pass\n')
    assert p["x"]["type"] == "\udc80"
    assert p["x"]["default"] == "\udc80"
    assert p["x"]["type_mismatch_warning"] == "Parameter type '\udc80' may not match default type 'str'"


def test_no_parameters():
    assert params("def f(): pass\n") == {}


def test_async_function():
    assert list(params("async def f(a, *, b=2): pass\n")) == ["a", "kw_b"]


def test_summaries_read_the_stored_parameters():
    # The second "a" replaces the first; its None default does not fit "list".
    f = quorvel_utils.analyze_python_code(
        'def f(a, a: list = None, *, b=[]):\n    """a: the value"""\n    return 1\n', None)["functions"]["f"]
    assert list(f["parameters"]) == ["a", "kw_b"]
    summary = f["type_summary"]
    assert (summary["type_mismatches"], summary["mutable_defaults"], summary["type_quality_issues"]) == (1, 1, 2)
    parity = f["docstring_parity"]
    assert (parity["documented_params"], parity["actual_params"]) == (1, 2)
