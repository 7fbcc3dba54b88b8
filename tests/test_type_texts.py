"""Type-text analysis, observed through string annotations of module constants.

A string annotation is rendered verbatim, so `x: "<text>" = value` hands any
text, well formed or not, to the type-text functions.
"""
import pytest

import quorvel_utils

FLAGS = ("is_optional", "is_generic", "is_union", "is_literal", "is_protocol", "is_callable")
ANALYSIS_HEAD = [
    "is_generic",
    "is_union",
    "is_optional",
    "is_literal",
    "is_protocol",
    "is_callable",
    "nesting_depth",
    "parameter_count",
]


def constant(annotation, value="1"):
    src = f"x: {annotation!r} = {value}\n"
    result = quorvel_utils.analyze_python_code(src, None)
    assert result["success"] is True, result
    record = result["constants"]["x"]
    assert record["annotation"] == annotation
    return record


# text -> (optional, generic, union, literal, protocol, callable)
PREDICATES = [
    ("int", (False, False, False, False, False, False)),
    ("Optional[int]", (True, True, False, False, False, False)),
    ("int | None", (True, False, True, False, False, False)),
    ("None | str", (True, False, True, False, False, False)),
    ("int|None", (True, False, True, False, False, False)),
    ("Union[int, None]", (True, True, True, False, False, False)),
    ("Union[Nonexistent, int]", (True, True, True, False, False, False)),
    ("Optional", (False, False, False, False, False, False)),
    ("NoneType", (False, False, False, False, False, False)),
    ("Union[int, str]", (False, True, True, False, False, False)),
    ("int | str", (False, False, True, False, False, False)),
    ("int|str", (False, False, True, False, False, False)),
    ("Literal['a|b']", (False, False, False, True, False, False)),
    ("List[int]", (False, True, False, False, False, False)),
    ("Literal[1]", (False, False, False, True, False, False)),
    ("]x[", (False, True, False, False, False, False)),
    ("typing_extensions.Literal['a']", (False, True, False, True, False, False)),
    ("typing.Literal['a']", (False, True, False, False, False, False)),
    ("SupportsProtocolX", (False, False, False, False, True, False)),
    ("typing.Protocol", (False, False, False, False, True, False)),
    ("Callable", (False, False, False, False, False, True)),
    ("Callable[[int], str]", (False, True, False, False, False, True)),
    ("typing.Callable[..., Any]", (False, True, False, False, False, True)),
    ("collections.abc.Callable[[int], int]", (False, True, False, False, False, True)),
    ("CallableType", (False, False, False, False, False, False)),
    ("typing.Callable", (False, False, False, False, False, False)),
]


@pytest.mark.parametrize("text,expected", PREDICATES)
def test_predicates(text, expected):
    record = constant(text)
    assert tuple(record[k] for k in FLAGS) == expected
    analysis = record["type_analysis"]
    assert tuple(analysis[k] for k in FLAGS) == expected


@pytest.mark.parametrize(
    "text,depth,count",
    [
        ("int", 0, 0),
        ("List[int]", 1, 1),
        ("Dict[str, int]", 1, 2),
        ("Dict[str, List[int]]", 2, 2),
        ("Dict[str, Dict[str, int]]", 2, 2),
        ("Dict[str, Tuple[int, int]]", 2, 2),
        ("Tuple[int, str, float]", 1, 3),
        ("Callable[[int], str]", 2, 2),
        ("Callable[[int, str], bool]", 2, 2),
        ("Literal[1, 2]", 1, 0),
        ("]]x[", 1, 1),
        ("f(a, b)[c]", 1, 2),
    ],
)
def test_bracket_counts(text, depth, count):
    record = constant(text)
    assert record["type_nesting_depth"] == depth
    assert record["type_parameter_count"] == count


@pytest.mark.parametrize(
    "text,base",
    [
        ("Optional[Dict[str, int]]", "Dict[str, int]"),
        ("Optional[ int ]", " int "),
        ("Union[None, int]", "int"),
        ("Union[Dict[str, int], None]", "Dict[str, int]"),
        ("Union[None]", "unknown"),
        ("Union[None, None]", "unknown"),
        ("int | None", "int"),
        ("None | int", "int"),
        ("int | None | str", "int | str"),
        ("int|None", "int"),
        ("Union[int, None", "Union[int, None"),
        ("Optional[int].x", "Optional[int].x"),
    ],
)
def test_optional_base_type(text, base):
    record = constant(text)
    assert record["is_optional"] is True
    assert record["base_type"] == base
    keys = list(record)
    assert keys[keys.index("is_optional") + 1] == "base_type"


def test_base_type_absent_when_not_optional():
    assert "base_type" not in constant("List[int]")


