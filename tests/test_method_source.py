"""The method source of a job: a definition cut out of the file's own lines."""
import ast

import pytest

from ctx_support import hooks, requires_hooks, tree  # noqa: F401

pytestmark = requires_hooks

CUT_CASES = [
    ("method keeps trailing blank and comment lines",
     "class C:\n    def m(self):\n        return 1\n\n    # next one\n    def n(self):\n        pass\n", "m",
     "    def m(self):\n        return 1\n\n    # next one"),
    ("comment at column 0 inside the body",
     "def f():\n    a = 1\n# note\n    return a\nx = 1\n", "f",
     "def f():\n    a = 1\n# note\n    return a"),
    ("string continuation at column 0 ends the text",
     'def f():\n    s = """a\nb"""\n    return s\n', "f",
     'def f():\n    s = """a'),
    ("last definition runs to the last line",
     "x = 1\ndef f():\n    return 1\n\n\n", "f",
     "def f():\n    return 1\n\n"),
    ("decorator lines are left out",
     "@dec\n@other(1)\ndef f():\n    pass\n", "f",
     "def f():\n    pass"),
    ("nested function before a later method of the same name",
     "def outer():\n    def m():\n        return 1\n    return m\nclass C:\n    def m(self):\n        pass\n", "m",
     "    def m():\n        return 1"),
    ("definition inside an if block is not found",
     "if True:\n    def f():\n        pass\n", "f", ""),
    ("tab indentation counts one byte",
     "def f():\n\treturn 1\nx = 2\n", "f",
     "def f():\n\treturn 1"),
    ("first of two definitions",
     "def f():\n    return 1\ndef f():\n    return 2\n", "f",
     "def f():\n    return 1"),
    ("one-line definition",
     "def f(): return 1\ny = 2\n", "f",
     "def f(): return 1"),
    ("async method of a nested class",
     "class A:\n    class B:\n        async def go(self):\n            await x\n    z = 1\n", "go",
     "        async def go(self):\n            await x"),
    ("names compare exactly", "def f():\n    pass\n", "F", ""),
    ("lone carriage returns end lines as the parser counts them",
     "x = 1\rdef f():\r    return 1\ry = 2\r", "f",
     "def f():\n    return 1"),
    ("carriage return and line feed",
     "x = 1\r\ndef f():\r\n    return 1\r\n\r\ny = 2\r\n", "f",
     "def f():\n    return 1\n"),
    ("byte-order mark", "\ufeffdef f():\n    return 1\n", "f", "def f():\n    return 1"),
]


@pytest.mark.parametrize("source,name,expected", [c[1:] for c in CUT_CASES], ids=[c[0] for c in CUT_CASES])
def test_method_source_of_file(tree, source, name, expected):
    path = tree.write("mod.py", source, newline="")
    assert hooks.method_source(path, name) == expected


@pytest.mark.parametrize("content", [b"def f(:\n    pass\n", b"def f():\n    return '\xff'\n", b"def f():\n\x00"],
                         ids=["syntax error", "not UTF-8", "NUL byte"])
def test_unusable_source_gives_empty_text(tree, content):
    path = tree / "bad.py"
    with open(path, "wb") as fh:
        fh.write(content)
    assert hooks.method_source(path, "f") == ""


def test_unreadable_file_gives_empty_text(tree):
    assert hooks.method_source(tree / "missing.py", "f") == ""
    assert hooks.method_source(tree.base, "f") == ""


@pytest.mark.parametrize("text,lines", [
    ("", []),
    ("a", ["a"]),
    ("a\n", ["a"]),
    ("a\n\n", ["a", ""]),
    ("a\rb", ["a", "b"]),
    ("a\r\nb\r\n", ["a", "b"]),
    ("a\r\r\nb", ["a", "", "b"]),
    ("a\x0cb\x0bc\x1cd\u2028e", ["a\x0cb\x0bc\x1cd\u2028e"]),
    ("\ufeffa\nb", ["a", "b"]),
])
def test_lines_split_as_the_parser_counts_them(text, lines):
    assert hooks.split_source_lines(text) == lines


def test_every_definition_line_agrees_with_the_parser():
    source = "x = 1\rdef a():\r\n    pass\n\rclass B:\r    def c(self): pass\n\x0cdef d(): pass\r\n"
    lines = hooks.split_source_lines(source)
    defs = [n for n in ast.walk(ast.parse(source)) if isinstance(n, (ast.FunctionDef, ast.ClassDef))]
    assert len(defs) == 4
    for node in defs:
        assert lines[node.lineno - 1].lstrip("\x0c ").startswith(("def ", "class ")), node.name


def test_line_numbers_outside_the_lines_find_nothing_and_the_search_goes_on():
    source = "def f():\n    return 1\n\n\ndef f():\n    return 2\n\ndef g(): pass\n"
    tree_ = ast.parse(source)
    lines = source.split("\n")[:-1]
    tree_.body[0].lineno = 99
    assert hooks.extract_method_source(tree_, "f", lines) == "def f():\n    return 2\n"
    tree_.body[1].lineno = 0
    assert hooks.extract_method_source(tree_, "f", lines) == ""
    assert hooks.extract_method_source(tree_, "g", lines[:3]) == ""
    # The line just past the end, and a text with no lines at all.
    tree_.body[2].lineno = len(lines) + 1
    assert hooks.extract_method_source(tree_, "g", lines) == ""
    assert hooks.extract_method_source(ast.parse("def g(): pass"), "g", []) == ""


def test_indentation_counts_unicode_white_space_in_bytes():
    definition = ast.parse("def f(): pass")
    # A no-break space is two bytes, more than the def line's none.
    lines = ["def f():", "\u00a0y", "\u3000\u3000z", "w"]
    assert hooks.extract_method_source(definition, "f", lines) == "def f():\n\u00a0y\n\u3000\u3000z"


def test_bodies_that_are_no_list_yield_nothing():
    module = ast.parse("class C:\n    def m(self): pass\ndef m(): pass\n")
    module.body[0].body = tuple(module.body[0].body)
    assert hooks.extract_method_source(module, "m", ["class C:", "    def m(self): pass", "def m(): pass"]) == \
        "def m(): pass"
    del module.body[0].body
    assert hooks.extract_method_source(module, "m", ["class C:", "    def m(self): pass", "def m(): pass"]) == \
        "def m(): pass"


@pytest.mark.parametrize("field,value,error", [
    ("name", 5, TypeError),
    ("lineno", -1, OverflowError),
    ("lineno", "1", TypeError),
])
def test_unreadable_name_or_line_number_raises(field, value, error):
    module = ast.parse("def f(): pass")
    setattr(module.body[0], field, value)
    with pytest.raises(error):
        hooks.extract_method_source(module, "f", ["def f(): pass"])


def test_missing_line_number_raises():
    module = ast.parse("def f(): pass")
    del module.body[0].lineno
    with pytest.raises(AttributeError):
        hooks.extract_method_source(module, "f", ["def f(): pass"])
