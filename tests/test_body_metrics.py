"""Body metrics of functions and methods: the 25 entries, their sub-records, the code-quality
score and smells, the security score and level, design-pattern flags, data flow and the fixed
framework-security form."""
import textwrap

import pytest

import quorvel_utils as q
from record_keys import BODY_METRICS_KEYS

BODY_KEYS = BODY_METRICS_KEYS

SUB_RECORD_KEYS = {
    "returns": ["num_returns", "num_returns_with_value", "num_returns_without_value", "has_explicit_return",
                "may_return_none_implicitly"],
    "async_info": ["await_count", "has_async_for", "has_async_with"],
    "complexity": ["cyclomatic", "max_nesting"],
    "pattern_matching": ["has_match", "match_count"],
    "loop_traits": ["has_for_else", "has_while_else", "has_break", "has_continue"],
    "state_effects": ["has_global", "has_nonlocal", "self_mutations"],
    "literals": ["has_fstring", "large_literals"],
    "safety_smells": ["has_eval", "has_exec", "has_subprocess", "io_operations"],
    "type_checks": ["isinstance_count", "assert_count", "typing_cast_count"],
    "code_quality": ["has_long_parameter_list", "max_nesting_depth", "magic_numbers", "magic_strings",
                     "is_god_function", "feature_envy_score", "function_sloc", "maintainability_score",
                     "code_smells", "code_smell_count"],
    "security_analysis": ["sql_injection_risks", "xss_risks", "path_traversal_risks", "pickle_usage",
                          "shell_injection_risks", "hardcoded_secrets", "unsafe_random_usage",
                          "unsafe_deserialization", "weak_crypto_usage", "security_risk_score",
                          "vulnerabilities", "vulnerability_count", "security_level"],
    "design_patterns": ["singleton_pattern", "factory_pattern", "observer_pattern", "strategy_pattern",
                        "decorator_pattern", "context_manager_pattern", "iterator_pattern",
                        "generator_pattern", "builder_pattern", "detected_patterns", "pattern_count"],
    "data_flow": ["variable_definitions", "variable_usages", "variable_mutations", "unused_variables",
                  "shadowed_variables", "scope_violations", "closure_captures", "total_variables",
                  "unused_count", "shadowed_count", "mutation_count", "data_flow_quality_score"],
}

FRAMEWORK_NONE = {
    "framework_type": "none",
    "requires_authentication": False,
    "has_rate_limiting": False,
    "has_input_validation": False,
    "has_output_sanitization": False,
    "has_csrf_protection": False,
    "has_cors_configuration": False,
    "uses_https_only": False,
    "has_request_size_limits": False,
    "has_timeout_configuration": False,
    "security_headers_present": [],
    "authentication_methods": [],
    "authorization_levels": [],
    "api_security_score": 20,
    "security_recommendations": ["Use a web framework", "Implement authentication"],
}


def analyze(src):
    result = q.analyze_python_code(textwrap.dedent(src), None)
    assert result["success"] is True, result
    return result


def func(src, name="f"):
    return analyze(src)["functions"][name]


def body_entries(record):
    return [k for k in record if k in BODY_KEYS]


def test_entry_order_and_sub_records_in_functions_and_methods():
    result = analyze("""
        def f():
            pass
        class C:
            async def m(self):
                pass
    """)
    records = [result["functions"]["f"], result["classes"]["C"]["methods"]["m"]]
    for record in records:
        assert body_entries(record) == BODY_KEYS
        for key, keys in SUB_RECORD_KEYS.items():
            assert list(record[key]) == keys, key
        assert list(record["framework_security_analysis"]) == list(FRAMEWORK_NONE)


def test_pass_only_body():
    f = func("def f():\n    pass\n")
    assert f["complexity"] == {"cyclomatic": 1, "max_nesting": 0}
    assert f["sloc"] == 1
    assert f["code_quality"] == {
        "has_long_parameter_list": False, "max_nesting_depth": 0, "magic_numbers": [], "magic_strings": [],
        "is_god_function": False, "feature_envy_score": 0, "function_sloc": 1, "maintainability_score": 100,
        "code_smells": [], "code_smell_count": 0}
    sec = f["security_analysis"]
    assert (sec["security_risk_score"], sec["security_level"], sec["vulnerabilities"]) == (0, "high", [])
    assert f["design_patterns"]["detected_patterns"] == []
    assert f["data_flow"]["total_variables"] == 0
    assert f["data_flow"]["data_flow_quality_score"] == 100
    assert f["framework_security_analysis"] == FRAMEWORK_NONE


