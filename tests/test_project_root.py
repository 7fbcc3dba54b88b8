"""Project-root search: markers, stop words, the climb's limit and the working-directory fallback."""
import os
import uuid

import pytest

from ctx_support import Tree, hooks, neutral_cwd, requires_hooks, tree  # noqa: F401

pytestmark = requires_hooks


def test_marker_above_the_package(tree, neutral_cwd):
    tree.add("srv/app/pyproject.toml", "srv/app/pkg/mod.py")
    assert hooks.find_project_root(tree / "srv/app/pkg/mod.py") == tree / "srv/app"


@pytest.mark.parametrize("entries,is_project", [
    ((".git/", "main.py"), True),
    (("setup.cfg", "app/x.py"), True),
    (("pyproject.toml", "sub/x.py"), True),
    (("setup.cfg", "sub/x.py"), False),             # no layout entry, no own Python file
    ((".git/", "pyproject.toml", "src/pkg/mod.py"), False),  # Python files two levels down only
    (("README.md", "src/"), False),
    (("main.py/",), True),                          # names count, whatever the kind of entry
    ((".py", "src/"), False),                       # ".py" has no extension
])
def test_python_project_directory(tree, entries, is_project):
    tree.add(*entries)
    assert hooks.is_python_project_dir(tree.base) is is_project


def test_virtual_environment_words_disqualify(tree):
    tree.add("myvenv/main.py", "myvenv/.git/")
    assert hooks.is_python_project_dir(tree / "myvenv") is False
    assert hooks.is_python_project_dir(tree / "nowhere") is False


def _subdirectory_with_python_name_at(tree, position):
    """A sub-directory of 12 entries whose only ".py" name is at `position` in listing order."""
    for attempt in range(400):
        sub = tree / f"pkg{attempt}"
        os.makedirs(sub)
        names = [f"n{uuid.uuid4().hex[:8]}.txt" for _ in range(11)]
        py_name = f"m{uuid.uuid4().hex[:8]}.py"
        names.insert(attempt % 12, py_name)
        for name in names:
            open(os.path.join(sub, name), "w").close()
        if os.listdir(sub).index(py_name) == position:
            return sub
        for name in names:
            os.remove(os.path.join(sub, name))
        os.rmdir(sub)
    pytest.skip("could not place the Python file in listing order")


@pytest.mark.parametrize("position,is_project", [(9, True), (10, False)])
def test_only_the_first_ten_entries_of_a_sub_directory_count(tree, position, is_project):
    tree.add("pyproject.toml")
    _subdirectory_with_python_name_at(tree, position)
    assert hooks.is_python_project_dir(tree.base) is is_project


def test_symbolic_link_gives_the_canonical_root(tree, neutral_cwd):
    tree.add("srv/app/setup.py", "srv/app/pkg/mod.py")
    tree.link("alias", tree / "srv/app/pkg")
    assert hooks.find_project_root(tree / "alias/mod.py") == tree / "srv/app"


def test_directory_path_starts_the_climb_there(tree, neutral_cwd):
    tree.add("srv/app/setup.py", "srv/app/main.py", "srv/app/pkg/mod.py")
    assert hooks.find_project_root(tree / "srv/app") == tree / "srv/app"
    assert hooks.find_project_root(tree / "srv/app/pkg/") == tree / "srv/app"


@pytest.mark.parametrize("path", ["missing/mod.py", "loop/mod.py", "file.py/x", ""])
def test_unusable_paths_give_none(tree, neutral_cwd, path):
    tree.add("setup.py", "main.py", "file.py")
    tree.link("loop", tree / "loop")
    assert hooks.find_project_root(tree / path if path else path) is None


def test_path_with_nul_byte_gives_none(tree, neutral_cwd):
    tree.add("setup.py", "main.py")
    assert hooks.find_project_root(tree / "main.py\0junk") is None


def test_no_marker_on_the_way_gives_none_even_in_a_project_directory(tree, monkeypatch):
    tree.add("x/y/z.py", "work/setup.py", "work/main.py")
    monkeypatch.chdir(tree / "work")
    assert hooks.find_project_root(tree / "x/y/z.py") is None


@pytest.mark.parametrize("word", ["fetch", "environment", "home", "Users", "usr", "opt", "var",
                                  "build", "dist", "target", "site-packages"])
def test_stop_word_ends_the_climb_at_once(tree, monkeypatch, word):
    # The stop word lies in the file's own directory: even its marker is not looked at.
    tree.add(f"{word}/proj/.git/", f"{word}/proj/main.py")
    tree.add("work/setup.py", "work/main.py", "plain/")
    monkeypatch.chdir(tree / "plain")
    assert hooks.find_project_root(tree / f"{word}/proj/main.py") is None
    monkeypatch.chdir(tree / "work")
    assert hooks.find_project_root(tree / f"{word}/proj/main.py") == tree / "work"


@pytest.mark.parametrize("ancestor,found", [(9, True), (10, False)])
def test_climb_examines_ten_directories(tree, neutral_cwd, ancestor, found):
    chain = "/".join(f"l{i}" for i in range(ancestor))
    root = tree / "top"
    tree.add("top/.git/", "top/main.py", f"top/{chain}/mod.py")
    expected = root if found else None
    assert hooks.find_project_root(os.path.join(root, chain, "mod.py")) == expected


def test_root_whose_path_is_not_utf8_gives_none(tree, neutral_cwd):
    tree.add("good/setup.py", "good/main.py")
    bad = os.fsencode(tree.base) + b"/b\xffd"
    os.makedirs(bad)
    open(bad + b"/setup.py", "w").close()
    open(bad + b"/main.py", "w").close()
    assert hooks.find_project_root(bad + b"/main.py") is None
    assert hooks.find_project_root(tree / "good/main.py") == tree / "good"
