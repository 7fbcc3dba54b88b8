"""An exception that a signal handler raises during a call (a caller's
deadline, say) ends the call unchanged: it is never taken for a parse error
or a failed read, and a job so ended sends nothing."""
import ast
import functools
import signal
import sys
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


# What a handler does to its own parameters before it raises: it names the
# signal, or drops the frame to break a reference cycle. Then nothing of
# what the host passed it is left in its frame.
REBINDS = {
    "keeps its parameters": "pass",
    "names its signal": "signum = signal.Signals(signum)",
    "deletes its frame": "del frame",
    "drops its frame": "frame = None",
}

HANDLER_SOURCE = """
def on_alarm(signum, frame):
    {rebind}
    before_raising()
    raise Deadline("deadline")

class Alarms:
    def on_alarm(self, signum, frame):
        {rebind}
        before_raising()
        raise Deadline("deadline")

    def __call__(self, signum, frame):
        {rebind}
        before_raising()
        raise Deadline("deadline")

def on_alarm_for(reason, signum, frame):
    {rebind}
    before_raising()
    raise Deadline(reason)
"""


def handler_forms(reset, rebind="keeps its parameters", error=None):
    """Every callable form of a SIGALRM handler that does `reset` and
    `rebind` and then raises Deadline("deadline"), or `error`("deadline").
    (A lambda cannot rebind.)"""
    error = error or Deadline
    disposition = RESETS[reset]

    def before_raising():
        if disposition is not None:
            signal.signal(signal.SIGALRM, disposition)

    def raise_deadline():
        raise error("deadline")

    scope = {"signal": signal, "Deadline": error, "before_raising": before_raising}
    exec(HANDLER_SOURCE.format(rebind=REBINDS[rebind]), scope)
    return {
        "function": scope["on_alarm"],
        "bound method": scope["Alarms"]().on_alarm,
        "callable object": scope["Alarms"](),
        "partial": functools.partial(scope["on_alarm_for"], "deadline"),
        "lambda": lambda signum, frame: (before_raising(), raise_deadline()),
    }


def no_parameters():
    raise Deadline("deadline")


# Handlers that the host cannot call as it calls handlers: the TypeError of
# that call is what the handler gives the call it interrupts.
UNCALLABLE = {
    "builtin handler": (sys.exit, r"^exit expected at most 1 argument, got 2$"),
    "no parameters": (no_parameters, r"no_parameters\(\) takes 0 positional arguments but 2 were given$"),
}

# Every shape of a SIGALRM handler, as (form, reset, rebind) for the
# handlers that raise Deadline, or the name of one in UNCALLABLE.
SHAPES = {f"{reset}, {rebind}": ("function", reset, rebind) for reset in RESETS for rebind in REBINDS}
SHAPES.update({name: name for name in UNCALLABLE})


def raises_from(shape):
    """What a call interrupted by a handler of that shape raises."""
    if shape in UNCALLABLE:
        return pytest.raises(TypeError, match=UNCALLABLE[shape][1])
    return pytest.raises(Deadline, match="^deadline$")


FORMS = list(handler_forms("stays installed"))


@pytest.fixture
def handler():
    """handler(form, reset, rebind) installs that SIGALRM handler (or
    handler(name) one of UNCALLABLE) and gives a function that sets the
    alarm; the previous handler comes back after."""
    previous = signal.getsignal(signal.SIGALRM)

    def install(form="function", reset="stays installed", rebind="keeps its parameters", error=None):
        chosen = UNCALLABLE[form][0] if form in UNCALLABLE else handler_forms(reset, rebind, error)[form]
        signal.signal(signal.SIGALRM, chosen)
        return lambda seconds: signal.setitimer(signal.ITIMER_REAL, seconds)

    def install_shape(shape):
        return install(shape) if shape in UNCALLABLE else install(*SHAPES[shape])

    install.shape = install_shape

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


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("call", CALLS)
def test_whatever_a_handler_did_its_exception_ends_the_hosts_parse(handler, big_file, call, shape):
    # The host's parser raises nothing but SyntaxError, ValueError,
    # MemoryError and RecursionError about a text, from its own frame: what
    # else comes out of the parse came from code that ran during it, here a
    # handler, whatever it did to its signal and its parameters, and even
    # when the host could not call it.
    text = big_file.read_text()
    handler.shape(shape)(0.01)
    with raises_from(shape):
        CALLS[call](str(big_file), text)


