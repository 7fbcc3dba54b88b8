"""Import context: test-file rules, the project root, the package path and the suggested prefix."""
import json
import os

import pytest

from ctx_support import hooks, neutral_cwd, requires_hooks, tree  # noqa: F401

pytestmark = requires_hooks


def context(path):
    return json.loads(hooks.build_import_context(path))


def test_file_in_a_package(tree, neutral_cwd):
    tree.add("srv/app/pyproject.toml", "srv/app/pkg/__init__.py", "srv/app/pkg/sub/mod.py")
    root = tree / "srv/app"
    assert hooks.build_import_context(tree / "srv/app/pkg/sub/mod.py") == json.dumps({
        "file_package_path": ["pkg", "sub"], "is_test_file": False, "project_root": root,
        "suggested_import_prefix": "pkg.sub"}, separators=(",", ":"))


@pytest.mark.parametrize("written", ["srv//app/./pkg/sub/mod.py", "srv/app/pkg/sub/./mod.py"])
def test_repeated_separators_and_dot_components_do_not_matter(tree, neutral_cwd, written):
    tree.add("srv/app/pyproject.toml", "srv/app/pkg/__init__.py", "srv/app/pkg/sub/mod.py")
    assert context(tree / written)["file_package_path"] == ["pkg", "sub"]


def test_file_directly_in_the_root(tree, neutral_cwd):
    tree.add("setup.py", "main.py")
    assert context(tree / "main.py") == {
        "file_package_path": [], "is_test_file": False, "project_root": tree.base, "suggested_import_prefix": ""}


@pytest.mark.parametrize("entries,prefix", [
    (("app/__init__.py", "src/__init__.py"), "app"),
    (("src/", "app/", "mypkg/__init__.py", "tests/__init__.py", "docs/__init__.py"), "mypkg"),
    (("lib/__init__.py", "api/__init__.py"), "api"),
    (("tests/__init__.py", "scripts/__init__.py", "plain/"), ""),
])
def test_test_file_prefix(tree, neutral_cwd, entries, prefix):
    tree.add("setup.py", "tests/test_api.py", *entries)
    result = context(tree / "tests/test_api.py")
    assert result["is_test_file"] is True
    assert result["file_package_path"] == ["tests"]
    assert result["suggested_import_prefix"] == prefix


@pytest.mark.parametrize("path,is_test", [
    ("/srv/app/tests/x.py", True),
    ("C:\\p\\tests\\x.py", True),
    ("/srv/app/test/x.py", True),
    ("\\test\\x.py", True),
    ("test_x.py", True),
    ("/srv/app/x_test.py", True),
    ("/srv/app/test_x.py", False),
    ("tests/test_x.py", False),
    ("/srv/app/testing/x.py", False),
    ("/srv/app/Tests/x.py", False),
])
def test_test_file_rules_without_a_root(neutral_cwd, path, is_test):
    assert context(path) == {"is_test_file": is_test}


def test_relative_path_never_lies_under_the_root(tree, monkeypatch):
    tree.add("setup.py", "main.py", "test_x.py")
    monkeypatch.chdir(tree.base)
    assert context("test_x.py") == {"is_test_file": True, "project_root": tree.base}
    assert context("main.py") == {"is_test_file": False, "project_root": tree.base}


def test_paths_that_do_not_lie_under_the_root_as_written(tree, neutral_cwd):
    tree.add("srv/app/setup.py", "srv/app/pkg/mod.py", "srv/other/")
    tree.link("alias", tree / "srv/app")
    root = tree / "srv/app"
    assert context(tree / "alias/pkg/mod.py") == {"is_test_file": False, "project_root": root}
    assert context(tree / "srv/other/../app/pkg/mod.py") == {"is_test_file": False, "project_root": root}


def test_no_root_gives_the_test_flag_alone(tree, neutral_cwd):
    tree.add("x/y.py")
    assert context(tree / "x/y.py") == {"is_test_file": False}
    assert context(tree / "missing.py") == {"is_test_file": False}


def test_directory_part_that_is_not_utf8(tree, neutral_cwd):
    tree.add("setup.py", "main.py")
    base = os.fsencode(tree.base)
    os.makedirs(base + b"/p\xffq")
    open(base + b"/p\xffq/m.py", "w").close()
    assert context(base + b"/p\xffq/m.py") == {
        "file_package_path": [], "is_test_file": False, "project_root": tree.base, "suggested_import_prefix": ""}
