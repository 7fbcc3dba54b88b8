"""A parse error is what the host's own parser says about the text: a
SyntaxError (IndentationError, TabError), a ValueError, the MemoryError of a text too complex to parse or the
RecursionError of one too deep to build, each with its own text. Whatever
else comes out of its parse came from code that ran during it and reaches
the caller unchanged."""
import ast
import functools
import json
import random
import signal
import subprocess
import sys
import sysconfig
import warnings
import zlib
from pathlib import Path

import pytest

import quorvel_utils as q
from recursion_depth import frames_left
from job_listener import Recorder, assert_nothing_sent, listener, service, submit  # noqa: F401

PARSER_ERRORS = (SyntaxError, ValueError, MemoryError, RecursionError)

TEXTS = {
    "syntax": "def f(:\n",
    "indentation": "if x:\nfoo()\n",
    "tabs and spaces": "if x:\n\tif y:\n        pass\n",
    "null byte": "x = '\0'",
    "nested parentheses": "x = " + "(" * 300 + ")" * 300,
    "too complex": "x = " + "-" * 100000 + "1",
    "too deep to build": "x = " + "+".join(["1"] * 200000),
    "integer too long": "x = " + "1" * 5000,
    "unknown character name": "x = '\\N{NO SUCH NAME}'",
}


def parser_error(text):
    try:
        ast.parse(text)
    except Exception as exc:
        return exc
    raise AssertionError("parsed")


@pytest.mark.parametrize("text", TEXTS.values(), ids=TEXTS)
def test_the_parsers_own_errors_are_parse_errors_with_their_texts(text):
    refused = parser_error(text)
    assert isinstance(refused, PARSER_ERRORS)
    result = q.analyze_python_code(text, None)
    assert (result["success"], result["error"]) == (False, f"Parse error: {type(refused).__qualname__}: {refused}")


def test_a_warning_made_an_error_is_a_parse_error():
    # The parser turns a warning the program made an error into a SyntaxError.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        refused = parser_error("x = '\\d'\n")
        assert q.analyze_python_code("x = '\\d'\n", None)["error"] == f"Parse error: SyntaxError: {refused}"


ESCAPE_WARNING = DeprecationWarning if sys.version_info < (3, 12) else SyntaxWarning


@pytest.mark.parametrize("error", [RuntimeError, KeyboardInterrupt, ValueError, ESCAPE_WARNING])
def test_a_warnings_failing_display(monkeypatch, tmp_path, service, listener, error):
    # Showing the parser's warning runs the program's own code; its error is
    # no verdict on the text, unless the parser makes it one: it turns the
    # warning's own category and a ValueError into a SyntaxError of its own,
    # as ast.parse reports it. A job with such a file is sent, its parse
    # error in the payload.
    def show(*args, **kwargs):
        raise error("stderr is closed")

    text = "def f1():\n    return '\\d'\n"
    path = tmp_path / "m.py"
    path.write_text(text)
    connections, url = listener
    monkeypatch.setattr(warnings, "showwarning", show)
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        try:
            ast.parse(text)
        except SyntaxError as exc:
            assert error in (ValueError, ESCAPE_WARNING)
            parse_error = f"Parse error: SyntaxError: {exc}"
            assert q.analyze_python_code(text, None)["error"] == parse_error
            result, _, _, payload = submit(service, str(path), "f1")
            assert result["success"] is True
            assert payload["analysis"]["error"] == q.analyze_specific_method(str(path), "f1")["error"]
            assert q.analyze_specific_method(str(path), "f1")["error"] in (parse_error, "Method 'f1' not found in file")
        except error:
            for call in CALLS:
                with pytest.raises(error, match="^stderr is closed$"):
                    CALLS[call](str(path), text, url)
            assert_nothing_sent(connections)


def mutations(seed, count):
    """Texts made from files of the standard library by cutting, doubling
    and replacing bytes at random, as an editor's half-written file is."""
    chooser = random.Random(seed)
    library = Path(sysconfig.get_paths()["stdlib"])
    sources = [path.read_text(encoding="utf-8") for path in sorted(library.glob("*.py"))[:60]]
    alphabet = "()[]{}:;,.=+-*/\\'\"#@\n\t \0\ud800\u00e9fdefclassifelse0123456789"
    for _ in range(count):
        text = chooser.choice(sources)
        for _ in range(chooser.randint(1, 4)):
            at = chooser.randrange(len(text) + 1)
            edit = chooser.randrange(3)
            if edit == 0:
                text = text[:at]
            elif edit == 1:
                text = text[:at] + text[at:at + 40] + text[at:]
            else:
                text = text[:at] + chooser.choice(alphabet) + text[at + 1:]
        yield text