# Each form of handler that can rebind its parameters, with each rebinding.
REBOUND_FORMS = [(form, rebind) for form in FORMS if form != "lambda"
                 for rebind in REBINDS if rebind != "keeps its parameters"]


@pytest.mark.parametrize("form, rebind", REBOUND_FORMS)
def test_every_form_of_one_shot_handler_that_rebinds_ends_the_hosts_parse(handler, big_file, form, rebind):
    handler(form, "back to SIG_DFL", rebind)(0.01)
    with pytest.raises(Deadline, match="^deadline$"):
        q.analyze_python_code(big_file.read_text(), None)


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
@pytest.mark.parametrize("rebind", REBINDS)
@pytest.mark.parametrize("reset", RESETS)
@pytest.mark.parametrize("call", CALLS)
def test_only_the_handlers_exception_escapes_a_replaced_parse(handler, monkeypatch, tmp_path, call, reset, rebind,
                                                              from_handler):
    # The handler runs in the program's own parser. The same exception
    # raised by that parser itself, while that handler is installed, is a
    # parse error.
    handler("function", reset, rebind)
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


def fail_read(edit_parsed, src, path, field, from_handler, error=Deadline):
    """ast.parse of `src` gives a tree whose node at `path` fails each read
    of `field` with error("from the node"), having set off the handler first
    when `from_handler`."""
    def fail(self):
        if from_handler:
            alarm_now()
        raise error("from the node")

    def edit(tree):
        node = node_at(tree, path)
        node.__class__ = type(type(node).__name__, (type(node),), {field: property(fail)})

    edit_parsed(src, edit)


@pytest.mark.parametrize("from_handler", [True, False], ids=["handler", "node"])
@pytest.mark.parametrize("reset", RESETS)
@pytest.mark.parametrize("form, rebind", [(form, "keeps its parameters") for form in FORMS] + REBOUND_FORMS)
def test_handlers_of_every_callable_form_are_told_apart(handler, edit_parsed, form, rebind, reset, from_handler):
    # In a read that a rule passes over: what the handler raised ends the
    # call; the same exception raised by the node itself is passed over.
    handler(form, reset, rebind)
    src = "def f(x):\n    if x:\n        return 1\n"
    fail_read(edit_parsed, src, (0, "body", 0), "test", from_handler)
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
    fail_read(edit_parsed, src, path, field, from_handler)
    if from_handler:
        with pytest.raises(Deadline, match="^deadline$"):
            q.analyze_python_code(src, None)
    else:
        assert q.analyze_python_code(src, None)["success"] is True


class AttributeDeadline(Deadline, AttributeError):
    """A deadline that is also an AttributeError."""


@pytest.mark.parametrize("from_handler", [True, False], ids=["handler", "node"])
@pytest.mark.parametrize("reset, rebind", [("stays installed", "keeps its parameters"),
                                           ("back to SIG_DFL", "deletes its frame")])
def test_a_handlers_attribute_error_is_no_missing_attribute(handler, edit_parsed, reset, rebind, from_handler):
    # Whether an assignment's target has a name is asked as hasattr asks:
    # an AttributeError means no. Not when a handler raised it.
    handler("function", reset, rebind, error=AttributeDeadline)
    src = "x = 1\n"
    fail_read(edit_parsed, src, (0, "targets", 0), "id", from_handler, AttributeDeadline)
    if from_handler:
        with pytest.raises(AttributeDeadline, match="^deadline$"):
            q.analyze_python_code(src, None)
    else:
        result = q.analyze_python_code(src, None)
        assert result["success"] is True and result["constants"] == {}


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


@pytest.mark.parametrize("shape", SHAPES)
def test_job_ended_by_any_handler_while_parsing_sends_nothing(handler, big_file, listener, shape):
    s, url = listener
    handler.shape(shape)(0.01)
    with raises_from(shape):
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


@pytest.mark.parametrize("rebind", REBINDS)
@pytest.mark.parametrize("reset", RESETS)
def test_deadline_in_a_user_config_repr_ends_the_job(handler, tmp_path, listener, reset, rebind):
    handler("function", reset, rebind)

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