@pytest.mark.parametrize(
    "text,analysis",
    [
        (
            "int",
            {"is_generic": False, "is_union": False, "is_optional": False, "is_literal": False,
             "is_protocol": False, "is_callable": False, "nesting_depth": 0, "parameter_count": 0},
        ),
        (
            "Dict[str, List[int]]",
            {"is_generic": True, "is_union": False, "is_optional": False, "is_literal": False,
             "is_protocol": False, "is_callable": False, "nesting_depth": 2, "parameter_count": 2,
             "base_type": "Dict", "type_parameters": ["str", "List[int]"]},
        ),
        (
            "Union[int, str]",
            {"is_generic": True, "is_union": True, "is_optional": False, "is_literal": False,
             "is_protocol": False, "is_callable": False, "nesting_depth": 1, "parameter_count": 2,
             "union_types": ["int", "str"], "base_type": "Union", "type_parameters": ["int", "str"]},
        ),
        (
            "int | None",
            {"is_generic": False, "is_union": True, "is_optional": True, "is_literal": False,
             "is_protocol": False, "is_callable": False, "nesting_depth": 0, "parameter_count": 0,
             "union_types": ["int", "None"]},
        ),
        (
            "x]y[z",
            {"is_generic": True, "is_union": False, "is_optional": False, "is_literal": False,
             "is_protocol": False, "is_callable": False, "nesting_depth": 1, "parameter_count": 1,
             "base_type": "x]y[z", "type_parameters": []},
        ),
    ],
)
def test_type_analysis_record(text, analysis):
    record = constant(text)
    assert record["type_analysis"] == analysis
    assert list(record["type_analysis"]) == list(analysis)
    assert list(analysis)[:8] == ANALYSIS_HEAD


@pytest.mark.parametrize(
    "text,params",
    [
        ("typing.Optional[int]", ("typing.Optional", ["int"])),
        ("Dict[ str ,, List[int, x] ]", ("Dict", ["str", "List[int, x]"])),
        ("T[a,,b]", ("T", ["a", "b"])),
        ("T[]", ("T", [])),
        # White space is Unicode White_Space: no-break and ideographic spaces
        # are trimmed, the information separator U+001C is not.
        ("Dict[\u00a0str ,\u3000int]", ("Dict", ["str", "int"])),
        ("List[\x1cstr]", ("List", ["\x1cstr"])),
    ],
)
def test_generic_base_and_parameters(text, params):
    analysis = constant(text)["type_analysis"]
    assert (analysis["base_type"], analysis["type_parameters"]) == params


@pytest.mark.parametrize(
    "text,members",
    [
        ("Union[int, str]", ["int", "str"]),
        ("List[Union[int, str]]", ["int", "str]"]),
        ("Union[int", ["Union[int"]),
        ("int | str | None", ["int", "str", "None"]),
        ("int |  | str", ["int", "", "str"]),
        ("a|b| c", ["a", "b", "c"]),
        ("x | ", ["x", ""]),
    ],
)
def test_union_members(text, members):
    assert constant(text)["type_analysis"]["union_types"] == members


# (expected annotation, value expression whose inferred type is the actual text)
COMPATIBLE = [
    ("Optional[int]", "None", True),
    ("int | None", "None", True),
    ("Optional[int]", "1", True),
    ("int", "None", False),
    ("float", "1", True),
    ("int", "1j", True),
    ("complex", "1.5", True),
    ("Union[int, str]", "'a'", True),
    ("Union[int, str]", "b'a'", False),
    ("Union[]", "1", False),
    ("str", "1 if c else 'a'", True),
    ("bytes", "1 if c else 'a'", False),
    ("int", "1 if c else None", True),
    ("str", "1 if c else None", False),
    ("Optional[int]", "1 if c else None", True),
    ("Optional[str]", "1 if c else None", True),
    ("Optional[str]", "1 if c else 2.5", False),
    ("List[int]", "[]", False),
    ("Dict", "{}", False),
    ("Any", "f()", True),
    ("unknown", "f()", True),
    ("NoneType", "None", True),
    ("Optional[Optional[int]]", "1", True),
]


@pytest.mark.parametrize("expected,value,compatible", COMPATIBLE)
def test_types_compatible(expected, value, compatible):
    record = constant(expected, value)
    assert record["type_compatible"] is compatible
    if compatible:
        assert "type_mismatch_warning" not in record
    else:
        assert record["type_mismatch_warning"] == (
            f"Annotation '{expected}' may not match inferred type '{record['inferred_type']}'"
        )


@pytest.mark.parametrize("text", ["Optional[int].x", "Optional[int", "Union[int", "Union[int, None"])
@pytest.mark.parametrize("value", ["1", "'a'", "1 if c else 2.5"])
def test_unwrapping_without_progress_is_not_compatible(text, value):
    assert constant(text, value)["type_compatible"] is False


def test_unwrapping_without_progress_from_source_annotation():
    result = quorvel_utils.analyze_python_code("x: Optional[int].x = 1\n", None)
    record = result["constants"]["x"]
    assert record["annotation"] == "Optional[int].x"
    assert record["type_compatible"] is False


def test_deeply_nested_texts():
    depth = 3000
    nested_union = "Union[" * depth + "int, str" + "]" * depth
    record = constant(nested_union, "'a'")
    assert record["type_compatible"] is True
    assert record["type_nesting_depth"] == depth
    nested_optional = "Optional[" * depth + "float" + "]" * depth
    assert constant(nested_optional, "1")["type_compatible"] is True
    assert constant("Union[" * 100000 + "int", "1")["type_compatible"] is False
