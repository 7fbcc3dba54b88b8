"""The working directory a job uses: the directory itself, held open from the
job's start, so that the file read and the project scanned are what open()
would have found then, whatever is renamed meanwhile, however long its name,
whichever of its parents may not be searched; and the descriptors that
holding it takes, closed on every way out and never inherited.

Each case of the first table runs in a child interpreter, which enters its
working directory itself and sends its job to the recording service here."""
import inspect
import json
import os
import shutil
import signal
import subprocess
import sys

import pytest

import quorvel_utils
from ctx_support import Tree, requires_hooks, tree  # noqa: F401
from job_listener import Recorder, received, service, submit  # noqa: F401

FIXTURE = os.path.join(os.path.dirname(__file__), "fixtures", "job_project")
NO_PROXY = {k: v for k, v in os.environ.items() if "proxy" not in k.lower() and k != "REQUEST_METHOD"}

CHILD = r"""
import json, os, shutil, sys
import quorvel_utils
url, setup = sys.argv[1], sys.argv[2]
config = None
exec(setup)  # enters the working directory; may set config
cwd = os.getcwd()
try:
    open(os.path.join(cwd, "shop", "cart.py")).close()
    by_name = True
except OSError:
    by_name = False
direct = quorvel_utils.analyze_python_file("shop/cart.py")["success"]
result = quorvel_utils.send_async_job_request(url, "", None, "shop/cart.py", "add", config, None, None, None)
print(json.dumps({"cwd": cwd, "by_name": by_name, "direct": direct, "result": result}))
"""

SWAP = """
os.chdir({a!r})
class Swap:
    # Runs after the read, before the scan: A and B trade names.
    def __repr__(self):
        os.rename({a!r}, {a!r} + "-was")
        os.rename({b!r}, {a!r})
        os.rename({a!r} + "-was", {b!r})
        return "swapped"
config = {{"swap": Swap()}}
"""

LONG = """
for _ in range(22):
    os.mkdir("d" * 200)
    os.chdir("d" * 200)
shutil.copytree({fixture!r}, "project")
os.chdir("project")
"""

UNSEARCHABLE = """
os.chdir({project!r})
os.chmod({outer!r}, 0o600)
"""


def without_permission_override(closed):
    """The command prefix that runs a child without root's permission
    override (none for another user), or None when it cannot be had: the
    child must fail to list `closed`, a directory of mode 000."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None
    prefix = [setpriv, "--inh-caps=-all", "--bounding-set=-all"]
    os.chmod(closed, 0)
    try:
        probe = subprocess.run(prefix + [sys.executable, "-c", "import os, sys; os.listdir(sys.argv[1])", closed],
                               capture_output=True)
    finally:
        os.chmod(closed, 0o700)
    return prefix if probe.returncode != 0 else None


def renamed(tree):
    for side in "AB":
        shutil.copytree(FIXTURE, tree / side)
        tree.add(f"{side}/shop/only_{side}.py")
    tree.write("B/shop/cart.py", "class Cart:\n    def add(self):\n        return 'B'\n")
    return SWAP.format(a=tree / "A", b=tree / "B"), [], True, None


def too_long(tree):
    os.chdir(tree.base)  # the child starts here
    return LONG.format(fixture=FIXTURE), [], False, None


def unsearchable_ancestor(tree, root_above=False):
    shutil.copytree(FIXTURE, tree / "outer/project")
    prefix = without_permission_override(tree / "outer")
    if prefix is None:
        pytest.skip("no way to drop the permission override (setpriv)")
    root = None
    if root_above:
        # The project's marker is above the closed directory, and the search
        # reaches it past that directory.
        os.remove(tree / "outer/project/setup.py")
        tree.add("pyproject.toml", "main.py")
        root = tree.base
    return UNSEARCHABLE.format(project=tree / "outer/project", outer=tree / "outer"), prefix, False, root


# Each case makes the working directory, and says whether the file can be
# opened by the directory's name as the job begins and where the project's
# root is (None: the working directory).
CASES = {"renamed during the job": renamed, "longer than PATH_MAX": too_long,
         "ancestor not searchable": unsearchable_ancestor,
         "ancestor not searchable, root above it": lambda tree: unsearchable_ancestor(tree, root_above=True)}


@pytest.mark.parametrize("case", CASES)
def test_a_job_reads_and_scans_the_directory_it_began_in(service, monkeypatch, case):
    tree = Tree()
    monkeypatch.chdir(os.getcwd())  # restored after too_long's chdir
    try:
        setup, prefix, by_name, root = CASES[case](tree)
        Recorder.bodies.clear()
        child = subprocess.run(prefix + [sys.executable, "-c", CHILD, service, setup], capture_output=True,
                               text=True, env=NO_PROXY, timeout=120, cwd=tree.base)
        assert child.returncode == 0, child.stderr[-2000:]
        report = json.loads(child.stdout)
        assert report["result"]["success"] is True
        # The case is real: the name alone does not lead to the file (or, for
        # the rename, it led elsewhere by the end), while open() reaches it.
        assert report["by_name"] is by_name and report["direct"] is True
        if case == "renamed during the job":
            assert os.path.exists(tree / "A/shop/only_B.py")
        _, _, payload = received(report["result"])
        assert payload["file_path"] == "shop/cart.py"
        assert payload["analysis"]["success"] is True
        assert payload["method_source"].lstrip().startswith("def add(self, name: str, price: Decimal)")
        # The project's name as the job began; its tree, the held directory's.
        project = payload["project_directory"]
        root = root or report["cwd"]
        assert project["root_path"] == root
        assert payload["user_config"]["import_context"]["project_root"] == root
        if root != report["cwd"]:
            assert "outer" in project["structure"] and "main.py" in project["structure"]
            return
        listed = project["structure"]["shop"]
        assert "cart.py" in listed
        assert "only_B.py" not in listed
        assert ("only_A.py" in listed) is (case == "renamed during the job")
        decimal = payload["enhanced_imports"]["file_imports"]["decimal.Decimal"]
        assert decimal["is_local"] is False
    finally:
        if os.path.isdir(tree / "outer"):
            os.chmod(tree / "outer", 0o700)
        tree.remove()


# ---------------------------------------------------------------------------
# The descriptors a job holds

def directory_descriptors():
    """The process's descriptors that hold a directory, by number."""
    held = {}
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("/") and os.path.isdir(target):
            held[fd] = target
    return held


