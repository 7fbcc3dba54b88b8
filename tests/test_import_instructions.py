"""Import instructions and the module summary of a job."""
import json

import pytest

from ctx_support import hooks, requires_hooks, tree  # noqa: F401

pytestmark = requires_hooks

FRAMEWORK_LINES = ["import unittest", "from unittest.mock import Mock, patch, MagicMock", "import pytest"]
INSTRUCTION_TEXTS = {
    "primary": "Use EXACTLY these import statements at the top of your test file",
    "secondary": "Do not modify or guess import paths - copy these exactly",
    "template_usage": "Copy the import_template section directly into your test file",
}
SERVICES = ("import requests\nimport flask\nimport json\n"
            "class Repo:\n    def save(self): pass\n"
            "def main():\n    def helper(): pass\n")


def instructions(path, method, enhanced):
    return json.loads(hooks.build_import_instructions(path, method, json.dumps(enhanced)))


@pytest.fixture
def services(tree):
    """app/services/repo.py under a root with a marker, and its enhanced imports."""
    tree.add("setup.py", "app/__init__.py", "app/services/__init__.py")
    path = tree.write("app/services/repo.py", SERVICES)

    def run(method):
        enhanced = json.loads(hooks.analyze_file_imports(path, method))
        return instructions(path, method, enhanced)

    return run


@pytest.mark.parametrize("method,exact", [
    ("save", ["from app.services import Repo", "import app.services", "from app.services.repo import Repo"]),
    ("main", ["from app.services import main", "import app.services", "from app.services.repo import main"]),
    ("helper", ["import app.services", "from app.services.repo import main"]),
])
def test_exact_imports_of_a_target(services, method, exact):
    result = services(method)
    assert list(result) == ["exact_imports", "import_template", "instructions", "target_method", "target_module",
                            "test_framework_imports"]
    assert result["exact_imports"] == exact
    assert (result["target_module"], result["target_method"]) == ("app.services", method)
    # requests is a common module; flask is not, and json is standard library, not external.
    assert result["test_framework_imports"] == FRAMEWORK_LINES + ["import requests"]
    assert result["instructions"] == INSTRUCTION_TEXTS
    assert result["import_template"] == (
        "# Test framework imports\n" + "".join(line + "\n" for line in FRAMEWORK_LINES + ["import requests"]) +
        "\n# Application imports\n" + "".join(line + "\n" for line in exact) + "\n# Your test class goes here\n")


def test_file_at_the_root_makes_no_lookup(tree):
    tree.add("setup.py")
    path = tree.write("main.py", "class K:\n    def run(self): pass\n")
    enhanced = json.loads(hooks.analyze_file_imports(path, "run"))
    result = instructions(path, "run", enhanced)
    assert result["exact_imports"] == ["from main import K"]
    assert result["target_module"] == ""


def test_empty_enhanced_imports_give_the_bare_template(tree):
    result = instructions(tree / "missing.py", "m", {})
    assert result["exact_imports"] == []
    assert result["test_framework_imports"] == FRAMEWORK_LINES
    assert result["import_template"] == (
        "# Test framework imports\nimport unittest\nfrom unittest.mock import Mock, patch, MagicMock\nimport pytest\n"
        "\n# Application imports\n\n# Your test class goes here\n")


def test_malformed_entries_take_their_defaults(tree):
    enhanced = {"file_package_path": 3, "method_required_imports": ["", 1, "import x", "import x", None, "import y"],
                "external_modules": ["os", 2, "sys", "os", "flask", "collections.abc"]}
    result = instructions(tree / "missing.py", "m", enhanced)
    assert result["exact_imports"] == ["import x", "import y"]
    assert result["test_framework_imports"] == FRAMEWORK_LINES + ["import os", "import sys"]
    assert result["target_module"] == ""
    assert instructions(tree / "missing.py", "m", [])["exact_imports"] == []


def test_unreadable_file_with_a_package_path_imports_the_package(tree):
    result = instructions(tree / "missing.py", "m", {"file_package_path": "pkg",
                                                      "method_required_imports": ["import pkg"]})
    assert result["exact_imports"] == ["import pkg"]


def module_summary(tree, source):
    return json.loads(hooks.build_module_import_analysis(tree.write("m.py", source)))


@pytest.mark.parametrize("imports,constants,excessive,score", [
    (30, 50, False, 100), (31, 50, True, 80), (30, 51, False, 90), (31, 51, True, 70), (0, 0, False, 100),
])
def test_module_summary(tree, imports, constants, excessive, score):
    source = "".join(f"import m{i}\n" for i in range(imports)) + "".join(f"C{i} = {i}\n" for i in range(constants))
    assert module_summary(tree, source) == {
        "import_dependencies": {"circular_imports": [], "conditional_imports": [], "dynamic_imports": [],
                                "import_quality_score": 100, "problematic_imports": 0, "total_imports": imports,
                                "unused_imports": []},
        "module_quality": {"excessive_imports": excessive, "organization_score": score,
                           "total_constants": constants, "total_imports": imports},
    }


def test_module_summary_of_unusable_files(tree):
    assert module_summary(tree, "def f(:\n") == {}
    assert hooks.build_module_import_analysis(tree / "missing.py") == "{}"
