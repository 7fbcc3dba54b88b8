"""The job's long native steps answer signals: the scan of a large project
tree and the compression of a large payload end within a second of a signal
whose handler raises (a caller's deadline on SIGALRM, Ctrl-C's
KeyboardInterrupt), with nothing sent, and other threads run throughout the
scan. Each case runs in a child interpreter, which the test signals from
outside, as a user's Ctrl-C comes."""
import os
import signal
import subprocess
import sys
import time

import pytest

from ctx_support import tree  # noqa: F401
from job_listener import assert_nothing_sent, listener  # noqa: F401

CHILD = r"""
import os, signal, sys, threading, time
import quorvel_utils as q

class Deadline(Exception):
    pass

def on_alarm(signum, frame):
    raise Deadline("deadline")

signal.signal(signal.SIGALRM, on_alarm)
# Ctrl-C raises KeyboardInterrupt even when the suite was started with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
url, path, config_bytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
config = {"blob": os.urandom(config_bytes // 2).hex()} if config_bytes else None
ticks = []

def tick():
    while True:
        ticks.append(time.monotonic())
        time.sleep(0.01)

threading.Thread(target=tick, daemon=True).start()
time.sleep(0.05)
print("calling", flush=True)
start = time.monotonic()
try:
    result = q.send_async_job_request(url, "", None, path, "f", config, None, None, None)
    print("returned", result, flush=True)
except (Deadline, KeyboardInterrupt) as e:
    end = time.monotonic()
    seen = [start] + [t for t in list(ticks) if start < t < end] + [end]
    print(type(e).__name__, end, max(b - a for a, b in zip(seen, seen[1:])), flush=True)
"""

# Without the signal, each step takes one to two seconds here: a project
# whose root links back to itself 15 times (the scans follow links, down to
# five levels), and 32 MB of hex in the user_config.
STEPS = {
    "project scan": {"links": 15, "config_bytes": 0},
    "compression": {"links": 0, "config_bytes": 32 << 20},
}
SIGNALS = {"SIGALRM": (signal.SIGALRM, "Deadline"), "SIGINT": (signal.SIGINT, "KeyboardInterrupt")}


@pytest.mark.parametrize("signal_name", SIGNALS)
@pytest.mark.parametrize("step", STEPS)
def test_long_job_steps_end_soon_after_a_signal(tree, listener, step, signal_name):
    connections, url = listener
    signum, raised = SIGNALS[signal_name]
    tree.add("pyproject.toml")
    path = tree.write("m.py", "def f():\n    return 1\n")
    for i in range(STEPS[step]["links"]):
        tree.link(f"l{i}", ".")
    no_proxy = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    child = subprocess.Popen([sys.executable, "-c", CHILD, url, path, str(STEPS[step]["config_bytes"])],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=no_proxy)
    try:
        assert child.stdout.readline() == "calling\n"
        time.sleep(0.3)  # well inside the step
        sent = time.monotonic()
        child.send_signal(signum)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    words = out.split()
    assert words[:1] == [raised], (out, err[-2000:])
    ended, longest_pause = float(words[1]), float(words[2])
    assert ended - sent < 1.0
    if step == "project scan":
        assert longest_pause < 0.3
    assert_nothing_sent(connections)