class Deadline(Exception):
    pass


class RaisesInRepr:
    def __init__(self, error):
        self.error = error

    def __repr__(self):
        raise self.error


class AlarmInRepr:
    """Sets an alarm as the job goes on to its scan, which it then ends."""

    def __repr__(self):
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        return "alarm"


# Each job: its file path (relative to the project, or absolute), its
# user_config, and the exception it ends with (None: it is sent). The last
# one's scan is to be interrupted.
JOBS = {
    "relative": ("shop/cart.py", None, None),
    "absolute": ("{project}/shop/cart.py", None, None),
    "absolute above the project": ("{project}/../project/shop/cart.py", None, None),
    "missing file": ("shop/absent.py", None, None),
    "a directory": ("shop", None, None),
    "a host error before the scan": ("shop/cart.py", {"x": RaisesInRepr(KeyboardInterrupt())}, KeyboardInterrupt),
    "interrupted scan": ("shop/cart.py", {"x": AlarmInRepr()}, Deadline),
}


def test_jobs_leave_no_descriptor_open(service, monkeypatch):
    tree = Tree()
    project = tree / "project"
    shutil.copytree(FIXTURE, project)
    monkeypatch.chdir(project)

    def on_alarm(signum, frame):
        raise Deadline()

    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        before = directory_descriptors()
        for name, (path, config, raised) in JOBS.items():
            path = path.format(project=project)
            if raised is Deadline:
                # The scan follows links: with the project's root linked into
                # itself 15 times it takes seconds, well past the alarm.
                for i in range(15):
                    tree.link(f"project/l{i}", ".")
            if raised is None:
                result, _, _, payload = submit(service, path, "add", config)
                assert result["success"] is True, name
            else:
                with pytest.raises(raised):
                    quorvel_utils.send_async_job_request(service, "", None, path, "add", config, None, None,
                                                         None)
            assert directory_descriptors() == before, name
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        tree.remove()


class SpawnInRepr:
    """Lists, while the job holds its directory, the directory descriptors of
    this process and of a child that inherits all it may."""

    def __repr__(self):
        self.own = directory_descriptors()
        code = f"import json, os\n{inspect.getsource(directory_descriptors)}\nprint(json.dumps(directory_descriptors()))"
        child = subprocess.run([sys.executable, "-c", code], close_fds=False, capture_output=True, text=True,
                               timeout=60)
        self.child = json.loads(child.stdout) if child.returncode == 0 else child.stderr
        return "spawned"


