"""The "code_quality" counters of a function body: nesting depth, magic
numbers, attribute uses and the statement count."""
import textwrap

import pytest

import quorvel_utils as q


def quality(body, header="def f():"):
    src = header + "\n" + textwrap.indent(textwrap.dedent(body), "    ")
    return q.analyze_python_code(src, None)["functions"]["f"]["code_quality"]


@pytest.mark.parametrize("body, depth", [
    ("x = 1\ny = 2\n", 0),
    ("pass\n", 0),
    ("for i in x:\n    if i:\n        pass\n", 2),
    # the empty else of an if is still entered at the depth of its body
    ("if a:\n    pass\n", 1),
    ("while a:\n    pass\nelse:\n    if b:\n        pass\n", 2),
    ("try:\n    pass\nexcept E:\n    pass\nelse:\n    with c:\n        pass\n", 2),
    # handlers, finally blocks, match cases and async blocks are not entered
    ("try:\n    pass\nexcept E:\n    if a:\n        if b:\n            pass\n", 1),
    ("try:\n    pass\nfinally:\n    if a:\n        if b:\n            pass\n", 1),
    ("match v:\n    case 1:\n        if a:\n            pass\n", 0),
    ("if a:\n    pass\nelif b:\n    pass\nelif c:\n    pass\n", 3),
])
def test_max_nesting_depth(body, depth):
    assert quality(body)["max_nesting_depth"] == depth


def test_async_blocks_are_not_entered():
    body = "async for x in y:\n    if a:\n        pass\nasync with m:\n    if a:\n        pass\n"
    record = quality(body, header="async def f():")
    assert (record["max_nesting_depth"], record["function_sloc"]) == (0, 2)


@pytest.mark.parametrize("body, magic", [
    ("x = 3\ny = 3\nz = 100\nw = -1\nv = 2.5\n", [3, 3]),
    ("a = 0\nb = 1\nc = 2\nd = 10\ne = 100\n", []),
    ("x = -7\n", []),                 # a unary operation, not a constant
    ("x = -2\ny = 99\n", [99]),
    ("x = True\ny = False\n", []),    # bools convert to 1 and 0
    ("x = None\ny = 'text'\nz = b'xy'\nw = 1j\n", []),
    ("x = 9223372036854775807\n", [9223372036854775807]),
    ("x = 9223372036854775808\ny = -9223372036854775809\nz = 4\n", [4]),  # wider than 64 bits
    ("7\n", [7]),                     # expression statements count as well
    ("return 42\n", []),
    ("x += 5\ny: int = 6\n", []),
    ("x = f(42)\ny = [5]\n", []),     # only the top level of a value
    ("for i in y:\n    x = 5\nelse:\n    x = 6\nx = 7\n", [5, 6, 7]),
    ("try:\n    x = 5\nexcept E:\n    x = 6\nelse:\n    x = 7\nfinally:\n    x = 8\n", [5, 7]),
])
def test_magic_numbers(body, magic):
    assert quality(body)["magic_numbers"] == magic


@pytest.mark.parametrize("body, uses", [
    ("self.save()\n", 1),
    ("x = obj.attr\n", 1),
    ("logger.info(m)\n", 1),
    ("x = a.b.c.d\n", 1),
    ("save()\n", 0),
    ("make()()\n", 0),                # named unknown
    ("x = f(a.b())\n", 0),            # the dotted call is nested in an argument
    ("get().run()\n", 1),             # unknown.run still holds a dot
    ("return self.x\n", 0),
    ("x = self.a + self.b\n", 0),
    ("if a:\n    self.save()\nelse:\n    self.load()\nwhile b:\n    x = o.p\n", 3),
])
def test_attribute_uses(body, uses):
    assert quality(body)["feature_envy_score"] == uses


@pytest.mark.parametrize("body, count", [
    ("pass\n", 1),
    ("x = 1\nif a:\n    y = 2\n    z = 3\nelse:\n    w = 4\n", 5),
    ("try:\n    a = 1\nexcept E:\n    b = 2\n    c = 3\nfinally:\n    d = 4\n", 2),
    ("match v:\n    case 1:\n        a = 1\n        b = 2\n", 1),
    ("def g():\n    a = 1\n    b = 2\nclass C:\n    x = 1\n", 2),
    ("with a:\n    with b:\n        for c in d:\n            e = 1\n", 4),
])
def test_statement_count(body, count):
    assert quality(body)["function_sloc"] == count


def test_string_constants_are_never_magic_strings():
    body = "x = 'a rather long string literal'\n'another long string statement'\ny = '\\udc80\\udc80\\udc80\\udc80'\n"
    assert quality(body)["magic_strings"] == []


def test_method_bodies_are_measured():
    src = "class C:\n    def m(self):\n        if a:\n            self.x = 7\n            self.save()\n"
    record = q.analyze_python_code(src, None)["classes"]["C"]["methods"]["m"]["code_quality"]
    assert (record["max_nesting_depth"], record["function_sloc"], record["feature_envy_score"]) == (1, 3, 1)


def test_long_elif_chain_is_measured():
    # each elif is an if statement in the else block of the previous one
    n = 1500
    body = "if a:\n    pass\n" + "".join(f"elif a{i}:\n    x = {i + 200}\n" for i in range(n))
    record = quality(body)
    assert record["max_nesting_depth"] == n + 1
    assert record["function_sloc"] == 2 * n + 2
    assert record["magic_numbers"] == [i + 200 for i in range(n)]
