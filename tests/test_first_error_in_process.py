"""Errors that cross the module in a process where none has crossed it
before: an audit hook that refuses what a call does, a parser replaced by
one that calls the module again without end, and the first error met close
to the recursion limit. Nothing the module needs is made then; the caller
gets the exception or a result, never a crash. Each case runs in a fresh
child process."""
import subprocess
import sys

import pytest

from sanitizer import cannot_run


def run_child(script, *args):
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                         timeout=300)
    assert (out.returncode, out.stderr) == (0, ""), out.stderr[-3000:]
    return out.stdout.strip()


# The calls of the module, on a small file; `job` posts to a closed port.
CALLS = r"""
import os, socket, sys, tempfile
import quorvel_utils as q
folder = tempfile.mkdtemp(prefix="first")
path = os.path.join(folder, "m.py")
with open(path, "w") as f:
    f.write("def test_a(x):\n    return x\n")
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
url = "http://127.0.0.1:%d/job" % probe.getsockname()[1]
probe.close()
CALLS = {
    "analyze_python_code": lambda: q.analyze_python_code("x = 1\n", None),
    "analyze_python_file": lambda: q.analyze_python_file(path),
    "analyze_specific_method": lambda: q.analyze_specific_method(path, "test_a"),
    "get_method_names": lambda: q.get_method_names(path),
    "count_test_methods": lambda: q.count_test_methods(path),
    "send_async_job_request": lambda: q.send_async_job_request(url, "", None, path, "test_a", None, None, None,
                                                               None),
    "missing file": lambda: q.analyze_python_file(os.path.join(folder, "gone.py")),
}
"""

# An audit hook that, once armed, refuses every event (or only `event`) with
# a RuntimeError; the call must end with that exception, or return when it
# meets no refused event.
AUDIT_SCRIPT = CALLS + r"""
call, event = sys.argv[1], sys.argv[2]
armed = False

def hook(name, args):
    if armed and event in ("*", name):
        raise RuntimeError("refused " + name)

sys.addaudithook(hook)
armed = True
try:
    result = CALLS[call]()
except RuntimeError as exc:
    armed = False
    print("raised", exc)
else:
    armed = False
    print("returned", result if isinstance(result, (list, int)) else result.get("success"))
"""


@pytest.mark.parametrize("call", ["analyze_python_code", "analyze_python_file", "analyze_specific_method",
                                  "get_method_names", "count_test_methods", "send_async_job_request"])
def test_an_audit_hook_that_refuses_everything_ends_the_call(call):
    # The first event a call fires is the parse's "compile": refused, it is
    # no verdict on the text, and the caller gets the hook's exception (a
    # job so ended sends nothing).
    assert run_child(AUDIT_SCRIPT, call, "*") == "raised refused compile"


# A parser of the program's own, which fails: its error is a parse error.
REPLACED_PARSER = r"""
import ast
def parse(*args, **kwargs):
    raise ValueError("no parser here")
ast.parse = parse
"""


@pytest.mark.parametrize("call, replaced, outcome", [
    ("missing file", False, "returned False"),
    ("missing file", True, "returned False"),
    ("analyze_python_code", False, "returned True"),
    ("analyze_python_code", True, "returned False"),
    ("get_method_names", False, "returned ['test_a']"),
    ("get_method_names", True, "returned []"),
])
def test_an_audit_hook_that_refuses_setattr_changes_nothing(call, replaced, outcome):
    # Nothing the module does fires object.__setattr__, whether the call
    # fails (an unreadable file, a parser that raises) or not.
    script = AUDIT_SCRIPT.replace("armed = True", (REPLACED_PARSER if replaced else "") + "armed = True")
    assert run_child(script, call, "object.__setattr__") == outcome


# Calls nested in calls, on the main thread or on a thread with a small
# stack: a replaced parser, a node's property or a user_config repr (once
# for each config: the conversion tries an object's text more than once)
# calls the module again, each level inside the one before, until the
# recursion limit ends the chain, or, when the limit is raised far beyond
# what any stack holds, the module's own bounds on the stack it takes.
REENTRANT_SCRIPT = CALLS + r"""
import ast, threading
kind, stack_kib, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
real_parse = ast.parse
src = "def f(x):\n    if x:\n        return 1\n"

if kind == "parser":
    def again(source, *args, **kwargs):
        q.analyze_python_code("x = 1\n", None)
        return real_parse(source, *args, **kwargs)

    ast.parse = again
    call = lambda: q.analyze_python_code("x = 1\n", None)["success"]
elif kind == "property":
    def test(self):
        q.analyze_python_code(src, None)
        return ast.Name(id="x", ctx=ast.Load())

    def parse(text, *args, **kwargs):
        tree = real_parse(text, *args, **kwargs)
        if text == src:
            tree.body[0].body[0].__class__ = type("If", (ast.If,), {"test": property(test)})
        return tree

    ast.parse = parse
    call = lambda: q.analyze_python_code(src, None)["success"]
else:
    class Config:
        entered = False

        def __repr__(self):
            if not self.entered:
                self.entered = True
                job()
            return "config"

    job = lambda: q.send_async_job_request(url, "", None, path, "test_a", {"c": Config()}, None, None, None)
    call = lambda: job()["success"]

outcome = []

def run():
    try:
        outcome.append("result %s" % call())
    except RecursionError:
        outcome.append("RecursionError")

sys.setrecursionlimit(limit or sys.getrecursionlimit())
if stack_kib:
    threading.stack_size(stack_kib * 1024)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
print(outcome[0])
"""


@pytest.mark.parametrize("limit", [0, 1_000_000], ids=["usual-limit", "raised-limit"])
@pytest.mark.parametrize("stack_kib", [0, pytest.param(64, marks=cannot_run("ASan's frames meet the depth guard")),
                                       256, 1024])
@pytest.mark.parametrize("kind, result", [("parser", "result True"), ("property", "result True"),
                                          ("user_config", "result False")])
def test_calls_nested_in_calls_end(kind, result, stack_kib, limit):
    # A job fails: nothing listens on its port.
    assert run_child(REENTRANT_SCRIPT, kind, stack_kib, limit) in (result, "RecursionError")


# The first error that crosses the module is met `margin` calls below the
# recursion limit: a replaced parser that the interpreter ends with
# KeyboardInterrupt.
LIMIT_SCRIPT = r"""
import ast, sys
import quorvel_utils as q
margin = int(sys.argv[1])

def interrupted(*args, **kwargs):
    raise KeyboardInterrupt

def depth_left(n=1):
    try:
        return depth_left(n + 1)
    except RecursionError:
        return n

def dive(levels):
    if levels > 0:
        return dive(levels - 1)
    try:
        q.analyze_python_code("x = 1\n", None)
    except (KeyboardInterrupt, RecursionError) as exc:
        return type(exc).__name__
    return "returned"

ast.parse = interrupted
print(dive(depth_left() - margin))
"""


@pytest.mark.parametrize("margin", [1, 2, 3, 5, 8, 13, 30])
def test_the_first_error_close_to_the_recursion_limit(margin):
    assert run_child(LIMIT_SCRIPT, margin) in ("KeyboardInterrupt", "RecursionError", "returned")
