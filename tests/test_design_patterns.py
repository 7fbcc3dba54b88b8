"""Design-pattern evidence found in a function body: returned values,
statement-level yields and the names of statement-level calls."""
import textwrap

import pytest

import quorvel_utils as q


def patterns(body, name="f", header="def {}():"):
    src = header.format(name) + "\n" + textwrap.indent(textwrap.dedent(body), "    ")
    return q.analyze_python_code(src, None)["functions"][name]["design_patterns"]["detected_patterns"]


@pytest.mark.parametrize("body, expected", [
    ("return self", ["singleton"]),
    ("return self.config", ["builder"]),
    ("return cls._instance", []),
    ("return _instance_cache", ["singleton"]),
    ("return instance", []),
    ("return Config()", ["factory"]),
    ("return models.User()", []),           # the whole dotted name must start upper-case
    ("return make_point(x, y)", []),
    ("return \u00c9lan()", ["factory"]),    # Unicode upper-case
    ("return self.items[0]", []),
    ("return", []),
    ("return None", []),
])
def test_returned_values(body, expected):
    assert patterns(body + "\n") == expected


@pytest.mark.parametrize("body, expected", [
    ("self.create_user(data)", ["factory"]),
    ("result = Builder()", []),             # case-sensitive: Build is not build
    ("obj = self.getInstance()", ["singleton"]),
    ("self.notify_all()", ["observer"]),
    ("bus.subscribe(handler)", ["observer"]),
    ("self.strategy.run()", ["strategy"]),
    ("x = choose_algorithm(a)", ["strategy"]),
    ("functools.wraps(fn)", ["decorator"]),
    ("x = self.instance_factory_wrap()", ["singleton", "factory", "decorator"]),
    ("x = make", []),                       # not a call
    ("return self.create()", []),           # a returned call is judged by its capital only
    ("x += make()", []),
])
def test_call_names(body, expected):
    assert patterns(body + "\n") == expected


@pytest.mark.parametrize("body, expected", [
    ("yield x", ["generator"]),
    ("yield from it", ["generator"]),
    ("value = yield x", []),
    ("for x in y:\n    yield x", ["generator"]),
])
def test_yield_statements(body, expected):
    assert patterns(body + "\n") == expected


@pytest.mark.parametrize("body, expected", [
    ("if a:\n    return self", ["singleton"]),
    ("while a:\n    self.notify()", ["observer"]),
    ("with m:\n    return Config()", ["factory"]),
    ("try:\n    return self\nexcept E:\n    pass", ["singleton"]),
    # only main bodies are entered
    ("if a:\n    pass\nelse:\n    return self", []),
    ("if a:\n    pass\nelif b:\n    return self", []),
    ("for x in y:\n    pass\nelse:\n    return self", []),
    ("try:\n    pass\nexcept E:\n    return self", []),
    ("try:\n    pass\nfinally:\n    return self", []),
    ("match v:\n    case 1:\n        return self", []),
    ("def g():\n    return self", []),
    # comparisons with pattern words are no evidence
    ("if kind == 'strategy':\n    pass", []),
])
def test_blocks(body, expected):
    assert patterns(body + "\n") == expected


def test_async_blocks_are_not_entered():
    body = "async for x in y:\n    return self\nasync with m:\n    return Config()\n"
    assert patterns(body, header="async def {}():") == []


def test_evidence_only_adds_to_the_name_flags():
    assert patterns("return self\n", name="create_thing") == ["singleton", "factory"]
    assert patterns("pass\n", name="create_thing") == ["factory"]


def test_method_bodies_are_searched():
    src = "class C:\n    def m(self):\n        if a:\n            yield self.x\n        return self.x\n"
    record = q.analyze_python_code(src, None)["classes"]["C"]["methods"]["m"]["design_patterns"]
    assert record["detected_patterns"] == ["generator", "builder"]
    assert record["builder_pattern"] is True and record["singleton_pattern"] is False
