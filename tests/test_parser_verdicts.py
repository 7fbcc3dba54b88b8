"""A parse error is what the host's own parser says about the text: a
SyntaxError (IndentationError, TabError), a ValueError, the MemoryError of a text too complex to parse or the
RecursionError of one too deep to build, each with its own text. Whatever
else comes out of its parse came from code that ran during it and reaches
the caller unchanged."""
import ast
import random
import subprocess
import sys
import sysconfig
import warnings
from pathlib import Path

import pytest

import quorvel_utils as q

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


@pytest.mark.parametrize("error, parse_error", [
    (RuntimeError, None),
    # The parser itself makes a ValueError met while it reads a string
    # literal a SyntaxError of its own.
    (ValueError, "Parse error: SyntaxError: (value error) stderr is closed (<unknown>, line 1)"),
])
def test_a_warnings_failing_display(monkeypatch, error, parse_error):
    # Showing the parser's warning runs the program's own code; its error is
    # no verdict on the text, unless the parser makes it one.
    def show(*args, **kwargs):
        raise error("stderr is closed")

    monkeypatch.setattr(warnings, "showwarning", show)
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        if parse_error:
            assert q.analyze_python_code("x = '\\d'\n", None)["error"] == parse_error
        else:
            with pytest.raises(error, match="^stderr is closed$"):
                q.analyze_python_code("x = '\\d'\n", None)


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
