"""The four class summaries: type summary, design patterns from names,
quality metrics over the methods, and anti-pattern flags."""

import pytest

import quorvel_utils


def klass(src):
    result = quorvel_utils.analyze_python_code(src, None)
    assert result["success"] is True, result
    (rec,) = result["classes"].values()
    return rec


def method(name, statements=1, ifs=0, returns=None):
    """A method whose body has `statements` plain statements and `ifs`
    one-line if statements (each two statements, one decision)."""
    ret = f" -> {returns}" if returns else ""
    body = "        x = 1\n" * statements + "        if x: pass\n" * ifs
    return f"    def {name}(self){ret}:\n{body}"


def build(name, *methods, extra=""):
    return f"class {name}:\n{extra}" + "".join(methods) + ("    pass\n" if not methods and not extra else "")


TYPE_SUMMARY_KEYS = [
    "total_methods", "typed_methods", "method_type_coverage", "total_attributes", "typed_attributes",
    "attribute_type_coverage", "uses_generics", "uses_unions", "uses_protocols", "uses_callables",
    "generic_methods", "union_methods", "protocol_methods", "callable_methods", "generic_attributes",
    "union_attributes", "max_method_type_complexity", "inheritance_complexity",
    "class_sophistication_score", "type_quality_score",
]
QUALITY_KEYS = [
    "total_methods", "god_methods", "complex_methods", "total_sloc", "avg_method_size",
    "max_method_complexity", "god_method_ratio", "complex_method_ratio", "is_god_class",
    "class_quality_score",
]
PATTERN_FLAGS = [
    "singleton_class", "factory_class", "observer_class", "strategy_class", "abstract_factory",
    "builder_class", "adapter_class", "facade_class",
]
ANTI_FLAGS = ["god_object", "anemic_model", "feature_envy", "inappropriate_intimacy", "lazy_class", "data_class"]


def test_empty_class_summaries():
    rec = klass("class A: pass\n")
    summary = rec["type_summary"]
    assert list(summary) == TYPE_SUMMARY_KEYS
    assert all(summary[k] is False for k in ("uses_generics", "uses_unions", "uses_protocols", "uses_callables"))
    assert all(summary[k] == 0 for k in TYPE_SUMMARY_KEYS if not k.startswith("uses_"))
    quality = rec["quality_metrics"]
    assert list(quality) == QUALITY_KEYS
    assert quality["class_quality_score"] == 100 and quality["is_god_class"] is False
    assert rec["design_patterns"] == {**dict.fromkeys(PATTERN_FLAGS, False), "detected_class_patterns": [], "class_pattern_count": 0}
    assert list(rec["design_patterns"]) == PATTERN_FLAGS + ["detected_class_patterns", "class_pattern_count"]
    anti = rec["anti_patterns"]
    assert list(anti) == ANTI_FLAGS + ["detected_anti_patterns", "anti_pattern_count"]
    assert [k for k in ANTI_FLAGS if anti[k]] == ["lazy_class"]
    assert anti["detected_anti_patterns"] == ["lazy_class"] and anti["anti_pattern_count"] == 1


