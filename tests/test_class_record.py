"""The ClassRecord and MethodRecord of module-level classes: key order,
inheritance, methods and their parameters, constructor parameters,
instance and class attributes, nested classes."""

import pytest

import quorvel_utils
from record_keys import BODY_METRICS_KEYS, RETURN_KEYS


def classes(src):
    result = quorvel_utils.analyze_python_code(src, None)
    assert result["success"] is True, result
    return result["classes"]


def klass(src, name=None):
    found = classes(src)
    return found[name] if name else next(iter(found.values()))


# The Django view check writes its keys between "decorators" and "methods".
CLASS_KEYS = [
    "name",
    "line_number",
    "docstring",
    "base_classes",
    "inheritance_analysis",
    "decorators",
    "is_django",
    "methods",
    "constructor_params",
    "instance_attributes",
    "class_attributes",
    "type_summary",
    "design_patterns",
    "quality_metrics",
    "anti_patterns",
]
METHOD_HEAD = ["name", "line_number", "docstring", "is_async", "decorators", "method_type", "is_property", "parameters"]
METHOD_BODY = BODY_METRICS_KEYS
ATTRIBUTE_KEYS = [
    "name", "value", "type", "type_analysis",
    "is_generic", "is_union", "is_literal", "is_protocol", "is_callable", "line_number",
]


def test_empty_class():
    rec = klass("class A: pass\n")
    assert list(rec) == CLASS_KEYS
    assert rec["name"] == "A" and rec["line_number"] == 1 and rec["docstring"] is None
    assert rec["base_classes"] == []
    assert rec["inheritance_analysis"] == {
        "base_count": 0,
        "has_generic_bases": False,
        "has_protocol_bases": False,
        "has_abc_bases": False,
        "complex_bases": 0,
        "inheritance_complexity_score": 0,
        "has_multiple_inheritance": False,
        "mro_complexity": "none",
    }
    assert list(rec["inheritance_analysis"]) == [
        "base_count", "has_generic_bases", "has_protocol_bases", "has_abc_bases", "complex_bases",
        "inheritance_complexity_score", "has_multiple_inheritance", "mro_complexity",
    ]
    assert rec["decorators"] == []
    for key in ("methods", "constructor_params", "instance_attributes", "class_attributes"):
        assert rec[key] == {}


def test_class_with_constructor():
    src = (
        "class P:\n"
        '    """A point."""\n'
        "    def __init__(self, a, b: int = 0):\n"
        "        self.a = a\n"
        "        self.items = []\n"
        "        obj.x = 1\n"
        "        self.c: int = 0\n"
        "        self.d = self.e = 2\n"
        "        self.a = 'again'\n"
        "        if a:\n"
        "            self.hidden = 1\n"
        "        other.self = 3\n"
    )
    rec = klass(src)
    assert list(rec) == CLASS_KEYS
    assert rec["docstring"] == "A point."
    init = rec["methods"]["__init__"]
    assert list(init) == METHOD_HEAD + METHOD_BODY
    # The constructor parameters are the method's own parameters dict.
    assert list(rec["constructor_params"]) == ["parameters"]
    assert rec["constructor_params"]["parameters"] is init["parameters"]
    assert list(init["parameters"]) == ["a", "b"]
    attrs = rec["instance_attributes"]
    # A later assignment replaces the record in place; chained targets each count.
    assert list(attrs) == ["a", "items", "d", "e"]
    assert list(attrs["a"]) == ATTRIBUTE_KEYS
    assert attrs["a"]["value"] == "again" and attrs["a"]["type"] == "str" and attrs["a"]["line_number"] == 9
    assert attrs["items"]["value"] == [] and attrs["items"]["type"] == "list"
    assert attrs["d"]["value"] == 2 and attrs["e"]["line_number"] == 8


def test_first_assignment_of_unknown_value():
    attrs = klass("class P:\n    def __init__(self, a):\n        self.a = a\n")["instance_attributes"]
    assert attrs["a"]["value"] is None and attrs["a"]["type"] == "unknown"


