"""The job payload sent by send_async_job_request, read back as the job
service receives it: one local server records each body it is sent."""
import json
import os
import re
import shutil
import sys
import textwrap
import threading
import time
import types

import pytest

import quorvel_utils
from ctx_support import Tree
from job_listener import Recorder, service, submit  # noqa: F401

FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures")
PAYLOAD_KEYS = ["analysis", "dependencies", "enhanced_imports", "file_path", "import_instructions",
                "import_names", "machine_info", "method", "method_source", "module_analysis",
                "project_directory", "user_config"]


@pytest.fixture(autouse=True)
def no_proxies(monkeypatch):
    for name in ("ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "all_proxy", "http_proxy",
                 "https_proxy", "no_proxy", "REQUEST_METHOD"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def project():
    tree = Tree()
    shutil.copytree(os.path.join(FIXTURES, "job_project"), tree / "project")
    yield tree / "project"
    tree.remove()


def test_payload_of_a_method(service, project):
    path = os.path.join(project, "shop", "cart.py")
    result, headers, text, payload = submit(service, path, "add")
    assert list(result.items()) == [("success", True), ("job_id", "job-1")]
    assert headers["Content-Encoding"] == "deflate"
    assert headers["Content-Type"] == "application/gzip"
    # Compact text with sorted keys at every level (exponents without "+").
    compact = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert text == re.sub(r"(\d)e\+(\d)", r"\1e\2", compact)
    assert list(payload) == PAYLOAD_KEYS

    assert payload["file_path"] == path and payload["method"] == "add"
    assert payload["method_source"] == textwrap.indent(textwrap.dedent('''\
        def add(self, name: str, price: Decimal) -> None:
            """Add an item.\\tTabbed "quoted" é."""
            self.items[name] = price'''), "    ") + "\n"  # the blank line before the next def
    expected = quorvel_utils.analyze_specific_method(path, "add")
    assert payload["analysis"]["success"] is True
    assert payload["analysis"]["method_metadata"]["class_name"] == "Cart"
    assert list(payload["analysis"]["method_metadata"]["data"]) == sorted(expected["method_metadata"]["data"])
    assert payload["import_names"] == []
    assert payload["dependencies"] == {}
    assert list(payload["user_config"]) == ["import_context"]
    assert payload["user_config"]["import_context"]["project_root"] == os.path.realpath(project)
    assert payload["project_directory"] is not None
    machine = quorvel_utils.get_machine_info()
    assert sorted(payload["machine_info"]) == sorted(machine)
    assert payload["machine_info"]["machine_name"] == machine["machine_name"]
    enhanced = payload["enhanced_imports"]
    assert enhanced["file_package_path"] == "shop"
    # A method is imported through its class.
    assert "from shop.cart import Cart" in enhanced["method_required_imports"]
    exact = payload["import_instructions"]["exact_imports"]
    assert exact[:2] == ["from shop import Cart", "import shop"]
    assert "from shop.cart import Cart" in exact
    assert payload["module_analysis"]["import_dependencies"]["total_imports"] == 2


@pytest.mark.parametrize("source, method, found", [
    ("def f():\n    return 1\n", "missing", False),
    ("def f(:\n", "f", False),
    ("def f():\n    return 1\n", "f", True),
])
def test_missing_targets_and_broken_files_still_submit(service, project, source, method, found):
    path = os.path.join(project, "shop", "other.py")
    with open(path, "w", encoding="utf-8") as fh:
        fh.write(source)
    result, _, _, payload = submit(service, path, method)
    assert result["success"] is True
    assert payload["analysis"]["success"] is found
    assert payload["method_source"] == (source.rstrip("\n") if found else "")


def test_unreadable_file_still_submits(service, project):
    path = os.path.join(project, "shop", "absent.py")
    result, _, _, payload = submit(service, path, "f")
    assert result["success"] is True
    assert payload["analysis"] == {"error": "Method 'f' not found in file", "success": False}
    assert payload["method_source"] == ""


@pytest.mark.parametrize("config, check", [
    (None, lambda c: list(c) == ["import_context"] and c["import_context"]["is_test_file"] is False),
    ({"import_context": None}, lambda c: c == {"import_context": None}),
    ([1, 2], lambda c: c == [1, 2]),
    ({"level": 3}, lambda c: c["level"] == 3 and "import_context" in c),
])
def test_user_configuration(service, project, config, check):
    path = os.path.join(project, "shop", "cart.py")
    _, _, _, payload = submit(service, path, "dump", user_config=config)
    assert check(payload["user_config"])


@pytest.fixture
def sibling(monkeypatch):
    """A stand-in for the sibling package, its answers set per test."""
    package = types.ModuleType("quorvel_python")
    package.__path__ = []
    cli = types.ModuleType("quorvel_python.cli")
    package.cli = cli
    monkeypatch.setitem(sys.modules, "quorvel_python", package)
    monkeypatch.setitem(sys.modules, "quorvel_python.cli", cli)
    return cli


def raises():
    raise RuntimeError("no")


@pytest.mark.parametrize("databases, expected", [
    (lambda: ("postgresql",), ["postgresql"]),
    (lambda: ["redis", "mysql"], ["redis", "mysql"]),
    (lambda: "postgresql", None),
    (lambda: ["redis", 3], None),
    (lambda: 42, None),
    (raises, None),
])
def test_sibling_dependency_information(service, project, sibling, databases, expected):
    sibling.get_dependency_content = lambda: "flask==3.0"
    sibling.detect_databases = databases
    sibling.detect_framework = lambda: 7
    path = os.path.join(project, "shop", "cart.py")
    _, _, _, payload = submit(service, path, "dump", content="requests\n", filename="requirements.txt")
    deps = payload["dependencies"]
    want = {"content": "requests\n", "filename": "requirements.txt", "full_dependency_content": "flask==3.0"}
    if expected is not None:
        want["detected_databases"] = expected
    assert deps == want


def test_dependencies_without_content_or_sibling(service, project, monkeypatch):
    # Without the content the sibling package is never imported.
    monkeypatch.setitem(sys.modules, "quorvel_python", None)
    path = os.path.join(project, "shop", "cart.py")
    _, _, _, payload = submit(service, path, "dump", filename="requirements.txt")
    assert payload["dependencies"] == {}
    _, _, _, payload = submit(service, path, "dump", content="x")
    assert payload["dependencies"] == {"content": "x"}


def test_interrupt_from_the_sibling_propagates(service, project, sibling):
    def interrupt():
        raise KeyboardInterrupt
    sibling.get_dependency_content = interrupt
    path = os.path.join(project, "shop", "cart.py")
    Recorder.bodies.clear()
    with pytest.raises(KeyboardInterrupt):
        quorvel_utils.send_async_job_request(service, "", None, path, "dump", None, "x", None, None)
    assert Recorder.bodies == []


@pytest.mark.parametrize("enabled", [True, False])
def test_no_collection_while_the_job_holds_its_tree(service, project, enabled):
    # The tree and the analysis hold no cycles: a collection while the job
    # holds them would only traverse them. The collector's state is restored.
    import gc
    path = os.path.join(project, "shop", "big.py")
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("".join(f"def f{i}(a, b):\n    return [a + b for _ in range(3)]\n" for i in range(400)))
    starts = []

    def count(phase, info):
        if phase == "start":
            starts.append(info["generation"])

    was = gc.isenabled()
    gc.collect()
    gc.enable() if enabled else gc.disable()
    gc.callbacks.append(count)
    try:
        result, _, _, payload = submit(service, path, "f7")
        state = gc.isenabled()
    finally:
        gc.callbacks.remove(count)
        gc.enable() if was else gc.disable()
    assert result["success"] is True and payload["analysis"]["success"] is True
    assert starts == []
    assert state is enabled


def test_payloads_of_a_relative_path_agree_while_another_thread_changes_directory(service, monkeypatch):
    # Two projects that differ only in what a relative path finds: A has the
    # helper the file imports and returns "A", B neither. A job describes one
    # of them throughout, whichever directory it began in, even while the
    # directory changes under its scan.
    tree = Tree()
    try:
        for side in "AB":
            tree.add(f"{side}/pyproject.toml")
            tree.write(f"{side}/pkg/mod.py", f"import pkg.helper\n\n\ndef f():\n    return {side!r}\n")
        tree.write("A/pkg/helper.py", "")
        roots = {tree / side: side for side in "AB"}
        monkeypatch.chdir(tree / "A")
        stop = threading.Event()

        def switch():
            while not stop.is_set():
                for root in roots:
                    os.chdir(root)
                    time.sleep(0.002)

        switcher = threading.Thread(target=switch)
        switcher.start()
        try:
            payloads = [submit(service, "pkg/mod.py", "f")[3] for _ in range(100)]
        finally:
            stop.set()
            switcher.join(10)
        seen = set()
        for payload in payloads:
            side = roots[payload["project_directory"]["root_path"]]
            seen.add(side)
            has_helper = side == "A"
            assert payload["file_path"] == "pkg/mod.py"
            assert payload["user_config"]["import_context"]["project_root"] == tree / side
            assert payload["method_source"].endswith(f"return {side!r}")
            assert payload["analysis"]["success"] is True
            assert ("helper.py" in payload["project_directory"]["structure"]["pkg"]) is has_helper
            helper = payload["enhanced_imports"]["file_imports"]["pkg.helper"]
            assert helper["is_local"] is has_helper
            assert helper["resolved_path"] == ("pkg/helper.py" if has_helper else None)
        assert seen == {"A", "B"}  # the directory did change while the jobs ran
    finally:
        tree.remove()


@pytest.mark.parametrize("relative, read", [("cart.py", False), ("../shop/cart.py", True)])
def test_relative_path_in_a_removed_working_directory(service, project, monkeypatch, relative, read):
    # The removed directory is still held: a relative path leads where open()
    # would lead, so ".." still reaches the project's file. With no text for
    # the directory no absolute path can be made, so no project root is found.
    gone = os.path.join(project, "gone")
    os.mkdir(gone)
    monkeypatch.chdir(gone)
    os.rmdir(gone)
    result, _, _, payload = submit(service, relative, "add")
    assert result["success"] is True
    assert payload["file_path"] == relative
    assert payload["project_directory"] is None
    assert payload["user_config"] == {"import_context": {"is_test_file": False}}
    if read:
        assert payload["analysis"]["success"] is True
        assert payload["method_source"].lstrip().startswith("def add(self")
        assert sorted(payload["enhanced_imports"]["file_imports"]) == ["decimal.Decimal", "json"]
    else:
        assert payload["analysis"] == {"error": "Method 'add' not found in file", "success": False}
        assert payload["method_source"] == ""
        assert payload["enhanced_imports"]["file_imports"] == {}
