"""Threads inside the module when the interpreter ends, and a thread whose
stack is too small for the parser when no helper thread can be had: the
process never crashes."""
import subprocess
import sys

import pytest

# Daemon threads are inside the module (waiting on the network, reading or
# parsing a file, analysing it) when the main thread ends; the interpreter
# then finalizes while they run, and ends any that takes its lock. The heap
# left behind takes a moment to free, so they keep going meanwhile.
EXIT_SCRIPT = r"""
import os, socket, sys, threading, time
import quorvel_utils as q
scenario, stack_kib, delay, folder = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
big, small, fifo = (os.path.join(folder, name) for name in ("big.py", "m.py", "pipe.py"))

def forever(call):
    def loop():
        while True:
            call()
    return loop

if scenario == "job":
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)  # accepts, never answers
    url = "http://127.0.0.1:%d/job" % listener.getsockname()[1]
    targets = [lambda: q.send_async_job_request(url, "", None, small, "f", {"k": 1}, None, None, None)]
elif scenario == "read":
    targets = [lambda: q.analyze_python_file(fifo), forever(lambda: q.count_test_methods(big))]
else:
    targets = [forever(lambda: q.analyze_python_file(big))] * 2

if stack_kib:
    threading.stack_size(stack_kib * 1024)
for target in targets:
    threading.Thread(target=target, daemon=True).start()
threading.stack_size(0)
time.sleep(delay)
heap = [dict(a=i, b=[i] * 5) for i in range(100000)]
sys.exit(7)
"""


@pytest.fixture(scope="module")
def exit_folder(tmp_path_factory):
    import os
    folder = tmp_path_factory.mktemp("exit")
    (folder / "m.py").write_text("def f(x):\n    return x\n")
    (folder / "big.py").write_text("".join(
        f"def f{i}(a, b):\n    if a > b:\n        return [x for x in range(a)]\n    return {{'k': a + b}}\n"
        for i in range(3000)))
    os.mkfifo(folder / "pipe.py")  # no writer: a read of it waits for good
    return folder


@pytest.mark.parametrize("stack_kib", [0, 256], ids=["default-stack", "256-KiB-stack"])
@pytest.mark.parametrize("scenario", ["job", "read", "analysis"])
def test_threads_inside_calls_at_exit_end_silently(exit_folder, scenario, stack_kib):
    # On a small stack the parse runs on a helper thread, which the end
    # meets too. The moment the end comes varies from run to run.
    for delay in (0.05, 0.2, 0.4):
        out = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, scenario, str(stack_kib), str(delay),
                              str(exit_folder)], capture_output=True, text=True, timeout=120)
        assert (out.returncode, out.stderr) == (7, ""), (delay, out.stderr[-2000:])


# A thread with a 256 KiB stack parses source nested 199 levels deep, which
# needs more stack than it has, while the address space is too tight for the
# helper thread's stack.
NO_HELPER_SCRIPT = r"""
import ast, resource, sys, threading
import quorvel_utils as q
path = sys.argv[1]
src = "x = " + "(" * 199 + "1" + ")" * 199 + "\n"
with open(path, "w") as f:
    f.write(src)
go = threading.Event()
outcomes = []

def run():
    go.wait()
    for call in (lambda: q.analyze_python_code(src, None), lambda: q.get_method_names(path),
                 lambda: q.analyze_python_file(path)):
        try:
            call()
            outcomes.append("returned")
        except (MemoryError, RecursionError) as e:
            outcomes.append(f"{type(e).__name__}: {e}")

threading.stack_size(256 * 1024)
worker = threading.Thread(target=run)
worker.start()
threading.stack_size(0)
with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (8 << 20), resource.RLIM_INFINITY))
go.set()
worker.join()
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print("\n".join(outcomes))
"""


def test_no_helper_thread_gives_a_clear_error(tmp_path):
    out = subprocess.run([sys.executable, "-c", NO_HELPER_SCRIPT, str(tmp_path / "deep.py")],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    outcomes = out.stdout.splitlines()
    assert len(outcomes) == 3, out.stdout
    for outcome in outcomes:
        assert outcome.startswith("MemoryError: this thread's stack is too small to parse on"), outcome
        assert "no helper thread with a 16 MiB stack could be started" in outcome


# Daemon threads analyse hand-built trees whose reads hand the module objects
# that run Python code when the module lets go of them, and that code gives
# the lock up: the interpreter may end the thread when it takes the lock back,
# in the middle of the module's release of the object.
RELEASE_SCRIPT = r"""
import ast, sys, threading, time, weakref
import quorvel_utils as q
release, delay = sys.argv[1], float(sys.argv[2])

class Ident(str):
    def __del__(self):
        if release == "finalizer":
            time.sleep(0.0005)  # gives the lock up

class Token:
    pass

callbacks = set()

def ident(text):
    value = Ident(text)
    if release == "weakref callback":
        value.token = Token()
        callbacks.add(weakref.ref(value.token, lambda ref: (callbacks.discard(ref), time.sleep(0.0005))))
    return value

class Failure(Exception):
    def __del__(self):
        time.sleep(0.0005)

class Name(ast.Name):
    @property
    def id(self):
        return ident(self.__dict__["id"])

class If(ast.If):
    @property
    def test(self):
        raise Failure("a read passed over")

real_parse = ast.parse

def parse(text, *args, **kwargs):
    tree = real_parse(text, *args, **kwargs)
    for node in ast.walk(tree):
        if type(node) is ast.Name:
            node.__class__ = Name
        elif type(node) is ast.If and release == "exception passed over":
            node.__class__ = If
    return tree

ast.parse = parse
SRC = "".join(f"def f{i}(a, b):\n    c = a + b * a - b\n    if c:\n        return g(c, a, b)\n" for i in range(300))

def loop():
    while True:
        q.analyze_python_code(SRC, None)

for _ in range(2):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(delay)
sys.exit(7)
"""


@pytest.mark.parametrize("release", ["finalizer", "weakref callback", "exception passed over"])
def test_threads_releasing_objects_whose_code_gives_the_lock_up_at_exit_end_silently(release):
    for delay in (0.05, 0.2, 0.4):
        out = subprocess.run([sys.executable, "-c", RELEASE_SCRIPT, release, str(delay)],
                             capture_output=True, text=True, timeout=120)
        assert (out.returncode, out.stderr) == (7, ""), (delay, out.stderr[-2000:])
