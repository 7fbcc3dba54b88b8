"""Module-level analysis: metadata, error forms, imports, constants and the summary."""
import pytest

import quorvel_utils as q


def analyze(src):
    result = q.analyze_python_code(src, None)
    assert result["success"] is True, result
    return result


def test_result_keys_and_empty_text():
    result = analyze("")
    assert list(result) == ["metadata", "classes", "functions", "imports", "constants", "module_summary",
                            "success"]
    assert result["metadata"] == {"file_path": "string", "code_length": 0, "line_count": 0, "original_code": ""}
    summary = result["module_summary"]
    assert list(summary) == [
        "total_imports", "typing_imports", "stdlib_imports", "framework_imports", "frameworks_used",
        "framework_list", "total_constants", "annotated_constants", "type_mismatches", "generic_constants",
        "union_constants", "typing_import_percentage", "constant_annotation_percentage",
        "module_sophistication_score", "module_type_quality_score"]
    assert summary["framework_list"] == []
    assert all(v == 0 for k, v in summary.items() if k != "framework_list")
    assert result["classes"] == result["functions"] == result["imports"] == result["constants"] == {}


@pytest.mark.parametrize(
    "code, length, lines",
    [
        ("x = 'é'\n", 9, 1),
        ("a\nb", 3, 2),
        ("a\nb\n", 4, 2),
        ("\n", 1, 1),
        ("a\r\nb\r\n", 6, 2),
        ("a\rb\r", 4, 1),
        ("\ufeffx = 1\n", 9, 1),
    ],
)
def test_metadata_counts(code, length, lines):
    meta = q.analyze_python_code(code, "m.py")["metadata"]
    assert (meta["file_path"], meta["code_length"], meta["line_count"]) == ("m.py", length, lines)
    assert meta["original_code"] == code


def test_parse_error_form():
    result = q.analyze_python_code("def f(:\n", "bad.py")
    assert list(result) == ["metadata", "error", "success"]
    assert result["success"] is False
    assert result["error"].startswith("Parse error: SyntaxError: ")
    assert result["metadata"]["file_path"] == "bad.py"
    indent = q.analyze_python_code("if x:\nfoo()\n", None)
    assert indent["error"].startswith("Parse error: IndentationError: ")
    assert q.analyze_python_code("x = '\0'", None)["error"].startswith("Parse error: ")


def test_read_error_forms(tmp_path):
    missing = q.analyze_python_file(str(tmp_path / "missing.py"))
    assert missing == {"error": "Failed to read file: No such file or directory (os error 2)", "success": False}
    assert q.analyze_python_file(str(tmp_path)) == {
        "error": "Failed to read file: Is a directory (os error 21)", "success": False}
    latin = tmp_path / "latin.py"
    latin.write_bytes(b"x = '\xe9'\n")
    assert q.analyze_python_file(str(latin)) == {
        "error": "Failed to read file: stream did not contain valid UTF-8", "success": False}


def test_file_with_byte_order_mark(tmp_path):
    path = tmp_path / "bom.py"
    path.write_bytes(b"\xef\xbb\xbfimport os\n")
    result = q.analyze_python_file(str(path))
    assert result["success"] is True
    assert list(result["imports"]) == ["os"]
    assert result["metadata"]["code_length"] == 13
    assert result["metadata"]["original_code"] == "\ufeffimport os\n"


@pytest.mark.parametrize(
    "src, key, record",
    [
        ("import os.path as p", "os.path",
         {"type": "import", "module": "os.path", "line_number": 1, "as": "p"}),
        ("import json", "json", {"type": "import", "module": "json", "line_number": 1}),
        ("from . import views", "views", {"type": "from_import", "name": "views", "line_number": 1}),
        ("from .models import User", "models.User",
         {"type": "from_import", "name": "User", "line_number": 1, "module": "models"}),
        ("from x import *", "x.*", {"type": "from_import", "name": "*", "line_number": 1, "module": "x"}),
        ("\nfrom a.b import c as d", "a.b.c",
         {"type": "from_import", "name": "c", "line_number": 2, "module": "a.b", "as": "d"}),
    ],
)
def test_import_records(src, key, record):
    imports = analyze(src)["imports"]
    assert list(imports) == [key]
    got = imports[key]
    labels = ["is_typing", "framework", "is_stdlib", "typing_category"]
    assert {k: v for k, v in got.items() if k not in labels} == record
    assert list(got)[: len(record)] == list(record)


def test_only_top_level_statements_are_recorded():
    src = "import os\nimport os\ntry:\n    import json\nexcept ImportError:\n    pass\n" \
          "def f():\n    import sys\n    y = 2\nif True:\n    z = 3\n"
    result = analyze(src)
    assert list(result["imports"]) == ["os"]
    assert result["module_summary"]["total_imports"] == 1
    assert result["constants"] == {}


def test_constant_targets_and_replacement():
    src = "x = 1\na, b = 1, 2\nobj.attr = 3\nc = d = 4\nx: str = 'a'\n"
    constants = analyze(src)["constants"]
    assert list(constants) == ["x", "c", "d"]
    assert constants["x"]["has_annotation"] is True
    assert constants["x"]["line_number"] == 5
    assert list(analyze("self.x: int = 0\n")["constants"]) == []


