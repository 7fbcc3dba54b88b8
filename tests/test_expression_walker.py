"""Expression walk of a function body: call records and their classification, comprehensions,
await and walrus counts, boolean and conditional complexity, literals and safety smells."""
import textwrap
import threading

import pytest

import quorvel_utils as q


def func(src, name="f"):
    result = q.analyze_python_code(textwrap.dedent(src), None)
    assert result["success"] is True, result
    return result["functions"][name]


def calls(f):
    return [c["name"] for c in f["function_calls"]]


def test_calls_are_listed_in_pre_order():
    f = func("""
        def f(a, p):
            os.path.join(a, open(p).read())
            g(h(1), k(2), key=m(n()))(o())
    """)
    assert calls(f) == ["os.path.join", "unknown.read", "open", "unknown", "g", "h", "k", "m", "n", "o"]
    assert f["safety_smells"]["io_operations"] == [
        {"operation": "unknown.read", "line_number": 3},
        {"operation": "open", "line_number": 3},
    ]


BASE = ["name", "line_number", "inferred_return_type"]


@pytest.mark.parametrize(
    "call, extra",
    [
        ("print(x)", {}),
        ("eval(s)", {}),
        ("exec(s)", {}),
        ("builtins.eval(s)", {}),
        ("isinstance(x, int)", {"is_type_check": True}),
        ("subprocess.run(c)", {"is_subprocess": True}),
        ("subprocess_run(c)", {}),
        ("logging.info(m)", {"is_logging": True}),
        ("log.info(m)", {}),
        ("typing.cast(int, v)", {"is_type_cast": True}),
        ("typing.cast_all(v)", {"is_type_cast": True}),
        ("cast(int, v)", {}),
        ("fact(n - 1)", {"is_recursive": True}),
        ("self.fact(n)", {}),
        ("open(p)", {"is_io_operation": True}),
        ("threading.Thread(target=g)", {"is_io_operation": True}),
        ("fh.write(b)", {"is_io_operation": True}),
        ("subprocess.open(c)", {"is_subprocess": True}),
        ("int(x)", {"is_type_constructor": True, "constructs_type": "int"}),
        ("tuple()", {"is_type_constructor": True, "constructs_type": "tuple"}),
        ("bytes(x)", {}),
        ("builtins.int(x)", {}),
        ("Callable(x)", {"is_higher_order": True}),
        ("d[k]()", {}),
    ],
)
def test_call_record_classification(call, extra):
    f = func(f"def fact(n, x, s, m, v, p, c, b, d, k, fh):\n    {call}\n", name="fact")
    record = f["function_calls"][0]
    assert list(record) == BASE + list(extra)
    assert {k: record[k] for k in extra} == extra
    assert record["line_number"] == 2


@pytest.mark.parametrize(
    "src, flags, counts",
    [
        ("eval(s)", {"has_eval": True}, {}),
        ("exec(s)", {"has_exec": True}, {}),
        ("subprocess.call(c)", {"has_subprocess": True}, {}),
        ("isinstance(x, int); isinstance(y, str)", {}, {"isinstance_count": 2}),
        ("typing.cast(int, v)", {}, {"typing_cast_count": 1}),
    ],
)
def test_call_flags_and_counters(src, flags, counts):
    f = func(f"def f(s, c, x, y, v):\n    {src}\n")
    smells = f["safety_smells"]
    assert {k: smells[k] for k in ("has_eval", "has_exec", "has_subprocess")} == {
        "has_eval": False, "has_exec": False, "has_subprocess": False, **flags}
    assert f["type_checks"] == {"isinstance_count": 0, "assert_count": 0, "typing_cast_count": 0, **counts}


def test_logging_record_is_shared_and_recursion_flag():
    f = func("""
        def f(m):
            logging.info(m)
            log.info(m)
            return f(m)
    """)
    assert len(f["logging_calls"]) == 1
    assert f["logging_calls"][0] is f["function_calls"][0]
    assert f["has_recursion"] is True
    assert func("def g():\n    self.g()\n", name="g")["has_recursion"] is False


def test_inferred_return_type_of_calls():
    f = func("def f(x):\n    int(x); dict(); g(x); frozenset()\n")
    assert [c["inferred_return_type"] for c in f["function_calls"]] == ["int", "dict", "unknown", "frozenset"]


def test_boolean_and_conditional_complexity():
    assert func("def f(a, b, c):\n    x = a and b and c\n")["complexity"]["cyclomatic"] == 3
    assert func("def f(a, b, c):\n    x = a if c else b\n")["complexity"]["cyclomatic"] == 2
    assert func("def f(a, b, c):\n    x = (a or b) and (c if a else b)\n")["complexity"]["cyclomatic"] == 4


