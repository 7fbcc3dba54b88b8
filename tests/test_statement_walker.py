"""Statement walk of a function body: exceptions, control flow, context managers, returns,
nesting and complexity, loops, declarations, assignment targets and the statement count."""
import textwrap
import threading

import pytest

import quorvel_utils as q


def func(src, name="f"):
    result = q.analyze_python_code(textwrap.dedent(src), None)
    assert result["success"] is True, result
    return result["functions"][name]


def test_simple_statements_count_and_add_no_complexity():
    f = func("""
        def f(a):
            x = a
            y = x + 1
            print(y)
            del x
            pass
    """)
    assert f["complexity"] == {"cyclomatic": 1, "max_nesting": 0}
    assert f["sloc"] == 5
    assert f["control_flow"] == {}
    assert f["exceptions"] == {}


@pytest.mark.parametrize("elifs", [0, 1, 2, 5])
def test_elif_chain_adds_one_and_one_level_each(elifs):
    src = "def f(x):\n    if x == 0:\n        pass\n"
    for i in range(elifs):
        src += f"    elif x == {i + 1}:\n        pass\n"
    src += "    else:\n        pass\n"
    f = func(src)
    assert f["complexity"] == {"cyclomatic": 2 + elifs, "max_nesting": 1 + elifs}
    assert f["control_flow"] == {"has_if": True}
    # every if, its body statement and the else statement
    assert f["sloc"] == 2 * (elifs + 1) + 1


def test_control_flow_keys_follow_first_sighting():
    f = func("""
        async def f(xs):
            while xs:
                break
            async for x in xs:
                continue
            for x in xs:
                if x:
                    pass
            for y in xs:
                pass
    """)
    assert list(f["control_flow"].items()) == [("has_while", True), ("has_for", True), ("has_if", True)]
    assert f["async_info"] == {"await_count": 0, "has_async_for": True, "has_async_with": False}
    assert f["loop_traits"] == {"has_for_else": False, "has_while_else": False, "has_break": True,
                                "has_continue": True}
    assert f["complexity"] == {"cyclomatic": 6, "max_nesting": 2}


def test_loop_else_blocks_are_walked():
    f = func("""
        def f(xs):
            for x in xs:
                pass
            else:
                g()
            while xs:
                pass
            else:
                h()
    """)
    assert f["loop_traits"]["has_for_else"] is True
    assert f["loop_traits"]["has_while_else"] is True
    assert [c["name"] for c in f["function_calls"]] == ["g", "h"]
    assert f["sloc"] == 6


def test_with_statement_records_each_item():
    f = func("""
        def f(p, lock):
            x = 1
            with open(p) as fh, lock, a.b.Ctx(1), (lambda: 1)():
                read(fh)
    """)
    assert f["context_managers"] == [
        {"type": "open", "line_number": 4},
        {"type": "lock", "line_number": 4},
        {"type": "Ctx", "line_number": 4},
        {"type": "Unknown", "line_number": 4},
    ]
    assert [list(r) for r in f["context_managers"]] == [["type", "line_number"]] * 4
    assert f["complexity"] == {"cyclomatic": 2, "max_nesting": 1}
    # context expressions are not walked; the body is
    assert [c["name"] for c in f["function_calls"]] == ["read"]


def test_async_with_sets_flag_without_records():
    f = func("""
        async def f(lock):
            async with lock:
                await g()
    """)
    assert f["context_managers"] == []
    assert f["async_info"] == {"await_count": 1, "has_async_for": False, "has_async_with": True}
    assert f["complexity"] == {"cyclomatic": 2, "max_nesting": 1}


def test_try_statement_facts_and_unwalked_blocks():
    f = func("""
        def f():
            try:
                a()
            except (A, B) as e:
                b()
            except:
                c()
            else:
                d()
            finally:
                e()
    """)
    assert list(f["exceptions"].items()) == [
        ("has_try_else", True), ("has_finally", True), ("catches_Unknown", True),
        ("binds_e", "Unknown"), ("catches_all", True)]
    assert f["complexity"] == {"cyclomatic": 4, "max_nesting": 1}
    assert [c["name"] for c in f["function_calls"]] == ["a", "b", "c"]
    assert f["sloc"] == 4


