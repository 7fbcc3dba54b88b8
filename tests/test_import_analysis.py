"""Import analysis: records, absolute modules of relative imports, resolution, classification and failures."""
import json
import os

import pytest

from ctx_support import hooks, requires_hooks, tree  # noqa: F401

pytestmark = requires_hooks

ENHANCED_KEYS = ["external_modules", "file_imports", "file_package_path", "local_modules",
                 "method_required_imports", "project_root", "stdlib_modules"]
RECORD_KEYS = ["alias", "import_statement", "is_local", "is_stdlib", "level", "line_number", "module", "name",
               "resolved_path", "type"]


def analyze(path, target="f"):
    return json.loads(hooks.analyze_file_imports(path, target))


@pytest.fixture
def project(tree):
    """A root with a marker and a file two packages down: pkg/sub/mod.py."""
    tree.add("pyproject.toml", "pkg/__init__.py", "pkg/sub/__init__.py")

    def write(source):
        return analyze(tree.write("pkg/sub/mod.py", source))

    write.tree = tree
    return write


def test_plain_imports(project):
    result = project("import os.path\nimport numpy as np\n")
    assert list(result) == ENHANCED_KEYS
    assert result["file_imports"] == {
        "numpy": {"alias": "np", "import_statement": "import numpy as np", "is_local": False, "is_stdlib": False,
                  "level": 0, "line_number": 2, "module": "numpy", "name": None, "resolved_path": None,
                  "type": "import"},
        "os.path": {"alias": None, "import_statement": "import os.path", "is_local": False, "is_stdlib": True,
                    "level": 0, "line_number": 1, "module": "os.path", "name": None, "resolved_path": None,
                    "type": "import"},
    }
    assert list(result["file_imports"]["numpy"]) == RECORD_KEYS
    assert (result["stdlib_modules"], result["external_modules"], result["local_modules"]) == \
        (["os.path"], ["numpy"], [])
    assert result["project_root"] == project.tree.base
    assert result["file_package_path"] == "pkg.sub"


def test_from_imports_and_replaced_keys(project):
    result = project("from typing import List, Dict as D\nimport os.path\nfrom os import path\n"
                     "from asyncio import run\nfrom dataclasses import *\n")
    records = result["file_imports"]
    assert sorted(records) == ["asyncio.run", "dataclasses.*", "os.path", "typing.Dict", "typing.List"]
    assert records["typing.Dict"]["alias"] == "D"
    assert records["typing.Dict"]["import_statement"] == "from typing import Dict as D"
    assert records["typing.Dict"]["line_number"] == records["typing.List"]["line_number"] == 1
    assert records["os.path"]["type"] == "from_import" and records["os.path"]["line_number"] == 3
    assert records["dataclasses.*"]["import_statement"] == "from dataclasses import *"
    assert result["stdlib_modules"] == ["os.path", "typing.Dict", "typing.List"]
    assert result["external_modules"] == ["asyncio.run", "dataclasses.*"]


@pytest.mark.parametrize("statement,key,module,level,text", [
    ("from . import x", "pkg.sub.x", "pkg.sub", 1, "from pkg.sub import x"),
    ("from .services import f", "pkg.sub.services.f", "pkg.sub.services", 1, "from pkg.sub.services import f"),
    ("from .. import y", "pkg.y", "pkg", 2, "from pkg import y"),
    ("from ..models import User", "pkg.models.User", "pkg.models", 2, "from pkg.models import User"),
    # Climbing exactly to the root leaves a top-level module.
    ("from ...models import User", "models.User", "models", 3, "from models import User"),
    ("from ... import top", "top", "", 3, "import top"),
    ("from ... import top as t", "top", "", 3, "import top as t"),
    # Climbing past the root keeps the module as written.
    ("from ....services import f", "services.f", "services", 4, "from services import f"),
    ("from .... import z", "z", "", 4, "import z"),
])
def test_relative_imports(project, statement, key, module, level, text):
    record = project(statement + "\n")["file_imports"][key]
    assert (record["module"], record["level"], record["import_statement"]) == (module, level, text)


