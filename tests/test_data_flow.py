"""Lines of variable definitions, usages and mutations in a function body,
and the names nested functions read ("data_flow")."""
import textwrap

import pytest

import quorvel_utils as q


def flow(body, header="def f():"):
    """The data-flow record of f; the body starts on line 2."""
    src = header + "\n" + textwrap.indent(textwrap.dedent(body), "    ")
    return q.analyze_python_code(src, None)["functions"]["f"]["data_flow"]


def maps(body):
    """The three maps as lists of items, so that their order is compared too."""
    record = flow(body)
    return tuple(list(record[k].items())
                 for k in ("variable_definitions", "variable_usages", "variable_mutations"))


@pytest.mark.parametrize("body, defs, uses, muts", [
    ("x = 1\ny = x + 1\nx = y\nreturn x\n",
     [("x", [2, 4]), ("y", [3])], [("x", [3, 5]), ("y", [4])], [("x", [4])]),
    ("a, b = f(c)\na, b = 1, 2\n",
     [("a", [2, 3]), ("b", [2, 3])], [("f", [2]), ("c", [2])], []),
    ("x = y = 1\n", [("x", [2]), ("y", [2])], [], []),
    ("x = 1; x = 2\n", [("x", [2, 2])], [], [("x", [2])]),
    ("[a, *rest] = v\nself.x = a\nd[k] = rest\n",
     [("a", [2]), ("rest", [2])], [("v", [2]), ("a", [3]), ("rest", [4])], []),
    # an annotated assignment binds but reads nothing and is never a mutation
    ("total = 0\ntotal: int = a + b\n", [("total", [2, 3])], [], []),
    ("n += 1\n", [], [("n", [2])], [("n", [2])]),
    ("self.n += k\na[i] += v\n", [], [("k", [2]), ("v", [3])], []),
    ("for i in items:\n    total += i\n",
     [("i", [2])], [("total", [3]), ("i", [3]), ("items", [2])], [("total", [3])]),
    ("if flag:\n    y = 1\n", [("y", [3])], [("flag", [2])], []),
    ("while x:\n    x = x - 1\nelse:\n    z = x\n",
     [("x", [3]), ("z", [5])], [("x", [3, 5, 2])], []),
    ("with open(p) as fh:\n    data = fh.read()\n", [("data", [3])], [("fh", [3])], []),
    ("try:\n    a = 1\nexcept E as e:\n    b = e\nelse:\n    c = a\nfinally:\n    d = 2\n",
     [("a", [3]), ("c", [7])], [("a", [7])], []),
    ("async for x in y:\n    a = x\nmatch v:\n    case 1:\n        b = 1\ndel z\nassert w\nraise r\n",
     [], [], []),
    ("pass\n", [], [], []),
])
def test_statements(body, defs, uses, muts):
    assert maps(body) == (defs, uses, muts)


@pytest.mark.parametrize("expr, names", [
    ("self.x.y", ["self"]),
    ("a[i][j:k]", ["a", "i"]),                   # a slice object is not entered
    ("f(a, *c, k=b, **d)", ["f", "a", "b", "d"]),  # starred arguments are skipped
    ("obj.method(x)(y)", ["obj", "x", "y"]),
    ("a and b or c", ["a", "b", "c"]),
    ("p < q <= r", ["p", "q", "r"]),
    ("-a + ~b * c", ["a", "b", "c"]),
    ("t if c else e", ["c", "t", "e"]),
    ("[v for v in vals if v]", ["v", "vals"]),
    ("{k: v for k, v in items if k}", ["items", "k"]),
    ("(x for y in z for x in y)", ["x", "z", "y"]),
    ("g(f'{zz}')", ["g"]),
    ("(a, b)", []), ("[a]", []), ("{a}", []), ("{a: b}", []),
    ("lambda: q", []), ("(n := m)", []), ("'text'", []),
])
def test_names_read_by_expressions(expr, names):
    assert list(flow(f"r = {expr}\n")["variable_usages"]) == names


def test_repeats_and_statement_lines():
    body = "x = f(\n    a,\n    a,\n)\nif (b and\n        c):\n    pass\n"
    assert maps(body)[1] == [("f", [2]), ("a", [2, 2]), ("b", [6]), ("c", [6])]


def test_closure_captures():
    body = """\
        def inner():
            return total + _hidden + self.x + len(z)
        async def other(a):
            local = 1
            return total + local
        def outer():
            def deep():
                return unseen
            return seen
        """
    record = flow(body)
    assert record["closure_captures"] == ["total", "len", "z", "total", "local", "seen"]
    # nested bodies add nothing to the enclosing maps
    assert record["variable_definitions"] == {}
    assert record["variable_usages"] == {}


def test_values_are_fresh_lists_of_ints():
    record = flow("x = 1\nx = 2\n")
    lines = record["variable_definitions"]["x"]
    assert lines == [2, 3] and all(type(n) is int for n in lines)
    assert lines is not record["variable_mutations"]["x"]


def test_method_bodies_are_followed():
    src = "class C:\n    def m(self, v):\n        self.v = v\n        w = v\n"
    record = q.analyze_python_code(src, None)["classes"]["C"]["methods"]["m"]["data_flow"]
    assert record["variable_definitions"] == {"w": [4]}
    assert record["variable_usages"] == {"v": [3, 4]}


def test_deep_expressions_and_blocks():
    n = 2500
    record = flow("x = " + " + ".join(["a"] * n) + "\n")
    assert record["variable_usages"] == {"a": [2] * n}
    body = "if a:\n    pass\n" + "".join(f"elif a{i}:\n    x = {i}\n" for i in range(1500))
    record = flow(body)
    assert record["variable_definitions"]["x"] == list(range(5, 3005, 2))
    assert len(record["variable_usages"]) == 1501
