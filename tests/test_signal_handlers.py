"""An exception that a signal handler raises during a call (a caller's
deadline, say) ends the call unchanged: it is never taken for a parse error
or a failed read, and a job so ended sends nothing."""
import ast
import functools
import signal
import time

import pytest

import quorvel_utils as q
from failing_reads import PASSED_OVER_READS, node_at
from job_listener import assert_nothing_sent, listener  # noqa: F401


class Deadline(Exception):
    """What the test's SIGALRM handler raises."""


def alarm_now():
    signal.raise_signal(signal.SIGALRM)  # the handler runs, and raises, here
    raise AssertionError("no handler ran")


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    # Parsing it takes far longer than the deadlines below (about 0.2 s here).
    path = tmp_path_factory.mktemp("deadline") / "big.py"
    path.write_text("".join(
        f"def f{i}(a, b):\n    if a > b:\n        return [x for x in range(a)]\n    return {{'k': a + b}}\n"
        for i in range(2000)))
    return path


CALLS = {
    "analyze_python_file": lambda path, text: q.analyze_python_file(path),
    "analyze_python_code": lambda path, text: q.analyze_python_code(text, path),
    "analyze_specific_method": lambda path, text: q.analyze_specific_method(path, "f1"),
    "get_method_names": lambda path, text: q.get_method_names(path),
    "count_test_methods": lambda path, text: q.count_test_methods(path),
}


# What a handler does to its own signal before it raises. A one-shot
# deadline puts the signal back first, so that it fires once; by the time
# its exception reaches the module, that handler is no longer installed.
RESETS = {
    "stays installed": None,
    "back to SIG_DFL": signal.SIG_DFL,
    "back to SIG_IGN": signal.SIG_IGN,
    "another handler": lambda signum, frame: None,
}


def handler_forms(reset):
    """Every callable form of a SIGALRM handler that does `reset` and then
    raises Deadline("deadline")."""
    disposition = RESETS[reset]

    def before_raising():
        if disposition is not None:
            signal.signal(signal.SIGALRM, disposition)

    def raise_deadline():
        raise Deadline("deadline")

    def on_alarm(signum, frame):
        before_raising()
        raise Deadline("deadline")

    class Alarms:
        def on_alarm(self, signum, frame):
            before_raising()
            raise Deadline("deadline")

        def __call__(self, signum, frame):
            before_raising()
            raise Deadline("deadline")

    def on_alarm_for(reason, signum, frame):
        before_raising()
        raise Deadline(reason)

    return {
        "function": on_alarm,
        "bound method": Alarms().on_alarm,
        "callable object": Alarms(),
        "partial": functools.partial(on_alarm_for, "deadline"),
        "lambda": lambda signum, frame: (before_raising(), raise_deadline()),
    }


FORMS = list(handler_forms("stays installed"))


@pytest.fixture
def handler():
    """handler(form, reset) installs that SIGALRM handler and gives a
    function that sets the alarm; the previous handler comes back after."""
    previous = signal.getsignal(signal.SIGALRM)

    def install(form="function", reset="stays installed"):
        signal.signal(signal.SIGALRM, handler_forms(reset)[form])
        return lambda seconds: signal.setitimer(signal.ITIMER_REAL, seconds)

    yield install
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def with_every_form(calls, form_call):
    """(call, form) pairs: each call with the plain function, and every
    other form through `form_call`; a deadline is real time spent parsing."""
    return [(call, "function") for call in calls] + [(form_call, form) for form in FORMS if form != "function"]


@pytest.mark.parametrize("reset", RESETS)
@pytest.mark.parametrize("call, form", with_every_form(CALLS, "analyze_python_code"))
def test_deadline_while_parsing_propagates(handler, big_file, call, form, reset):
    # Whatever the handler did to its own signal before it raised.
    text = big_file.read_text()
    handler(form, reset)(0.01)
    with pytest.raises(Deadline, match="^deadline$"):
        CALLS[call](str(big_file), text)


# What each call gives when the parser itself raises Deadline("from the parser").
PARSE_FAILED = {
    "analyze_python_file": lambda r: (r["error"], r["success"]),
    "analyze_python_code": lambda r: (r["error"], r["success"]),
    "analyze_specific_method": lambda r: (r["error"], r["success"]),
    "get_method_names": lambda r: r,
    "count_test_methods": lambda r: r,
}
PARSE_FAILURES = {
    "analyze_python_file": ("Parse error: Deadline: from the parser", False),
    "analyze_python_code": ("Parse error: Deadline: from the parser", False),
    "analyze_specific_method": ("Method 'f1' not found in file", False),
    "get_method_names": [],
    "count_test_methods": 0,
}