def nested_ifs(depth, extra):
    lines = ["def f(x):"]
    for level in range(depth):
        lines.append("    " * (level + 1) + "if x:")
    lines.append("    " * (depth + 1) + "pass")
    lines += ["    y = x"] * extra
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize(
    "src, sloc, depth, score, smells",
    [
        (nested_ifs(6, 48), 55, 6, 70, ["deep_nesting", "god_function"]),
        (nested_ifs(5, 49), 55, 5, 80, ["deep_nesting"]),
        (nested_ifs(6, 43), 50, 6, 70, ["deep_nesting"]),
        (nested_ifs(4, 5), 10, 4, 90, []),
        (nested_ifs(0, 58), 59, 0, 100, []),
        (nested_ifs(0, 59), 60, 0, 95, []),
        (nested_ifs(0, 299), 300, 0, 0, []),
    ],
)
def test_size_and_nesting(src, sloc, depth, score, smells):
    cq = func(src)["code_quality"]
    assert (cq["function_sloc"], cq["max_nesting_depth"]) == (sloc, depth)
    assert cq["maintainability_score"] == score
    assert cq["code_smells"] == smells
    assert cq["code_smell_count"] == len(smells)
    assert cq["is_god_function"] is ("god_function" in smells)


@pytest.mark.parametrize(
    "params, long_list",
    [
        ("self, a, b, c, d, e, g", True),
        ("a, b, c, d, e, g", True),
        ("a, b, c, d, e", False),
        ("a, b, /, c, d, e, *args, g, h, **kw", False),
    ],
)
def test_long_parameter_list(params, long_list):
    cq = func(f"def f({params}):\n    if a:\n        if b:\n            if c:\n                if d:\n"
              "                    if e:\n                        pass\n")["code_quality"]
    assert cq["has_long_parameter_list"] is long_list
    # depth 5 costs 20 and is "deep_nesting"; the long list comes first and costs 15 more
    assert cq["code_smells"] == (["long_parameter_list"] if long_list else []) + ["deep_nesting"]
    assert cq["maintainability_score"] == (65 if long_list else 80)


@pytest.mark.parametrize(
    "body, magic, score, smells",
    [
        ("x = 3\n    y = 3\n    z = 100\n    w = -1", [3, 3], 100, []),
        ("x = 3\n    y = 4\n    z = 5", [3, 4, 5], 95, []),
        ("x = 3\n    y = 4\n    z = 5\n    w = 6", [3, 4, 5, 6], 90, ["magic_numbers"]),
    ],
)
def test_magic_numbers(body, magic, score, smells):
    cq = func(f"def f():\n    {body}\n")["code_quality"]
    assert cq["magic_numbers"] == magic
    assert cq["maintainability_score"] == score
    assert cq["code_smells"] == smells


@pytest.mark.parametrize("uses, score, smells", [(5, 100, []), (6, 100, ["feature_envy"]),
                                                  (11, 100, ["feature_envy"]), (12, 99, ["feature_envy"])])
def test_feature_envy(uses, score, smells):
    cq = func("def f(self):\n" + "    self.save()\n" * uses)["code_quality"]
    assert cq["feature_envy_score"] == uses
    assert cq["maintainability_score"] == score
    assert cq["code_smells"] == smells