def test_init_without_self_assignments_still_sets_constructor_params():
    rec = klass("class P:\n    def __init__(self): pass\n")
    assert rec["constructor_params"] == {"parameters": {}}
    assert rec["constructor_params"]["parameters"] is rec["methods"]["__init__"]["parameters"]
    assert rec["instance_attributes"] == {}


def test_method_record_with_annotations():
    src = "class C:\n    async def m(self, a, b: Optional[int]) -> Dict[str, int]:\n        return {}\n"
    m = klass(src)["methods"]["m"]
    assert list(m) == METHOD_HEAD + RETURN_KEYS[:3] + RETURN_KEYS[4:] + METHOD_BODY
    assert m["is_async"] is True
    assert m["return_type"] == "Dict[str, int]"
    assert m["has_yield"] is False
    assert m["parameters"]["a"] == {"name": "a", "position": 1}
    b = m["parameters"]["b"]
    assert list(b) == [
        "name", "position", "type", "type_analysis", "is_optional", "base_type",
        "is_generic", "is_union", "is_literal", "is_protocol", "is_callable",
        "type_nesting_depth", "type_parameter_count",
    ]
    assert b["position"] == 2 and b["type"] == "Optional[int]" and b["base_type"] == "int"


@pytest.mark.parametrize(
    "signature, params",
    [
        ("(self, a, b)", {"a": 1, "b": 2}),
        ("(cls, a)", {"a": 1}),
        ("(x)", {"x": 0}),
        ("(a, self)", {"a": 0, "self": 1}),
        ("(self, *args, key=None, **kw)", {}),
        # Positional-only parameters are not in the list the positions count.
        ("(self, a, /, b)", {"b": 0}),
        ("()", {}),
    ],
)
def test_method_parameter_positions(signature, params):
    m = klass(f"class C:\n    def m{signature}: pass\n")["methods"]["m"]
    assert {name: p["position"] for name, p in m["parameters"].items()} == params


@pytest.mark.parametrize(
    "decorators, method_type, is_property, params",
    [
        ([], "instance", False, {"a": 1}),
        (["staticmethod"], "static", False, {"a": 1}),
        (["classmethod"], "class", False, {"a": 1}),
        (["property"], "instance", True, {"a": 1}),
        (["x.setter"], "instance", False, {"a": 1}),
        (["functools.cached_property"], "instance", False, {"a": 1}),
        (["staticmethod", "classmethod"], "class", False, {"a": 1}),
        (["classmethod", "staticmethod"], "static", False, {"a": 1}),
        (["abc.abstractmethod", "property"], "instance", True, {"a": 1}),
    ],
)
def test_method_type_and_property(decorators, method_type, is_property, params):
    lines = "".join(f"    @{d}\n" for d in decorators)
    m = klass(f"class C:\n{lines}    def m(self, a): pass\n")["methods"]["m"]
    assert m["method_type"] == method_type
    assert m["is_property"] is is_property
    # A leading self stays out whatever the decorators say.
    assert {name: p["position"] for name, p in m["parameters"].items()} == params


def test_class_attributes_and_nested_classes():
    src = (
        "class E:\n"
        "    x = 1\n"
        "    y: int = 2\n"
        "    a, b = 1, 2\n"
        "    self_ref = x\n"
        "    obj.attr = 3\n"
        "    p = q = 'v'\n"
        "    class Meta:\n"
        "        model = User\n"
        "    x = [1]\n"
        "    @dec\n"
        "    class Other(Base):\n"
        '        """Nested."""\n'
        "        def m(self): pass\n"
        "    if True:\n"
        "        hidden = 1\n"
    )
    rec = klass(src)
    attrs = rec["class_attributes"]
    assert list(attrs) == ["x", "self_ref", "p", "q", "__nested_classes__"]
    assert list(attrs["x"]) == ATTRIBUTE_KEYS
    assert attrs["x"]["value"] == [1] and attrs["x"]["type"] == "list" and attrs["x"]["line_number"] == 10
    assert attrs["self_ref"]["value"] is None and attrs["self_ref"]["type"] == "unknown"
    assert attrs["q"]["value"] == "v"
    nested = attrs["__nested_classes__"]
    assert list(nested) == ["Meta", "Other"]
    assert nested["Meta"] == {"name": "Meta", "line_number": 8, "docstring": None, "base_classes": [], "decorators": []}
    assert list(nested["Other"]) == ["name", "line_number", "docstring", "base_classes", "decorators"]
    assert nested["Other"]["docstring"] == "Nested."
    assert nested["Other"]["base_classes"] == ["Base"] and nested["Other"]["decorators"] == ["dec"]
    # Nested classes' methods are not analysed.
    assert rec["methods"] == {}