def test_the_parser_says_nothing_else_about_broken_texts():
    # The set of exceptions above is all that this version's parser raises
    # about a text.
    seen = set()
    for text in mutations(seed=7, count=400):
        try:
            ast.parse(text)
        except Exception as exc:
            assert isinstance(exc, PARSER_ERRORS), (type(exc), exc)
            seen.add(type(exc))
    assert SyntaxError in seen or IndentationError in seen


# An audit hook refuses the compile, with an exception of any type: the
# caller gets it, a ValueError too, as the hook raised it.
AUDIT_SCRIPT = r"""
import ast, sys
import quorvel_utils as q
kind = {"ValueError": ValueError, "PermissionError": PermissionError}[sys.argv[1]]
def hook(event, args):
    if event == "compile":
        raise kind("compiling is not allowed here")
sys.addaudithook(hook)
try:
    print(q.analyze_python_code("x = 1\n", None))
except kind as exc:
    print(type(exc).__name__, exc)
"""


@pytest.mark.parametrize("kind", ["ValueError", "PermissionError"])
def test_an_audit_hook_that_refuses_the_compile_is_no_parse_error(kind):
    out = subprocess.run([sys.executable, "-c", AUDIT_SCRIPT, kind], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stderr, out.stdout) == (0, "", f"{kind} compiling is not allowed here\n")


# Signal handlers whose exception adds no frame of its own. The host's parser
# runs no Python code, so a signal that comes during its parse is answered
# when the parse ends: the handler's exception then ends the call, as plain
# ast.parse would raise it.

class Deadline(Exception):
    """What the test's Python SIGALRM handler raises."""


def one_shot_deadline(signum, frame):
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    raise Deadline("deadline")


FRAMELESS_HANDLERS = {
    "builtin": "{:q}".format,
    "partial of a builtin": functools.partial(compile, "x", "<handler>", "exec"),
    "builtin the host cannot call": sys.exit,
}


def handler_error(handler):
    """What `handler` raises when the host calls it."""
    try:
        handler(int(signal.SIGALRM), sys._getframe())
    except BaseException as exc:  # sys.exit's TypeError, compile's ValueError
        return exc
    raise AssertionError("the handler raised nothing")


@pytest.fixture
def alarm():
    """alarm(handler, seconds) installs `handler` for SIGALRM and sets the
    timer; the previous handler comes back after."""
    previous = signal.getsignal(signal.SIGALRM)

    def install(handler, seconds=0.01):
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, seconds)

    yield install
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def send(url, path):
    return q.send_async_job_request(url, "", None, path, "f1", None, None, None, None)


CALLS = {
    "analyze_python_file": lambda path, text, url: q.analyze_python_file(path),
    "analyze_python_code": lambda path, text, url: q.analyze_python_code(text, path),
    "analyze_specific_method": lambda path, text, url: q.analyze_specific_method(path, "f1"),
    "get_method_names": lambda path, text, url: q.get_method_names(path),
    "count_test_methods": lambda path, text, url: q.count_test_methods(path),
    "send_async_job_request": lambda path, text, url: send(url, path),
}


@pytest.mark.parametrize("name", FRAMELESS_HANDLERS)
@pytest.mark.parametrize("call", CALLS)
def test_a_frameless_handlers_exception_ends_the_hosts_parse(alarm, big_file, listener, call, name):
    handler = FRAMELESS_HANDLERS[name]
    expected = handler_error(handler)
    connections, url = listener
    alarm(handler)
    with pytest.raises(type(expected)) as raised:
        CALLS[call](str(big_file), big_file.read_text(), url)
    assert str(raised.value) == str(expected)
    assert_nothing_sent(connections)