@pytest.mark.parametrize(
    "body, score, level, vulnerabilities",
    [
        ("cursor.execute(q)\n    random.random()", 25, "medium", ["sql_injection"]),
        ("cursor.execute(q)\n" + "    cursor.execute(q)\n" * 5, 100, "low", ["sql_injection"]),
        ("subprocess.run(c)", 20, "medium", ["shell_injection"]),
        ("pickle.loads(b)", 10, "high", ["unsafe_deserialization"]),
        ("yaml.load(s)", 15, "high", []),
        ("hashlib.md5(b)\n    os.path.join(base, name)", 15, "high", ["path_traversal", "weak_cryptography"]),
        ("x = f'<b>{v}</b>'\n    t = 'SELECT * FROM t WHERE id=' + v", 40, "medium", ["sql_injection", "xss"]),
    ],
)
def test_security_score_and_level(body, score, level, vulnerabilities):
    sec = func(f"def f(q, c, b, s, base, name, v):\n    {body}\n")["security_analysis"]
    assert sec["security_risk_score"] == score
    assert sec["security_level"] == level
    assert sec["vulnerabilities"] == vulnerabilities
    assert sec["vulnerability_count"] == len(vulnerabilities)


def test_security_messages_are_stored_in_their_lists():
    sec = func("def f(q):\n    cursor.execute(q)\n    random.choice(q)\n")["security_analysis"]
    assert sec["sql_injection_risks"] == ["Potential SQL injection in: cursor.execute"]
    assert sec["unsafe_random_usage"] == ["Cryptographically weak random: random.choice"]


@pytest.mark.parametrize(
    "name, patterns",
    [
        ("get_user", ["factory"]),
        ("CreateUser", ["factory"]),
        ("new_item", ["factory"]),
        ("update_cache", ["observer"]),
        ("on_listener", ["observer"]),
        ("with_retry", ["builder"]),
        ("set_name", ["builder"]),
        ("add_item_factory", ["factory", "builder"]),
        ("__iter__", ["iterator"]),
        ("__next__", ["iterator"]),
        ("__enter__", ["context_manager"]),
        ("__exit__", ["context_manager"]),
        ("__ENTER__", []),
        ("plain", []),
        ("UPDATE_ALL", ["observer"]),
        ("Überupdate", ["observer"]),
    ],
)
def test_design_patterns_from_the_name(name, patterns):
    dp = func(f"def {name}():\n    pass\n", name=name)["design_patterns"]
    assert dp["detected_patterns"] == patterns
    assert dp["pattern_count"] == len(patterns)
    assert [k[: -len("_pattern")] for k in SUB_RECORD_KEYS["design_patterns"][:9] if dp[k]] == patterns


def test_design_patterns_from_the_body():
    dp = func("def f(x):\n    yield x\n    self.notify_all()\n    return self\n")["design_patterns"]
    assert dp["detected_patterns"] == ["singleton", "observer", "generator"]


def test_data_flow_unused_and_shadowed():
    df = func("""
        def f():
            a = 1
            a = 2
            b = 3
            return b
    """)["data_flow"]
    assert df["variable_definitions"] == {"a": [3, 4], "b": [5]}
    assert df["unused_variables"] == ["a"]
    assert df["shadowed_variables"] == ["a"]
    assert df["scope_violations"] == []
    assert (df["total_variables"], df["unused_count"], df["shadowed_count"]) == (2, 1, 1)
    assert df["data_flow_quality_score"] == 75


def test_framework_security_is_the_plain_form_for_a_route():
    result = analyze("""
        from flask import Flask
        app = Flask(__name__)

        @app.route("/")
        def index():
            return "hi"
    """)
    assert result["functions"]["index"]["framework_security_analysis"] == FRAMEWORK_NONE


def test_records_are_not_shared_between_definitions():
    result = analyze("def f():\n    pass\ndef g():\n    pass\n")
    f, g = result["functions"]["f"], result["functions"]["g"]
    for key in ("exceptions", "function_calls", "code_quality", "framework_security_analysis"):
        assert f[key] == g[key]
        assert f[key] is not g[key]
    fs, gs = f["framework_security_analysis"], g["framework_security_analysis"]
    assert fs["security_recommendations"] is not gs["security_recommendations"]


def test_method_recursion_uses_the_method_name():
    m = analyze("class C:\n    def walk(self, n):\n        walk(n)\n        self.walk(n)\n")
    record = m["classes"]["C"]["methods"]["walk"]
    assert record["has_recursion"] is True
    assert [c.get("is_recursive", False) for c in record["function_calls"]] == [True, False]