@pytest.mark.parametrize("from_handler", [True, False], ids=["handler", "parser"])
@pytest.mark.parametrize("reset", RESETS)
@pytest.mark.parametrize("call", CALLS)
def test_only_the_handlers_exception_escapes_the_parse(handler, monkeypatch, tmp_path, call, reset, from_handler):
    # The handler runs in the parser's own Python code. The same exception
    # raised by the parser itself, while that handler is installed, is a
    # parse error.
    handler("function", reset)
    path = tmp_path / "m.py"
    path.write_text("x = 1\n")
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
            CALLS[call](str(path), "x = 1\n")
    else:
        assert PARSE_FAILED[call](CALLS[call](str(path), "x = 1\n")) == PARSE_FAILURES[call]


@pytest.mark.parametrize("from_handler", [True, False], ids=["handler", "node"])
@pytest.mark.parametrize("reset", RESETS)
@pytest.mark.parametrize("form", FORMS)
def test_handlers_of_every_callable_form_are_told_apart(handler, edit_parsed, form, reset, from_handler):
    # In a read that a rule passes over: what the handler raised ends the
    # call; the same exception raised by the node itself is passed over.
    handler(form, reset)
    src = "def f(x):\n    if x:\n        return 1\n"

    def fail(self):
        if from_handler:
            alarm_now()
        raise Deadline("from the node")

    def edit(tree):
        node = tree.body[0].body[0]
        node.__class__ = type(type(node).__name__, (type(node),), {"test": property(fail)})

    edit_parsed(src, edit)
    if from_handler:
        with pytest.raises(Deadline, match="^deadline$"):
            q.analyze_python_code(src, None)
    else:
        assert q.analyze_python_code(src, None)["success"] is True


@pytest.mark.parametrize("src, path, field", PASSED_OVER_READS)
@pytest.mark.parametrize("from_handler", [True, False])
def test_deadline_in_a_passed_over_read_propagates(handler, edit_parsed, src, path, field, from_handler):
    # A read that fails with an ordinary error is passed over, unless a
    # signal handler raised that error.
    handler()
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


@pytest.mark.parametrize("reset", RESETS)
@pytest.mark.parametrize("form", ["function", "bound method", "lambda"])
def test_job_ended_by_a_deadline_while_parsing_sends_nothing(handler, big_file, listener, form, reset):
    s, url = listener
    handler(form, reset)(0.01)
    with pytest.raises(Deadline, match="^deadline$"):
        send(url, str(big_file))
    assert_nothing_sent(s)


@pytest.mark.parametrize("reset", RESETS)
def test_job_whose_parser_raises_the_same_exception_is_sent(handler, monkeypatch, tmp_path, listener, reset):
    # The twin: raised by the parser, it is no deadline; the job goes out
    # (and fails, as the listener closes the connection).
    handler("function", reset)
    path = tmp_path / "m.py"
    path.write_text("x = 1\n")
    real_parse = ast.parse

    def parse(text, *args, **kwargs):
        if text != "x = 1\n":
            return real_parse(text, *args, **kwargs)
        raise Deadline("from the parser")

    monkeypatch.setattr(ast, "parse", parse)
    s, url = listener
    assert send(url, str(path))["success"] is False
    time.sleep(0.2)
    assert s != []


@pytest.mark.parametrize("reset", RESETS)
def test_job_answers_a_pending_signal_before_sending(handler, big_file, listener, reset):
    # A parser that runs no Python code leaves the handler to the module's
    # own check, which comes before anything is sent. (Only for this call:
    # pytest parses with other arguments when it reports a failure.)
    s, url = listener
    real_parse = ast.parse
    ast.parse = functools.partial(compile, filename="<unknown>", mode="exec", flags=ast.PyCF_ONLY_AST)
    try:
        handler("function", reset)(0.01)
        with pytest.raises(Deadline, match="^deadline$"):
            send(url, str(big_file))
    finally:
        ast.parse = real_parse
    assert_nothing_sent(s)


@pytest.mark.parametrize("reset", RESETS)
def test_deadline_in_a_user_config_repr_ends_the_job(handler, tmp_path, listener, reset):
    handler("function", reset)

    alarms = [1]

    class Config:
        def __repr__(self):
            if alarms:  # once: a handler that put SIG_DFL back must not run again
                alarms.pop()
                alarm_now()
            return "config"

    path = tmp_path / "m.py"
    path.write_text("def f1(x):\n    return x\n")
    s, url = listener
    with pytest.raises(Deadline):
        send(url, str(path), {"options": Config()})
    assert_nothing_sent(s)