@pytest.mark.parametrize("warned", [True, False], ids=["warning on the last line", "no warning"])
def test_the_hosts_parser_runs_no_handler_before_its_parse_ends(alarm, monkeypatch, warned):
    # The deadline comes early in a long parse. The first Python code to run
    # after it is the display of the last line's warning, or, without one,
    # the caller's own frame once the parse is done: no handler ran inside.
    seen = []

    def on_alarm(signum, frame):
        seen.append(frame.f_code.co_filename)
        one_shot_deadline(signum, frame)

    monkeypatch.setattr(warnings, "showwarning", lambda *args, **kwargs: None)
    text = "x = 1\n" * 100000 + ("y = '\\d'\n" if warned else "")
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        alarm(on_alarm, 0.05)
        with pytest.raises(Deadline, match="^deadline$"):
            q.analyze_python_code(text, None)
    assert seen == [warnings.__file__ if warned else __file__]


# A caller close to the recursion limit: the text alone decides the parse.

def with_frames_left(margin, work):
    """work(), called `margin` frames above where calls stop: what it
    returned, or the exception it raised."""
    def dive(levels):
        if levels > 0:
            return dive(levels - 1)
        try:
            return work()
        except BaseException as exc:  # RecursionError or the handler's, looked at by the caller
            return exc
    return dive(frames_left() - margin)


MARGINS = [1, 2, 3, 4, 5, 8, 20]

def sent_analysis(result):
    """A job's result and the analysis that the payload it sent carries."""
    if isinstance(result, BaseException):
        return result
    body = json.loads(zlib.decompress(Recorder.bodies.pop()[1]))
    return result, body["analysis"]


@pytest.mark.parametrize("text, parses", [("def f1(a):\n    return a + 1\n", True),
                                          (TEXTS["too deep to build"], False)], ids=["valid", "too deep"])
@pytest.mark.parametrize("call", CALLS)
def test_a_deep_caller_gets_the_texts_own_verdict(tmp_path, service, call, text, parses):
    path = tmp_path / "m.py"
    path.write_text(text)
    assert q.analyze_python_code(text, None)["success"] is parses
    run = functools.partial(CALLS[call], str(path), text, service)
    observe = sent_analysis if call == "send_async_job_request" else lambda outcome: outcome
    expected = observe(run())
    outcomes = {margin: observe(with_frames_left(margin, run)) for margin in MARGINS}
    for margin, outcome in outcomes.items():
        # Too few frames to call the module at all raises, as plain ast.parse does.
        assert outcome == expected or (margin <= 2 and isinstance(outcome, RecursionError)), (margin, outcome)
    assert all(outcomes[margin] == expected for margin in MARGINS if margin >= 5)


@pytest.mark.parametrize("call", CALLS)
def test_a_deep_callers_deadline_is_never_a_parse_error(alarm, big_file, listener, call):
    # The handler may have too few frames left to be entered: then its
    # RecursionError ends the call instead of the deadline. (From 3 frames
    # up every call gets as far as the parse, so the deadline comes during
    # it, not after a call that ended at once.)
    connections, url = listener
    path, text = str(big_file), big_file.read_text()
    outcomes = {}
    for margin in [3, 4, 5, 6, 12, 20]:
        alarm(one_shot_deadline)
        outcomes[margin] = with_frames_left(margin, lambda: CALLS[call](path, text, url))
    assert all(isinstance(outcome, (Deadline, RecursionError)) for outcome in outcomes.values()), outcomes
    assert isinstance(outcomes[20], Deadline)
    assert_nothing_sent(connections)


# What the host's ast.parse reads, changed by the program: the module then
# calls ast.parse itself, as the program's own parser, and the program's
# changes take effect.

def swap_code(monkeypatch):
    # As instrumentation does: an equal code object of its own.
    monkeypatch.setattr(ast.parse, "__code__", ast.parse.__code__.replace())


def rename_file(monkeypatch):
    monkeypatch.setattr(ast.parse, "__defaults__", ("<renamed>",) + ast.parse.__defaults__[1:])


def wrap_compile(monkeypatch):
    import builtins
    real = builtins.compile
    monkeypatch.setattr(builtins, "compile", lambda *args, **kwargs: real(*args, **kwargs))


def unchanged(monkeypatch):
    pass