# The job's working directory (in the project), its file path and the
# directories it holds as its user_config is converted: an absolute path
# above the working directory is read through the ancestor it names.
HELD = {
    "relative": ("", "shop/cart.py", [""]),
    "through an ancestor": ("shop", "{project}/setup.py", ["", "shop"]),
}


@pytest.mark.parametrize("case", HELD)
def test_held_directories_are_not_inherited_by_a_child(service, monkeypatch, case):
    cwd, path, held = HELD[case]
    tree = Tree()
    try:
        project = tree / "project"
        shutil.copytree(FIXTURE, project)
        monkeypatch.chdir(os.path.join(project, cwd))
        spawn = SpawnInRepr()
        submit(service, path.format(project=project), "add", {"spawn": spawn})
        for directory in held:
            assert os.path.join(project, directory).rstrip("/") in spawn.own.values()
        assert isinstance(spawn.child, dict), spawn.child
        assert not any(target.startswith(tree.base) for target in spawn.child.values())
    finally:
        tree.remove()


NO_DESCRIPTOR_FREE = r"""
import json, os, resource, sys
import quorvel_utils
import _quorvel_testhooks_ctx as hooks
url = sys.argv[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
held = []
try:
    while True:
        held.append(os.open("/dev/null", os.O_RDONLY))
except OSError:
    pass
read = hooks.read_in_working_directory("shop/cart.py")
# One descriptor free: the working directory is held, but no listing nor
# ancestor can be opened; they name nothing, and none is left open.
os.close(held.pop())
roots = [hooks.find_project_root(path) for path in ("shop/cart.py", os.path.abspath("shop/cart.py"))]
held.append(os.open("/dev/null", os.O_RDONLY))
try:
    os.open("/dev/null", os.O_RDONLY)
    still_full = False
except OSError:
    still_full = True

class Free:
    # The job is under way: the request it sends needs a few descriptors.
    def __repr__(self):
        for fd in held[:16]:
            os.close(fd)
        return "free"

result = quorvel_utils.send_async_job_request(url, "", None, "shop/cart.py", "add", {"free": Free()},
                                              None, None, None)
print(json.dumps({"read": read.decode(), "roots": roots, "still_full": still_full, "result": result}))
"""


@requires_hooks
def test_a_job_with_no_descriptor_free_reports_a_failed_read(service, tree):
    shutil.copytree(FIXTURE, tree / "project")
    Recorder.bodies.clear()
    child = subprocess.run([sys.executable, "-c", NO_DESCRIPTOR_FREE, service], capture_output=True, text=True,
                           env=NO_PROXY, timeout=120, cwd=tree / "project")
    assert child.returncode == 0, child.stderr[-2000:]
    report = json.loads(child.stdout)
    assert report["read"] == "Too many open files (os error 24)"
    assert report["roots"] == [None, None] and report["still_full"] is True
    assert report["result"]["success"] is True
    _, _, payload = received(report["result"])
    assert payload["method_source"] == ""
    assert payload["analysis"] == {"error": "Method 'add' not found in file", "success": False}
    assert payload["project_directory"] is None
    assert payload["enhanced_imports"]["file_imports"] == {}


DEEP_WORKING_DIRECTORY = r"""
import os, resource, sys
import quorvel_utils
url, limit = sys.argv[1], int(sys.argv[2])
for _ in range(300):
    os.makedirs("a", exist_ok=True)
    os.chdir("a")
with open("m.py", "w") as f:
    f.write("import os\n\n\ndef f():\n    return os.sep\n")
if limit:
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
result = quorvel_utils.send_async_job_request(url, "", None, os.path.abspath("m.py"), "f", None, None, None, None)
assert result["success"], result
"""


def test_a_deep_working_directory_holds_few_descriptors(service, tree):
    # The import resolution climbs from the file to "/" looking for a root
    # marker, here 300 levels up: the ancestors it asks about are not all
    # held, so a low limit on open files changes nothing in the payload.
    tree.add("setup.py")
    payloads = []
    for limit in (0, 48):
        Recorder.bodies.clear()
        child = subprocess.run([sys.executable, "-c", DEEP_WORKING_DIRECTORY, service, str(limit)],
                               capture_output=True, text=True, env=NO_PROXY, timeout=120, cwd=tree.base)
        assert child.returncode == 0, child.stderr[-2000:]
        payloads.append(received()[2])
    assert payloads[0]["enhanced_imports"]["project_root"] == tree.base
    assert payloads[1] == payloads[0]