def test_type_summary_counts_and_scores():
    src = (
        "class T(Base, Protocol):\n"
        "    limit = 3\n"
        "    names = ['a']\n"
        "    class Meta: pass\n"
        "    def __init__(self):\n"
        "        self.pair = 1 if x else 'a'\n"
        "    def a(self) -> List[Dict[str, int]]: pass\n"
        "    def b(self) -> Union[int, str]: pass\n"
        "    def c(self) -> Callable[[int], int]: pass\n"
        "    def d(self) -> SupportsProtocol: pass\n"
    )
    s = klass(src)["type_summary"]
    assert s["total_methods"] == 5 and s["typed_methods"] == 4
    assert s["method_type_coverage"] == 80
    # limit, names, __nested_classes__, pair; the nested-class entry has no type.
    assert s["total_attributes"] == 4 and s["typed_attributes"] == 3
    assert s["attribute_type_coverage"] == 75
    # a and b and c are generic (brackets); b is a union; c callable; d protocol.
    assert (s["generic_methods"], s["union_methods"], s["callable_methods"], s["protocol_methods"]) == (3, 1, 1, 1)
    assert s["uses_generics"] and s["uses_unions"] and s["uses_callables"] and s["uses_protocols"]
    # The conditional's inferred type Union[int, str] is generic and a union.
    assert s["generic_attributes"] == 1 and s["union_attributes"] == 1
    assert s["max_method_type_complexity"] == 2
    assert s["inheritance_complexity"] == 5
    # 5 + 3 + 2 + 3*3 + 4*1 + 2*(1 + 1 + 4)
    assert s["class_sophistication_score"] == 35
    assert s["type_quality_score"] == min(100, (80 + 75) // 2 + 10)


@pytest.mark.parametrize(
    "typed, total, coverage",
    [(29, 50, 57), (1, 3, 33), (2, 3, 66), (0, 4, 0), (4, 4, 100)],
)
def test_method_type_coverage_truncates_after_dividing(typed, total, coverage):
    methods = [method(f"m{i}", returns="int" if i < typed else None) for i in range(total)]
    assert klass(build("C", *methods))["type_summary"]["method_type_coverage"] == coverage


def test_type_quality_score_is_capped():
    methods = [method(f"m{i}", returns="Callable[[int], int]") for i in range(4)]
    s = klass(build("C", *methods, extra="    x = 1\n"))["type_summary"]
    assert s["method_type_coverage"] == 100 and s["attribute_type_coverage"] == 100
    assert s["class_sophistication_score"] >= 21
    assert s["type_quality_score"] == 100


@pytest.mark.parametrize(
    "methods, expected",
    [
        # Ten methods, three of 60 statements and seven of 1.
        (
            [method(f"big{i}", 60) for i in range(3)] + [method(f"small{i}") for i in range(7)],
            {"god_methods": 3, "god_method_ratio": 30, "total_sloc": 187, "avg_method_size": 18,
             "is_god_class": False, "class_quality_score": 80},
        ),
        # The thresholds: 51 statements, cyclomatic 11.
        (
            [method("a", 50), method("b", 51), method("c", 0, ifs=10), method("d", 0, ifs=9)],
            {"god_methods": 1, "complex_methods": 1, "max_method_complexity": 11,
             "god_method_ratio": 25, "complex_method_ratio": 25, "avg_method_size": (50 + 51 + 20 + 18) // 4,
             "class_quality_score": 100 - 20 - 10},
        ),
        (
            [method("a", 1, ifs=12), method("b", 1, ifs=11), method("c")],
            {"complex_methods": 2, "complex_method_ratio": 66, "max_method_complexity": 13,
             "class_quality_score": 100 - 15},
        ),
        # 21 methods make a god class.
        (
            [method(f"m{i}") for i in range(21)],
            {"is_god_class": True, "class_quality_score": 70, "total_methods": 21},
        ),
        # So do 1001 statements in 20 methods.
        (
            [method(f"m{i}", 50) for i in range(19)] + [method("last", 51)],
            {"is_god_class": True, "total_sloc": 1001, "god_methods": 1, "avg_method_size": 50,
             "class_quality_score": 70 - 10},
        ),
    ],
)
def test_quality_metrics(methods, expected):
    quality = klass(build("C", *methods))["quality_metrics"]
    for key, value in expected.items():
        assert quality[key] == value, key


def test_god_object_thresholds():
    twenty = klass(build("C", *[method(f"m{i}", 50) for i in range(19)], method("last", 51)))
    assert twenty["anti_patterns"]["god_object"] is False
    many = klass(build("C", *[method(f"m{i}") for i in range(21)]))
    assert many["anti_patterns"]["god_object"] is True
    assert many["anti_patterns"]["detected_anti_patterns"] == ["god_object"]


@pytest.mark.parametrize(
    "names, flags",
    [
        (["get_x", "set_x"], ["anemic_model", "lazy_class", "data_class"]),
        (["__init__", "get_x", "set_x"], ["anemic_model", "data_class"]),
        (["get_x", "set_x", "get_y", "run"], ["anemic_model"]),
        (["get_x", "run", "stop"], []),
        (["Get_x", "Set_x", "do"], []),
        (["__init__", "__repr__"], ["lazy_class"]),
        (["a", "b", "c"], []),
    ],
)
def test_anti_patterns(names, flags):
    anti = klass(build("C", *[method(n) for n in names]))["anti_patterns"]
    assert [k for k in ANTI_FLAGS if anti[k]] == flags
    assert anti["detected_anti_patterns"] == flags
    assert anti["anti_pattern_count"] == len(flags)


@pytest.mark.parametrize(
    "name, methods, extra, patterns",
    [
        ("UserFactory", [], "", ["factory"]),
        ("AbstractWidgetFactory", [], "", ["factory", "abstract_factory"]),
        ("Registry", ["__new__"], "    _instance = None\n", ["singleton"]),
        ("Registry", ["__new__"], "", []),
        ("Registry", [], "    _instance = None\n", []),
        ("Registry", ["__new__"], "    Instance = None\n", []),
        ("Shapes", ["with_color", "add_side"], "", ["builder"]),
        ("Cache", ["update"], "", ["observer"]),
        ("Maker", ["Create_Thing"], "", ["factory"]),
        ("EventListener", [], "", ["observer"]),
        ("SortAlgorithm", [], "", ["strategy"]),
        ("ApiWrapper", [], "", ["adapter"]),
        ("UserInterface", [], "", ["facade"]),
        ("SINGLETON", [], "", ["singleton"]),
        ("ÜberBuilderAdapter", [], "", ["builder", "adapter"]),
        ("Plain", ["make_it", "notify_all", "set_up"], "", ["factory", "observer", "builder"]),
    ],
)
def test_design_patterns(name, methods, extra, patterns):
    rec = klass(build(name, *[method(m) for m in methods], extra=extra))["design_patterns"]
    labels = {
        "singleton_class": "singleton", "factory_class": "factory", "observer_class": "observer",
        "strategy_class": "strategy", "abstract_factory": "abstract_factory", "builder_class": "builder",
        "adapter_class": "adapter", "facade_class": "facade",
    }
    assert [labels[f] for f in PATTERN_FLAGS if rec[f]] == patterns
    assert rec["detected_class_patterns"] == patterns
    assert rec["class_pattern_count"] == len(patterns)


def test_summaries_count_each_stored_name_once():
    # A name defined twice counts once, with its last definition; the nested
    # classes count as one more attribute, typed because one is named "type".
    rec = klass(
        "class A:\n"
        "    class type: pass\n"
        "    x = 1\n"
        "    x = 'a'\n"
        "    def __init__(self):\n"
        "        self.a = 1\n"
        "        self.a = [1]\n"
        "    @property\n"
        "    def v(self) -> int:\n"
        "        return 1\n"
        "    @v.setter\n"
        "    def v(self, value) -> Optional[int]:\n"
        "        pass\n"
    )
    assert list(rec["methods"]) == ["__init__", "v"]
    assert list(rec["class_attributes"]) == ["x", "__nested_classes__"]
    summary = rec["type_summary"]
    assert (summary["total_methods"], summary["typed_methods"], summary["generic_methods"]) == (2, 1, 1)
    assert (summary["total_attributes"], summary["typed_attributes"]) == (3, 3)
    assert summary["max_method_type_complexity"] == 1
    assert rec["quality_metrics"]["total_methods"] == 2