@pytest.mark.parametrize("change, broken_text_error", [
    (unchanged, "Parse error: SyntaxError: invalid syntax (<unknown>, line 1)"),
    (swap_code, "Parse error: SyntaxError: invalid syntax (<unknown>, line 1)"),
    (rename_file, "Parse error: SyntaxError: invalid syntax (<renamed>, line 1)"),
    (wrap_compile, "Parse error: SyntaxError: invalid syntax (<unknown>, line 1)"),
], ids=["unchanged", "__code__ swapped", "defaults changed", "compile wrapped"])
def test_a_changed_ast_parse_is_the_programs_own(monkeypatch, change, broken_text_error):
    # The host's own is not run as Python code at all: no frame of it runs.
    valid = "def f(x):\n    return x + 1\n"
    expected = q.analyze_python_code(valid, None)
    change(monkeypatch)
    frames = []
    sys.setprofile(lambda frame, event, arg: frames.append(frame.f_code) if event == "call" else None)
    try:
        results = [q.analyze_python_code(valid, None), q.analyze_python_code("def f(:\n", None)["error"]]
    finally:
        sys.setprofile(None)
    assert results == [expected, broken_text_error]
    ran_parse = sum(code is ast.parse.__code__ for code in frames)
    assert ran_parse == (0 if change is unchanged else 2)


FUTURE_CALLER = """
import quorvel_utils as q
results = [q.analyze_python_code(text, None) for text in texts]
"""


def test_the_callers_future_imports_change_nothing():
    # Under barry_as_FLUFL, "!=" is a syntax error and "<>" is not; the ast
    # module's code has no such import, and neither does the parse.
    import __future__
    texts = ["x = 1 != 2\n", "x = 1 <> 2\n"]
    scope = {"texts": texts}
    exec(compile(FUTURE_CALLER, "<caller>", "exec", __future__.barry_as_FLUFL.compiler_flag), scope)
    assert [r["success"] for r in scope["results"]] == [True, False]
    assert scope["results"][1]["error"] == f"Parse error: SyntaxError: {parser_error(texts[1])}"


# What ast.parse is when the module is imported decides whether it is the
# host's own: only the code that the ast module's own loader gives for it,
# with the host's builtins and flags behind its names. Each case sets up a
# fresh program before its import.
IMPORTED_AFTER = """
import ast, json, sys
from ast import PyCF_ONLY_AST
{setup}
import quorvel_utils as q
frames = []
sys.setprofile(lambda frame, event, arg: frames.append(frame.f_code) if event == "call" else None)
result = q.analyze_python_code("def (:\\n", None)
sys.setprofile(None)
ran = sum(code is ast.parse.__code__ for code in frames)
print(json.dumps([result.get("error"), list(result.get("functions", {{}})), ran, {report}]))
"""

LOOKALIKE_PARSE = """
def swapped(source, filename='<unknown>', mode='exec', **kw):
    return compile("def replaced(): pass\\n", filename, mode, PyCF_ONLY_AST)
ast.parse.__code__ = swapped.__code__
"""

# A noted value that only the ast module's namespace holds, deleted by a
# key's own __eq__ during a later lookup of the import's check; a new int
# then takes the block it leaves. A reference taken on the freed value would
# count on the new one.
FREED_DURING_THE_CHECK = """
ast.PyCF_TYPE_COMMENTS = int("4096")
reused = []
class Key(str):
    def __hash__(self):
        return hash("tuple")
    def __eq__(self, other):
        if "PyCF_TYPE_COMMENTS" in vars(ast) and other == "tuple":
            del vars(ast)["PyCF_TYPE_COMMENTS"]
            reused.append(int("5000") + 1)
        return False
vars(ast)[Key("shadow")] = 1
"""

BROKEN = "invalid syntax (<unknown>, line 1)"


@pytest.mark.parametrize("setup, report, expected", [
    ("", "None", [f"Parse error: SyntaxError: {BROKEN}", [], 0, None]),
    ("ast.parse.__code__ = ast.parse.__code__.replace()", "None",
     [f"Parse error: SyntaxError: {BROKEN}", [], 0, None]),
    (LOOKALIKE_PARSE, "None", [None, ["replaced"], 1, None]),
    ("ast.isinstance = lambda value, kind: False", "None", [f"Parse error: SyntaxError: {BROKEN}", [], 1, None]),
    (FREED_DURING_THE_CHECK, "sys.getrefcount(reused[0])", [f"Parse error: SyntaxError: {BROKEN}", [], 1, 2]),
], ids=["unchanged", "equal code", "look-alike code", "builtin shadowed", "value freed during the check"])
def test_the_hosts_own_parse_is_decided_at_import(setup, report, expected):
    script = IMPORTED_AFTER.format(setup=setup, report=report)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert json.loads(out.stdout.splitlines()[-1]) == expected