@pytest.mark.parametrize(
    "bases, expected",
    [
        ("(Base, Protocol)", {"has_protocol_bases": True, "has_generic_bases": False,
                              "inheritance_complexity_score": 5, "has_multiple_inheritance": True,
                              "mro_complexity": "high"}),
        ("(ABC)", {"has_abc_bases": True, "inheritance_complexity_score": 2, "mro_complexity": "simple"}),
        ("(abc.ABC)", {"has_abc_bases": True, "inheritance_complexity_score": 2}),
        ("(AbstractBase, typing.Protocol)", {"has_abc_bases": True, "has_protocol_bases": True,
                                             "inheritance_complexity_score": 6}),
        ("(Generic[T])", {"has_generic_bases": False, "complex_bases": 0,
                          "inheritance_complexity_score": 1}),
        ("(object)", {"base_count": 1, "inheritance_complexity_score": 1, "has_multiple_inheritance": False}),
        ("(A, B, C)", {"base_count": 3, "inheritance_complexity_score": 3}),
    ],
)
def test_inheritance_analysis(bases, expected):
    analysis = klass(f"class D{bases}: pass\n")["inheritance_analysis"]
    for key, value in expected.items():
        assert analysis[key] == value, key


def test_redefined_method_and_class_keep_first_position():
    src = (
        "class A:\n    def m(self): pass\n    def n(self): pass\n    def m(self, x): pass\n"
        "class B: pass\n"
        "class A:\n    def z(self): pass\n"
    )
    found = classes(src)
    assert list(found) == ["A", "B"]
    assert list(found["A"]["methods"]) == ["z"]
    first = klass("class A:\n    def m(self): pass\n    def n(self): pass\n    def m(self, x): pass\n")
    assert list(first["methods"]) == ["m", "n"]
    assert first["methods"]["m"]["line_number"] == 4


def test_sound_behaviour_on_odd_values():
    # Unhashable dict keys and lone surrogates are valid source.
    src = (
        "class B:\n"
        r'    "\udc80"' "\n"
        "    bad = {[]: 1}\n"
        "    def __init__(self):\n"
        r'        "\ud800 doc"' "\n"
        "        self.m = {[]: 1}\n"
    )
    rec = klass(src)
    assert rec["docstring"] == "\udc80"
    assert rec["methods"]["__init__"]["docstring"] == "\ud800 doc"
    assert rec["class_attributes"]["bad"]["value"] is None
    assert rec["class_attributes"]["bad"]["type"] == "dict"
    assert rec["instance_attributes"]["m"]["value"] is None


class _IdReadFails:
    """An assignment target whose "id" cannot be read."""

    def __init__(self, error):
        self.error = error

    def __getattr__(self, name):
        if name == "id":
            raise self.error
        raise AttributeError(name)


@pytest.mark.parametrize(
    "error, propagates",
    [
        (AttributeError("id"), False),
        (ValueError("odd node"), False),
        (KeyboardInterrupt(), True),
        (MemoryError(), True),
    ],
)
def test_target_without_readable_id_is_skipped_but_interrupts_propagate(monkeypatch, error, propagates):
    import ast

    parse = ast.parse

    src = "class A:\n    x = 1\n"

    def crafted(source, *args, **kwargs):
        tree = parse(source, *args, **kwargs)
        if source == src:
            tree.body[0].body[0].targets.insert(0, _IdReadFails(error))
        return tree

    monkeypatch.setattr(ast, "parse", crafted)
    if propagates:
        with pytest.raises(type(error)):
            quorvel_utils.analyze_python_code(src, None)
    else:
        assert list(klass(src)["class_attributes"]) == ["x"]