def test_children_visited_and_skipped():
    f = func("""
        def f(d):
            x = {k1(): v1(), **d}
            y = d[s1()][a1():a2()]
            z = -u1() + b1() * b2()
            w = c1() < c2() < c3()
            l = [e1(), *st()]
            lam = lambda: l1()
            s = f"{fv1()!r:{fv2()}}"
            t = d.attr1().attr2
            y = (yield y1())
            aw = not_awaited
            n = (x := nm())
    """)
    # dict keys, slices, starred values, lambda bodies, yields and format specs are not visited
    assert calls(f) == ["v1", "s1", "u1", "b1", "b2", "c1", "c2", "c3", "e1",
                        "fv1", "d.attr1", "nm"]
    assert f["walrus_count"] == 1
    assert f["literals"]["has_fstring"] is True


def test_await_count():
    f = func("""
        async def f():
            await a()
            x = await b(await c())
            return await d()
    """)
    assert f["async_info"]["await_count"] == 4
    assert calls(f) == ["a", "b", "c", "d"]


def test_comprehension_records():
    f = func("""
        def f(g, ks, y):
            a = [h(x) for x in g() if x if y for z in x if z]
            b = {k: h(k) for k in ks}
            c = {k for k in ks for j in k}
            d = sum(k for k in ks)
    """)
    assert f["comprehensions"] == [
        {"type": "list", "line_number": 3, "if_clauses": 1, "has_if_clause": True, "nesting_depth": 2},
        {"type": "dict", "line_number": 4, "has_if_clause": False, "nesting_depth": 1},
        {"type": "set", "line_number": 5, "has_if_clause": False, "nesting_depth": 2},
        {"type": "generator", "line_number": 6, "has_if_clause": False, "nesting_depth": 1},
    ]
    assert list(f["comprehensions"][0]) == ["type", "line_number", "if_clauses", "has_if_clause",
                                            "nesting_depth"]
    # element only: not the iterables, conditions or dict comprehension values
    assert calls(f) == ["h", "sum"]


def test_if_clauses_of_last_generator_with_conditions():
    f = func("def f(a, b):\n    x = [1 for x in a if x if x for y in b if y if y if y for z in b]\n")
    assert f["comprehensions"][0]["if_clauses"] == 3
    assert f["comprehensions"][0]["nesting_depth"] == 3


@pytest.mark.parametrize(
    "literal, expected",
    [
        ('"' + "a" * 100 + '"', None),
        ('"' + "a" * 101 + '"', {"type": "string", "size": 101}),
        ('"' + "é" * 50 + '"', None),
        ('"' + "é" * 60 + '"', {"type": "string", "size": 120}),
        ('"' + "\\udc80" * 40 + '"', {"type": "string", "size": 120}),
        ('"\\ud83d' + "x" * 100 + '"', {"type": "string", "size": 103}),
        ('b"' + "a" * 200 + '"', None),
        ("1000000", None),
        ("1000001", {"type": "int", "value": 1000001}),
        ("-1000001", {"type": "int", "value": 1000001}),
        ("9223372036854775807", {"type": "int", "value": 9223372036854775807}),
        ("9223372036854775808", None),
        ("1" * 31, None),
        ("True", None),
        ("1e300", None),
    ],
)
def test_large_literals(literal, expected):
    f = func(f"def f():\n    x = {literal}\n")
    if expected is None:
        assert f["literals"]["large_literals"] == []
    else:
        assert f["literals"]["large_literals"] == [{**expected, "line_number": 2}]
        assert list(f["literals"]["large_literals"][0]) == list(expected) + ["line_number"]


def test_fstring_literal_part_is_large():
    f = func('def f(x):\n    s = f"{x}' + "b" * 101 + '"\n')
    assert f["literals"] == {"has_fstring": True,
                             "large_literals": [{"type": "string", "size": 101, "line_number": 2}]}


@pytest.mark.parametrize("depth", [2500])
def test_deep_expression_chains(depth):
    chain = "def f():\n    return " + "+".join(["1"] * depth) + "\n"
    calls_src = "def f(x):\n    return " + "g(" * 150 + "x" + ")" * 150 + "\n"
    out = []

    def run():
        out.append(q.analyze_python_code(chain, None)["functions"]["f"]["sloc"])
        out.append(len(q.analyze_python_code(calls_src, None)["functions"]["f"]["function_calls"]))

    run()
    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert out == [1, 150, 1, 150]
