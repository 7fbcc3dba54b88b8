"""An exception that a signal handler raises during a call (a caller's
deadline, say) ends the call unchanged: it is never taken for a parse error
or a failed read, and a job so ended sends nothing."""
import ast
import functools
import signal
import socket
import threading
import time

import pytest

import quorvel_utils as q
from failing_reads import PASSED_OVER_READS, node_at


class Deadline(Exception):
    """What the test's SIGALRM handler raises."""


def on_alarm(signum, frame):
    raise Deadline("deadline")


@pytest.fixture
def deadline():
    """Installs the handler; deadline(seconds) sets the alarm."""
    previous = signal.signal(signal.SIGALRM, on_alarm)
    yield lambda seconds: signal.setitimer(signal.ITIMER_REAL, seconds)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def alarm_now():
    signal.raise_signal(signal.SIGALRM)  # the handler runs, and raises, here
    raise AssertionError("no handler ran")


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    # Parsing it takes far longer than the deadlines below.
    path = tmp_path_factory.mktemp("deadline") / "big.py"
    path.write_text("".join(
        f"def f{i}(a, b):\n    if a > b:\n        return [x for x in range(a)]\n    return {{'k': a + b}}\n"
        for i in range(20000)))
    return path


@pytest.fixture
def listener():
    """A job service that counts the connections made to it and closes each
    at once (so that a job that is sent fails instead of waiting)."""
    connections = []
    stop = threading.Event()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        s.settimeout(0.05)

        def serve():
            while not stop.is_set():
                try:
                    conn, _ = s.accept()
                except socket.timeout:
                    continue
                connections.append(1)
                conn.close()

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        yield connections, f"http://127.0.0.1:{s.getsockname()[1]}/job"
        stop.set()
        server.join(10)


def assert_nothing_sent(connections):
    time.sleep(0.2)  # for a connection still on its way
    assert connections == []


CALLS = {
    "analyze_python_file": lambda path, text: q.analyze_python_file(path),
    "analyze_python_code": lambda path, text: q.analyze_python_code(text, path),
    "analyze_specific_method": lambda path, text: q.analyze_specific_method(path, "f1"),
    "get_method_names": lambda path, text: q.get_method_names(path),
    "count_test_methods": lambda path, text: q.count_test_methods(path),
}


@pytest.mark.parametrize("call", CALLS)
def test_deadline_while_parsing_propagates(deadline, big_file, call):
    # The host runs the handler in its parser's own Python code.
    text = big_file.read_text()
    deadline(0.01)
    with pytest.raises(Deadline):
        CALLS[call](str(big_file), text)


@pytest.mark.parametrize("from_handler", [True, False])
def test_only_the_handlers_exception_escapes_the_parse(deadline, monkeypatch, from_handler):
    # The same exception raised by the parser itself is a parse error.
    real_parse = ast.parse

    def parse(text, *args, **kwargs):
        if text != "x = 1\n":  # pytest parses too, when it reports a failure
            return real_parse(text, *args, **kwargs)
        if from_handler:
            alarm_now()
        raise Deadline("from the parser")

    monkeypatch.setattr(ast, "parse", parse)
    if from_handler:
        with pytest.raises(Deadline, match="^deadline$"):
            q.analyze_python_code("x = 1\n", None)
    else:
        result = q.analyze_python_code("x = 1\n", None)
        assert (result["error"], result["success"]) == ("Parse error: Deadline: from the parser", False)


class Alarms:
    def on_alarm(self, signum, frame):
        raise Deadline("deadline")

    def __call__(self, signum, frame):
        raise Deadline("deadline")


def on_alarm_for(reason, signum, frame):
    raise Deadline(reason)


HANDLER_FORMS = {
    "function": on_alarm,
    "bound method": Alarms().on_alarm,
    "callable object": Alarms(),
    "partial": functools.partial(on_alarm_for, "deadline"),
}


@pytest.mark.parametrize("form", HANDLER_FORMS)
def test_handlers_of_every_callable_form_are_told_apart(deadline, edit_parsed, form):
    signal.signal(signal.SIGALRM, HANDLER_FORMS[form])  # the fixture restores the previous one
    src = "def f(x):\n    if x:\n        return 1\n"

    def fail(self):
        alarm_now()

    def edit(tree):
        node = tree.body[0].body[0]
        node.__class__ = type(type(node).__name__, (type(node),), {"test": property(fail)})

    edit_parsed(src, edit)
    with pytest.raises(Deadline, match="^deadline$"):
        q.analyze_python_code(src, None)


@pytest.mark.parametrize("src, path, field", PASSED_OVER_READS)
@pytest.mark.parametrize("from_handler", [True, False])
def test_deadline_in_a_passed_over_read_propagates(deadline, edit_parsed, src, path, field, from_handler):
    # A read that fails with an ordinary error is passed over, unless a
    # signal handler raised that error.
    def fail(self):
        if from_handler:
            alarm_now()
        raise Deadline("from the node")

    def edit(tree):
        node = node_at(tree, path)
        node.__class__ = type(type(node).__name__, (type(node),), {field: property(fail)})

    edit_parsed(src, edit)
    if from_handler:
        with pytest.raises(Deadline, match="^deadline$"):
            q.analyze_python_code(src, None)
    else:
        assert q.analyze_python_code(src, None)["success"] is True


def send(url, path, user_config=None):
    return q.send_async_job_request(url, "", None, path, "f1", user_config, None, None, None)


def test_job_ended_by_a_deadline_while_parsing_sends_nothing(deadline, big_file, listener):
    s, url = listener
    deadline(0.01)
    with pytest.raises(Deadline):
        send(url, str(big_file))
    assert_nothing_sent(s)


def test_job_answers_a_pending_signal_before_sending(deadline, big_file, listener):
    # A parser that runs no Python code leaves the handler to the module's
    # own check, which comes before anything is sent. (Only for this call:
    # pytest parses with other arguments when it reports a failure.)
    s, url = listener
    real_parse = ast.parse
    ast.parse = functools.partial(compile, filename="<unknown>", mode="exec", flags=ast.PyCF_ONLY_AST)
    try:
        deadline(0.01)
        with pytest.raises(Deadline):
            send(url, str(big_file))
    finally:
        ast.parse = real_parse
    assert_nothing_sent(s)


def test_deadline_in_a_user_config_repr_ends_the_job(deadline, tmp_path, listener):
    class Config:
        def __repr__(self):
            alarm_now()

    path = tmp_path / "m.py"
    path.write_text("def f1(x):\n    return x\n")
    s, url = listener
    with pytest.raises(Deadline):
        send(url, str(path), {"options": Config()})
    assert_nothing_sent(s)