def test_relative_imports_several_levels_deep(tree):
    tree.add("setup.py")
    path = tree.write("a/b/c/d/mod.py", "from ...x import y\nfrom ....w import v\nfrom ..... import u\n")
    records = analyze(path)["file_imports"]
    assert records["a.b.x.y"]["import_statement"] == "from a.b.x import y"
    assert records["a.w.v"]["import_statement"] == "from a.w import v"
    assert records["u"]["import_statement"] == "import u"


def test_relative_imports_of_a_file_in_the_root(tree):
    tree.add("setup.py")
    records = analyze(tree.write("mod.py", "from . import x\nfrom .m import y\nfrom . import *\n"))["file_imports"]
    assert sorted(records) == ["m.y", "x"]
    assert records["x"]["import_statement"] == "import x"
    assert records["m.y"]["import_statement"] == "from m import y"


def test_local_resolution(tree):
    tree.add("setup.cfg", "utils.py", "mypkg/__init__.py", "mypkg/mod.py", "a.py", "pkg/x.py")
    path = tree.write("main.py", "import utils\nfrom mypkg import thing\nimport mypkg.mod\nimport a.b\n"
                                 "from pkg.x import y\nimport mypkg\n")
    result = analyze(path)
    records = result["file_imports"]
    assert records["utils"]["resolved_path"] == tree / "utils.py"
    assert records["mypkg.mod"]["resolved_path"] == tree / "mypkg/mod.py"
    assert records["a.b"]["resolved_path"] == tree / "a.py"
    assert records["pkg.x.y"]["resolved_path"] == tree / "pkg/x.py"
    assert records["mypkg.thing"]["resolved_path"] is None
    assert result["local_modules"] == ["a.b", "mypkg.mod", "pkg.x.y", "utils"]
    assert result["external_modules"] == ["mypkg", "mypkg.thing"]


def test_relative_file_path_keeps_relative_paths(tree, monkeypatch):
    tree.add("pyproject.toml", "utils.py")
    tree.write("app/m.py", "import utils\n")
    monkeypatch.chdir(tree.base)
    result = analyze("app/m.py")
    assert result["project_root"] == ""
    assert result["file_package_path"] == "app"
    assert result["file_imports"]["utils"]["resolved_path"] == "utils.py"


def test_nearest_marker_wins_and_without_one_the_file_directory(tree):
    tree.add("requirements.txt", "inner/Pipfile")
    assert analyze(tree.write("inner/deep/m.py", ""))["project_root"] == tree / "inner"
    assert analyze(tree.write("other/deep/m.py", ""))["project_root"] == tree.base


def test_bare_file_name_has_the_empty_root(tree, monkeypatch):
    tree.write("mod.py", "def f(): pass\n")
    monkeypatch.chdir(tree.base)
    result = analyze("mod.py")
    assert (result["project_root"], result["file_package_path"]) == ("", "")
    assert result["method_required_imports"] == ["from mod import f"]


def test_imports_in_bodies(project):
    source = ("try:\n    import a\nexcept ImportError:\n    import b\nelse:\n    import c\nfinally:\n    import d\n"
              "if x:\n    import e\nelse:\n    import g\n"
              "def f():\n    import h\nclass C:\n    import i\nwith x:\n    import j\nfor v in w:\n    import k\n"
              "while x:\n    import m\n")
    assert sorted(project(source)["file_imports"]) == ["a", "e", "h", "i", "j", "k", "m"]


def test_unparsable_file_gives_the_empty_analysis(project):
    assert project("def f(:\n") == {
        "external_modules": [], "file_imports": {}, "file_package_path": "", "local_modules": [],
        "method_required_imports": [], "project_root": project.tree.base, "stdlib_modules": []}


@pytest.mark.parametrize("content", [None, b"import os\n\xff\n"], ids=["missing", "not UTF-8"])
def test_unreadable_file_counts_as_empty_source(tree, content):
    tree.add("setup.py")
    path = tree / "pkg/mod.py"
    if content is not None:
        os.makedirs(tree / "pkg")
        with open(path, "wb") as fh:
            fh.write(content)
    result = analyze(path)
    assert result["file_imports"] == {}
    assert result["method_required_imports"] == ["from pkg.mod import f"]


def test_no_marker_anywhere_gives_the_file_directory(tree):
    assert analyze(tree.write("deep/m.py", ""))["project_root"] == tree / "deep"