def test_constant_record_keys():
    plain = analyze("A = 1\n")["constants"]["A"]
    assert list(plain) == ["name", "line_number", "has_annotation", "value", "type", "type_analysis",
                           "is_generic", "is_union", "is_literal", "is_protocol", "is_callable"]
    annotated = analyze("B: Optional[int] = None\n")["constants"]["B"]
    assert list(annotated) == [
        "name", "line_number", "has_annotation", "annotation", "type_analysis", "is_optional", "base_type",
        "is_generic", "is_union", "is_literal", "is_protocol", "is_callable", "type_nesting_depth",
        "type_parameter_count", "value", "inferred_type", "type_compatible", "inferred_type_analysis"]
    bare = analyze("C: int\n")["constants"]["C"]
    assert list(bare)[-4:] == ["value", "inferred_type", "none_compatible", "type_mismatch_warning"]


@pytest.mark.parametrize(
    "src, expected",
    [
        ("y: str = 5\n", {"type_compatible": False,
                          "type_mismatch_warning": "Annotation 'str' may not match inferred type 'int'"}),
        ("z: int\n", {"value": None, "inferred_type": "None", "none_compatible": False,
                      "type_mismatch_warning": "Annotation 'int' does not allow None value"}),
        ("w: Any\n", {"none_compatible": True}),
        ("v: Optional[int]\n", {"none_compatible": True}),
        ("u: None\n", {"none_compatible": True}),
        ("t: float = 1\n", {"type_compatible": True}),
    ],
)
def test_annotated_constants(src, expected):
    record = next(iter(analyze(src)["constants"].values()))
    for k, v in expected.items():
        assert record[k] == v
    if expected.get("none_compatible") or expected.get("type_compatible"):
        assert "type_mismatch_warning" not in record


def test_summary_counts_and_scores():
    src = "y: str = 5\nz: int\nok = 1\n"
    summary = analyze(src)["module_summary"]
    assert summary["total_constants"] == 3
    assert summary["annotated_constants"] == 2
    assert summary["type_mismatches"] == 1  # a none_compatible of False does not count
    assert summary["constant_annotation_percentage"] == 66
    assert summary["module_type_quality_score"] == 56
    assert summary["module_sophistication_score"] == 6


@pytest.mark.parametrize(
    "typing_count, total, percentage",
    [(3, 10, 30), (29, 100, 28), (57, 100, 56), (58, 100, 57), (29, 50, 57), (1, 3, 33), (2, 3, 66)],
)
def test_typing_import_percentage(typing_count, total, percentage):
    lines = [f"from typing import T{i}" for i in range(typing_count)]
    lines += [f"import mod{i}" for i in range(total - typing_count)]
    summary = analyze("\n".join(lines) + "\n")["module_summary"]
    assert summary["total_imports"] == total
    assert summary["typing_imports"] == typing_count
    assert summary["typing_import_percentage"] == percentage


def test_quality_score_never_negative():
    src = "".join(f"c{i}: str = {i}\n" for i in range(11))
    summary = analyze(src)["module_summary"]
    assert summary["type_mismatches"] == 11
    assert summary["module_type_quality_score"] == 0
    two = analyze("a = 1\nb: str = 1\n")["module_summary"]
    assert (two["constant_annotation_percentage"], two["module_type_quality_score"]) == (50, 40)


def test_frameworks_counted_once_each():
    src = "import flask\nfrom flask import Flask\nimport torch\nimport torchvision\nimport numpy\n"
    summary = analyze(src)["module_summary"]
    assert summary["framework_imports"] == 5
    assert summary["frameworks_used"] == 3
    assert sorted(summary["framework_list"]) == ["Flask", "NumPy", "PyTorch"]


def test_keyboard_interrupt_in_parse_propagates(monkeypatch):
    import ast

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(ast, "parse", interrupted)
    with pytest.raises(KeyboardInterrupt):
        q.analyze_python_code("x = 1", None)
    with pytest.raises(KeyboardInterrupt):
        q.get_method_names(__file__)


@pytest.mark.parametrize("enabled", [True, False])
def test_garbage_collector_state_is_restored(enabled, monkeypatch):
    import gc
    was = gc.isenabled()
    try:
        gc.enable() if enabled else gc.disable()
        q.analyze_python_code("def f():\n    return 1\n", None)
        q.analyze_python_code("def f(:\n", None)
        q.get_method_names(__file__)
        assert gc.isenabled() is enabled
        import ast

        def interrupted(*args, **kwargs):
            raise KeyboardInterrupt

        monkeypatch.setattr(ast, "parse", interrupted)
        with pytest.raises(KeyboardInterrupt):
            q.analyze_python_code("x = 1", None)
        assert gc.isenabled() is enabled
    finally:
        gc.enable() if was else gc.disable()


def test_summary_counts_imports_as_stored_under_their_keys():
    # "from a import b" and "import a.b" share the key "a.b".
    result = analyze("import flask\nfrom a import b\nimport a.b\nx = 1\nx: int = 'a'\n")
    assert list(result["imports"]) == ["flask", "a.b"]
    summary = result["module_summary"]
    assert (summary["total_imports"], summary["framework_list"]) == (2, ["Flask"])
    assert (summary["total_constants"], summary["annotated_constants"], summary["type_mismatches"]) == (1, 1, 1)