def test_handler_names_and_rebinding_keep_first_place():
    f = func("""
        def f():
            try:
                pass
            except mod.NotFound as err:
                raise KeyError from err
            except ValueError:
                raise
            try:
                pass
            except mod.NotFound as err:
                pass
    """)
    assert list(f["exceptions"].items()) == [
        ("catches_NotFound", True), ("binds_err", "NotFound"), ("catches_ValueError", True),
        ("raises_KeyError", True), ("has_chained_exception", True), ("chains_from_err", True),
        ("has_reraise", True)]


@pytest.mark.parametrize(
    "stmt, expected",
    [
        ("raise mod.NotFound(1) from err",
         [("raises_NotFound", True), ("has_chained_exception", True), ("chains_from_err", True)]),
        ("raise", [("has_reraise", True)]),
        ("raise ValueError", [("raises_ValueError", True)]),
        ("raise make()()", [("raises_make", True)]),
        ("raise errors[0]", [("raises_Unknown", True)]),
        # the cause is a constant node, not an absent cause
        ("raise E from None", [("raises_E", True), ("has_chained_exception", True),
                               ("chains_from_Unknown", True)]),
        ("raise E from self.cause", [("raises_E", True), ("has_chained_exception", True),
                                     ("chains_from_cause", True)]),
    ],
)
def test_raise_forms(stmt, expected):
    f = func(f"def f():\n    {stmt}\n")
    assert list(f["exceptions"].items()) == expected
    assert f["complexity"]["cyclomatic"] == 1
    assert f["function_calls"] == []  # raised expressions are not walked


def test_try_star_counts_only_itself():
    f = func("""
        def f():
            try:
                a()
            except* ValueError:
                b()
    """)
    assert f["exceptions"] == {}
    assert f["function_calls"] == []
    assert f["complexity"]["cyclomatic"] == 1
    assert f["sloc"] == 1


@pytest.mark.parametrize(
    "body, with_value, without_value",
    [
        ("return None", 0, 1),
        ("return", 0, 1),
        ("return 0", 1, 0),
        ("return x", 1, 0),
        ("return False", 1, 0),
        ("if x:\n        return 1\n    return", 1, 1),
    ],
)
def test_return_counts(body, with_value, without_value):
    f = func(f"def f(x):\n    {body}\n")
    assert f["returns"] == {
        "num_returns": with_value + without_value,
        "num_returns_with_value": with_value,
        "num_returns_without_value": without_value,
        "has_explicit_return": True,
        "may_return_none_implicitly": False,
    }


def test_no_return_may_return_none():
    f = func("def f():\n    pass\n")
    assert list(f["returns"].items()) == [
        ("num_returns", 0), ("num_returns_with_value", 0), ("num_returns_without_value", 0),
        ("has_explicit_return", False), ("may_return_none_implicitly", True)]


def test_returned_value_is_walked():
    f = func("def f(x):\n    return g(x) if x else None\n")
    assert [c["name"] for c in f["function_calls"]] == ["g"]
    assert f["complexity"]["cyclomatic"] == 2


@pytest.mark.parametrize(
    "stmt, has_yield",
    [("yield 1", True), ("yield from g", True), ("x = yield 1", False), ("return (yield)", False),
     ("await (yield)", False)],
)
def test_yield_only_as_expression_statement(stmt, has_yield):
    f = func(f"async def f():\n    {stmt}\n" if "await" in stmt else f"def f():\n    {stmt}\n")
    assert f["has_yield"] is has_yield


def test_nested_definitions_count_once_and_are_not_entered():
    f = func("""
        def f():
            def inner():
                a()
                b()
            class C:
                def m(self):
                    c()
            async def other():
                await d()
            return inner
    """)
    assert f["sloc"] == 4
    assert f["function_calls"] == []
    assert f["async_info"]["await_count"] == 0


