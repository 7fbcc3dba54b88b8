"""The host's own parse runs with its recursion count as at a program's top
level, so that the text alone decides what parses: whoever calls, however
deep, on whatever thread. Each case runs in a child process of its own: a
fault here aborts or crashes the process, and the bound is measured against
a fresh program."""
import json
import pathlib
import subprocess
import sys

import pytest

import sanitizer


def run_child(script, *args, timeout=300):
    """What the child printed as JSON on its last line, once it exited
    cleanly. It runs in this folder, so that it imports the tests' helpers."""
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                         timeout=timeout, cwd=pathlib.Path(__file__).parent)
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    return json.loads(out.stdout.splitlines()[-1])


# The longest chain a fresh program's top-level ast.parse accepts, found at
# the top level of the child's own main module (a function frame between
# would count on 3.11).
TOP_LEVEL_BOUND = """
import ast, json
lo, hi = 100, 40000
while lo + 1 < hi:
    mid = (lo + hi) // 2
    try:
        ast.parse("+".join(["1"] * mid))
        lo = mid
    except (RecursionError, MemoryError, SyntaxError):
        hi = mid
print(json.dumps(lo))
"""

# Whether the module parses a chain of `bound` and refuses one of `bound + 1`,
# called from the top level, near the recursion limit, deep in a recursion
# and on threads with stacks of many sizes.
VERDICTS = """
import json, sys, threading
import quorvel_utils as q
from recursion_depth import frames_left
bound = int(sys.argv[1])

def verdicts():
    return [q.analyze_python_code("+".join(["1"] * n), None)["success"] for n in (bound, bound + 1)]

def at_margin(margin):
    def dive(levels):
        return dive(levels - 1) if levels > 0 else verdicts()
    return dive(frames_left() - margin)

def on_thread(kib):
    out = []
    threading.stack_size(kib * 1024)
    thread = threading.Thread(target=lambda: out.append(verdicts()))
    thread.start()
    thread.join()
    threading.stack_size(0)
    return out[0]

seen = {"top level": verdicts()}
for margin in (5, 50, 500):
    seen[f"{margin} frames from the limit"] = at_margin(margin)
for kib in (32, 64, 256, 512, 1024, 3072, 4300, 4608, 5120, 6144, 8192):
    seen[f"{kib} KiB thread"] = on_thread(kib)
print(json.dumps(seen))
"""


def test_the_longest_chain_is_what_a_fresh_programs_ast_parse_accepts():
    bound = run_child(TOP_LEVEL_BOUND)
    seen = run_child(VERDICTS, bound)
    assert seen == {where: [True, False] for where in seen}, bound


# Code that runs during the parse sees the raised count; on 3.11 that is
# also the count the recursion limit moves. A limit set below the caller's
# real depth is refused as the host refuses it, and the caller goes on.
LIMIT_SET_DURING_THE_PARSE = """
import json, sys, threading
import quorvel_utils as q
from recursion_depth import frames_left
new_limit, depth, where = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def hook(event, args):
    if event != "compile":
        return
    if where == "thread":  # the host checks only that thread's own depth
        setter = threading.Thread(target=sys.setrecursionlimit, args=(new_limit,))
        setter.start()
        setter.join()
    else:
        sys.setrecursionlimit(new_limit)
sys.addaudithook(hook)

def dive(n):
    if n:
        return dive(n - 1)
    try:
        outcome = q.analyze_python_code("x = 1\\n", None)["success"]
    except RecursionError as exc:
        outcome = str(exc)
    (lambda: None)()  # the next Python call, where a caller past its limit would abort
    return outcome

if where == "small stack":  # the parse runs on a helper thread, whose depth starts anew
    out = []
    threading.stack_size(256 * 1024)
    caller = threading.Thread(target=lambda: out.append([dive(depth), frames_left()]))
    caller.start()
    caller.join()
    outcome, left = out[0]
else:
    outcome, left = dive(depth), frames_left()
print(json.dumps([outcome, sys.getrecursionlimit(), left > 0.9 * sys.getrecursionlimit()]))
"""


@pytest.mark.parametrize("new_limit, depth, refused, where", [
    (100, 900, True, "hook"),
    (950, 900, False, "hook"),
    (960, 20, False, "hook"),
    (5000, 900, False, "hook"),
    (100, 900, True, "small stack"),
    # Another thread's limit lands on this thread's count too; from 3.12 that
    # count is not the one the parse raises.
    pytest.param(100, 900, True, "thread", marks=pytest.mark.skipif(
        sys.version_info >= (3, 12), reason="the parse raises the count of calls through C only")),
])
def test_a_limit_set_during_the_parse(new_limit, depth, refused, where):
    outcome, limit, recurses = run_child(LIMIT_SET_DURING_THE_PARSE, new_limit, depth, where)
    if refused:
        assert outcome.startswith(f"cannot set the recursion limit to {new_limit} at the recursion depth ")
        assert outcome.endswith(": the limit is too low")
        assert limit == 1000
    else:
        assert (outcome, limit) == (True, new_limit)
    assert recurses  # the count is where the limit says, not past it or short of it


# Freeing the host's tree recurses as deep as the text nests, on the native
# stack; on the smallest thread stack the host allows, that is done where a
# stack has room for it. A deep expression that the analysis walks is too
# deep for such a stack (RecursionError); one it does not walk is analysed.
SMALL_STACK = """
import json, sys, threading
import quorvel_utils as q
path = sys.argv[1]
chain = "+".join(["1"] * 2900)
texts = {"statement": chain, "constant": "x = " + chain}
calls = {
    "analyze_python_code": lambda text: q.analyze_python_code(text, None)["success"],
    "analyze_python_file": lambda text: q.analyze_python_file(path)["success"],
    "analyze_specific_method": lambda text: q.analyze_specific_method(path, "test_f")["success"],
    "get_method_names": lambda text: q.get_method_names(path),
    "count_test_methods": lambda text: q.count_test_methods(path),
}
out = {}
def run():
    for name, text in texts.items():
        with open(path, "w") as f:
            f.write(text + "\\n\\ndef test_f():\\n    pass\\n")
        for call, work in calls.items():
            try:
                out[f"{name}, {call}"] = work(text)
            except RecursionError:
                out[f"{name}, {call}"] = "RecursionError"
threading.stack_size(32 * 1024)
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(json.dumps(out))
"""


@sanitizer.cannot_run("AddressSanitizer's redzones make native frames several times larger: on a 32 KiB stack "
                      "the depth guard's own RecursionError overflows it")
def test_a_deep_tree_on_the_smallest_thread_stack(tmp_path):
    out = run_child(SMALL_STACK, tmp_path / "deep.py")
    listings = {"get_method_names": ["test_f"], "count_test_methods": 1}
    analysed = {"analyze_python_code": True, "analyze_python_file": True, "analyze_specific_method": True}
    too_deep = dict.fromkeys(analysed, "RecursionError")
    expected = {f"statement, {call}": value for call, value in {**analysed, **listings}.items()}
    expected.update({f"constant, {call}": value for call, value in {**too_deep, **listings}.items()})
    assert out == expected
