"""Reading source files: other threads run (with the garbage collector on) and
Ctrl-C is answered while a read waits."""
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

# The child reads a FIFO that never delivers data while a second thread keeps
# printing; it reports how the call ended. Each line is one write, so the two
# threads never interleave within a line.
CHILD = r"""
import gc, signal, sys, threading, time
import quorvel_utils as q
# Ctrl-C raises KeyboardInterrupt even when the suite was started with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)

def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()

def tick():
    while True:
        say("tick" if gc.isenabled() else "tick, collector off")
        time.sleep(0.01)

threading.Thread(target=tick, daemon=True).start()
say("calling")
try:
    getattr(q, sys.argv[2])(sys.argv[1])
    say("returned")
except KeyboardInterrupt:
    say("interrupted")
"""


def _lines(stream, out):
    for line in stream:
        out.put(line.strip())
    out.put(None)


def _next_line(lines, wanted, deadline):
    # Bounded both ways: queue.Empty when the child falls silent, the deadline
    # when it only ever prints other lines.
    while time.monotonic() < deadline:
        line = lines.get(timeout=20)
        assert line is not None, "the child ended early"
        assert line != "tick, collector off", "the read holds the garbage collector off"
        if line == wanted:
            return
    pytest.fail(f"no {wanted!r} from the child in time")


@pytest.mark.parametrize("function", ["analyze_python_file", "count_test_methods"])
@pytest.mark.parametrize("writer", [True, False], ids=["blocked-in-read", "blocked-in-open"])
def test_waiting_read_releases_the_lock_and_answers_ctrl_c(tmp_path, function, writer):
    fifo = str(tmp_path / "pipe.py")
    os.mkfifo(fifo)
    # A writer that never writes keeps the reader waiting in read(); without
    # one, the reader waits in open().
    writer_fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK) if writer else None
    child = subprocess.Popen([sys.executable, "-c", CHILD, fifo, function], stdout=subprocess.PIPE, text=True)
    try:
        lines = queue.Queue()
        threading.Thread(target=_lines, args=(child.stdout, lines), daemon=True).start()
        deadline = time.monotonic() + 60
        _next_line(lines, "calling", deadline)
        for _ in range(30):  # the other thread keeps running while the read waits
            _next_line(lines, "tick", deadline)
        child.send_signal(signal.SIGINT)
        _next_line(lines, "interrupted", deadline)
        assert child.wait(timeout=20) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        if writer_fd is not None:
            os.close(writer_fd)