def test_assignment_targets():
    f = func("""
        def f(self, xs):
            a, (b, self.c) = g()
            *rest, = xs
            obj.x = 1
            self.a.b = 2
            xs[0] = 3
            self.d: int = 4
            self.n += 1
            e: int
            [h, self.i] = xs
            j = k = 5
            s = self
            s.z = 1
    """)
    assert list(f["local_variables"].items()) == [
        ("a", "assigned"), ("b", "assigned"), ("e", "assigned"), ("h", "assigned"),
        ("j", "assigned"), ("k", "assigned"), ("s", "assigned")]
    assert f["state_effects"]["self_mutations"] == [
        {"attribute": "c", "line_number": 3},
        {"attribute": "d", "line_number": 8},
        {"attribute": "n", "line_number": 9},
        {"attribute": "i", "line_number": 11},
    ]
    assert [list(r) for r in f["state_effects"]["self_mutations"]] == [["attribute", "line_number"]] * 4


def test_global_and_nonlocal_declarations():
    # ast.parse does not resolve scopes, so a nonlocal statement parses at the top of a function
    f = func("""
        def f():
            global x, y
            x = 1
            nonlocal z
            def g():
                nonlocal w
    """)
    assert list(f["local_variables"].items()) == [
        ("global_x", "global"), ("global_y", "global"), ("x", "assigned"), ("nonlocal_z", "nonlocal")]
    assert f["state_effects"] == {"has_global": True, "has_nonlocal": True, "self_mutations": []}


def test_assert_counts_and_walks_only_test():
    f = func("""
        def f(x):
            assert isinstance(x, int), msg(x)
            assert x
    """)
    assert f["type_checks"]["assert_count"] == 2
    assert f["type_checks"]["isinstance_count"] == 1
    assert [c["name"] for c in f["function_calls"]] == ["isinstance"]


def test_comprehension_statement_gives_one_record():
    f = func("def f(vs):\n    [print(v) for v in vs]\n")
    assert len(f["comprehensions"]) == 1
    assert [c["name"] for c in f["function_calls"]] == ["print"]


def test_match_statement():
    f = func("""
        def f(cmd):
            match get(cmd):
                case 1:
                    a()
                case [x, *_] if guard(x):
                    if x:
                        pass
                case _:
                    pass
    """)
    assert f["pattern_matching"] == {"has_match": True, "match_count": 1}
    assert f["complexity"] == {"cyclomatic": 6, "max_nesting": 2}
    assert [c["name"] for c in f["function_calls"]] == ["get", "a"]
    assert f["sloc"] == 5


def test_conditions_are_walked_but_loop_headers_are_not():
    f = func("""
        def f(xs):
            if a() and b():
                pass
            while c() or d() or e():
                pass
            for x in g(xs):
                pass
    """)
    assert [c["name"] for c in f["function_calls"]] == ["a", "b", "c", "d", "e"]
    assert f["complexity"]["cyclomatic"] == 1 + 3 + 1 + 2


def elif_chain(n):
    lines = ["def f(x):", "    if x == 0:", "        pass"]
    lines += [f"    elif x == {i}:\n        pass" for i in range(1, n)]
    return "\n".join(lines) + "\n"


def test_deep_elif_chain_on_main_thread_and_worker_thread():
    src = elif_chain(2500)
    results = []

    def run():
        results.append(q.analyze_python_code(src, None)["functions"]["f"]["complexity"])

    run()
    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert results == [{"cyclomatic": 2501, "max_nesting": 2500}] * 2


@pytest.mark.parametrize("body, raises", [
    ("raise ValueError('x')", True),
    ("raise ValueError from err", True),
    ("raise", False),
    ("try:\n        pass\n    except ValueError:\n        pass", False),
])
def test_docstring_parity_sees_raise_statements_that_name_an_exception(body, raises):
    f = func(f'def f(err):\n    """Does it."""\n    {body}\n')
    assert any(k.startswith("raises_") for k in f["exceptions"]) is raises
    assert f["docstring_parity"]["has_actual_raises"] is raises
