"""analyze_specific_method: which record is found, and the not-found result."""
import pytest

import quorvel_utils as q


def test_function_wins_over_method(fixture_path):
    path = fixture_path("lookup.py")
    result = q.analyze_specific_method(path, "twice")
    assert list(result) == ["metadata", "method_metadata", "success"]
    assert result["success"] is True
    match = result["method_metadata"]
    assert list(match) == ["type", "data"]
    assert match["type"] == "function"
    assert match["data"]["name"] == "twice"
    assert result["metadata"]["file_path"] == path
    with open(path, encoding="utf-8") as fh:
        assert result["metadata"]["original_code"] == fh.read()


def test_first_class_with_the_method_wins(fixture_path):
    result = q.analyze_specific_method(fixture_path("lookup.py"), "shared")
    match = result["method_metadata"]
    assert list(match) == ["type", "class_name", "data"]
    assert (match["type"], match["class_name"]) == ("method", "First")
    assert match["data"]["line_number"] == 2


def test_record_is_the_one_of_the_module_analysis(fixture_path):
    path = fixture_path("lookup.py")
    found = q.analyze_specific_method(path, "redefined")["method_metadata"]["data"]
    full = q.analyze_python_file(path)["functions"]["redefined"]
    assert found == full
    assert found["line_number"] == 29  # the later definition replaced the earlier


@pytest.mark.parametrize("name", ["inner_method", "nested", "First.shared", "SHARED", "missing"])
def test_not_found(fixture_path, name):
    assert q.analyze_specific_method(fixture_path("lookup.py"), name) == {
        "error": f"Method '{name}' not found in file", "success": False}


def test_unreadable_and_unparsable_files_are_not_found(tmp_path):
    bad = tmp_path / "bad.py"
    bad.write_text("def f(:\n")
    for path in (str(tmp_path / "missing.py"), str(bad), str(tmp_path)):
        assert q.analyze_specific_method(path, "f") == {"error": "Method 'f' not found in file",
                                                       "success": False}
