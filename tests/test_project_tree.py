"""Project tree and package scans: depth limits, skipped names, listed files and unreadable entries."""
import json
import os

import pytest

from ctx_support import hooks, requires_hooks, tree  # noqa: F401

pytestmark = requires_hooks


def directory_tree(path, depth=0):
    text = hooks.build_directory_tree(path, depth)
    return None if text is None else json.loads(text)


def test_tree_and_packages_of_a_small_project(tree):
    tree.add("src/pkg/__init__.py", "src/pkg/core.py", "README.md", "setup.py")
    assert directory_tree(tree.base) == {
        "setup.py": "file",
        "src": {"pkg": {"__init__.py": "file", "core.py": "file"}},
    }
    assert hooks.collect_package_modules(tree.base, tree.base, 0) == (True, ["src.pkg"])
    assert hooks.collect_package_roots(tree.base, tree.base, 0) == (True, ["src.pkg"])


def test_tree_text_has_sorted_keys(tree):
    tree.add("b.py", "a.txt", "C.json", "_d.cfg")
    assert hooks.build_directory_tree(tree.base, 0) == \
        '{"C.json":"file","_d.cfg":"file","a.txt":"file","b.py":"file"}'


def test_tree_stops_at_depth_three(tree):
    tree.add("a/b/c/d/e.py")
    assert directory_tree(tree.base) == {"a": {"b": {"c": None}}}
    assert directory_tree(tree / "a", 2) == {"b": None}
    assert directory_tree(tree / "a", 3) is None


@pytest.mark.parametrize("name", ["__pycache__", "node_modules", ".git", "venv", ".venv", "target", "build", "dist"])
def test_skipped_directories_at_every_level(tree, name):
    tree.add(f"{name}/pkg/__init__.py", f"{name}/x.py", f"lib/{name}/__init__.py", f"lib/{name}/sub/__init__.py",
             "lib/__init__.py")
    assert directory_tree(tree.base) == {"lib": {"__init__.py": "file"}}
    assert hooks.collect_package_modules(tree.base, tree.base, 0) == (True, ["lib"])
    assert hooks.collect_package_roots(tree.base, tree.base, 0) == (True, ["lib"])


def test_listed_files(tree):
    tree.add(*(f"f.{ext}" for ext in ["py", "toml", "txt", "cfg", "ini", "yaml", "yml", "json"]))
    tree.add("Makefile", "x.YAML", "x.PY", "y.md", ".hidden.py", "py", ".github/w.yml", "docs/")
    expected = {f"f.{ext}": "file" for ext in ["py", "toml", "txt", "cfg", "ini", "yaml", "yml", "json"]}
    expected["docs"] = {}
    assert directory_tree(tree.base) == expected


def test_symbolic_links_are_followed_and_bounded(tree):
    tree.add("a/x.py")
    tree.link("a/loop", tree / "a")
    tree.link("a/gone.py", tree / "nowhere")
    tree.link("a/same.py", tree / "a/x.py")
    assert directory_tree(tree.base) == {"a": {
        "x.py": "file", "same.py": "file", "gone.py": "file",
        "loop": {"x.py": "file", "same.py": "file", "gone.py": "file", "loop": None},
    }}


def test_package_scans_in_loops_stay_bounded(tree):
    tree.add("a/__init__.py")
    tree.link("a/again", tree / "a")
    assert hooks.collect_package_modules(tree.base, tree.base, 0) == (
        True, ["a", "a.again", "a.again.again", "a.again.again.again"])
    assert hooks.collect_package_roots(tree.base, tree.base, 0)[1] == [
        "a", "a.again", "a.again.again", "a.again.again.again", "a.again.again.again.again"]


def test_package_depths_and_walk_order(tree):
    tree.add("a/b/c/d/e/__init__.py", "a/b/c/d/__init__.py", "a/b/c/__init__.py", "a/b/__init__.py",
             "a/__init__.py", "ns/inner/__init__.py", "docs/__init__.py")
    ok, modules = hooks.collect_package_modules(tree.base, tree.base, 0)
    assert ok and sorted(modules) == ["a", "a.b", "a.b.c", "a.b.c.d", "docs", "ns.inner"]
    ok, roots = hooks.collect_package_roots(tree.base, tree.base, 0)
    assert ok and sorted(roots) == ["a", "a.b", "a.b.c", "a.b.c.d", "a.b.c.d.e", "docs", "ns.inner"]
    # A package comes before what it holds.
    chain = [r for r in roots if r.startswith("a")]
    assert chain == ["a", "a.b", "a.b.c", "a.b.c.d", "a.b.c.d.e"]


def test_unreadable_root(tree):
    assert hooks.build_directory_tree(tree / "missing", 0) is None
    assert hooks.collect_package_modules(tree / "missing", tree.base, 0) == (False, [])
    assert hooks.collect_package_roots(tree / "missing", tree.base, 0) == (False, [])
    assert hooks.build_directory_tree(tree / "missing\0x", 0) is None


def test_names_that_are_not_utf8(tree):
    base = os.fsencode(tree.base)
    os.makedirs(base + b"/one/p\xffq")
    open(base + b"/one/p\xffq/__init__.py", "w").close()
    os.makedirs(base + b"/two")
    open(base + b"/two/f\xfe.py", "w").close()
    # Such a name reads "unknown", which has no extension to list a file by.
    assert directory_tree(base) == {"one": {"unknown": {"__init__.py": "file"}}, "two": {}}
    # The package directory's relative path is no text: its name is empty.
    assert hooks.collect_package_modules(base, base, 0) == (True, [""])
