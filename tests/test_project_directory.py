"""Project directory description: important files, import paths, packages and test layout."""
import json

import pytest

from ctx_support import hooks, neutral_cwd, requires_hooks, tree  # noqa: F401

pytestmark = requires_hooks


def describe(path, content=None, filename=None):
    return json.loads(hooks.build_project_directory(path, content, filename))


def test_whole_description(tree, neutral_cwd):
    tree.add("setup.py", "tests/conftest.py", "tests/test_a.py", "src/pkg/__init__.py", "src/setup.cfg", "README.md")
    text = hooks.build_project_directory(tree / "tests/test_a.py", "flask==3", "requirements.txt")
    result = json.loads(text)
    assert list(result) == ["dependencies", "import_paths", "important_files", "python_import_info",
                            "python_modules", "root_path", "structure"]
    assert result == {
        "dependencies": {"content": "flask==3", "filename": "requirements.txt"},
        "import_paths": ["src"],
        "important_files": ["setup.py", "src/setup.cfg", "tests/conftest.py"],
        "python_import_info": {
            "import_style": "absolute",
            "package_roots": ["src.pkg"],
            "test_structure": {"has_conftest": True, "has_pytest_config": False, "test_directories": ["tests"]},
        },
        "python_modules": ["src.pkg"],
        "root_path": tree.base,
        "structure": {"setup.py": "file", "src": {"pkg": {"__init__.py": "file"}, "setup.cfg": "file"},
                      "tests": {"conftest.py": "file", "test_a.py": "file"}},
    }
    assert list(result["python_import_info"]) == ["import_style", "package_roots", "test_structure"]


@pytest.mark.parametrize("content,filename,expected", [
    (None, None, None),
    (None, "requirements.txt", None),
    ("x", None, {"content": "x"}),
    ("", "", {"content": "", "filename": ""}),
])
def test_dependencies(tree, neutral_cwd, content, filename, expected):
    tree.add("setup.py", "main.py")
    assert describe(tree / "main.py", content, filename).get("dependencies") == expected


@pytest.mark.parametrize("entries,paths", [
    (("module.py",), ["."]),
    (("module.py", "src/"), ["src"]),
    (("module.py", "lib", "app/"), ["lib", "app"]),
    (("module.py/", "tests/x.py"), []),
])
def test_import_paths(tree, neutral_cwd, entries, paths):
    tree.add(".git/", "tests/y.py", *entries)
    assert describe(tree / "tests/y.py")["import_paths"] == paths


@pytest.mark.parametrize("entries,main", [
    (("app/x.py", "src/__init__.py"), "src"),
    (("app/__init__.py", "src/__init__.py"), "app"),
    (("main/__init__.py", "lib/__init__.py"), "main"),
    (("other/__init__.py",), None),
])
def test_main_package(tree, neutral_cwd, entries, main):
    tree.add("setup.py", "run.py", *entries)
    assert describe(tree / "run.py")["python_import_info"].get("main_package") == main


@pytest.mark.parametrize("entries,structure", [
    (("tests",), {"has_conftest": False, "has_pytest_config": False, "test_directories": []}),
    (("testing/conftest.py", "test/"),
     {"has_conftest": True, "has_pytest_config": False, "test_directories": ["test", "testing"]}),
    (("conftest.py", "pytest.ini", "pyproject.toml"),
     {"has_conftest": True, "has_pytest_config": True, "test_directories": []}),
    (("pyproject.toml",), {"has_conftest": False, "has_pytest_config": True, "test_directories": []}),
])
def test_test_structure(tree, neutral_cwd, entries, structure):
    tree.add("setup.py", "run.py", *entries)
    assert describe(tree / "run.py")["python_import_info"]["test_structure"] == structure


def test_important_files_below_a_regular_file_named_like_a_directory(tree, neutral_cwd):
    tree.add("setup.py", "run.py", "tests", "app/main.py", "app/conftest.py", "lib/__init__.py")
    assert describe(tree / "run.py")["important_files"] == [
        "setup.py", "app/main.py", "app/conftest.py", "lib/__init__.py"]


def test_no_project_gives_null(tree, neutral_cwd):
    tree.add("x/y.py")
    assert hooks.build_project_directory(tree / "x/y.py", "c", "f") == "null"
