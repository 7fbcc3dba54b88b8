"""Python values as JSON values, Base64, and the compact JSON text."""
import base64
import datetime
import decimal
import json
import math
import random
import struct
import sys
import threading

import pytest

import hook_modules

hooks = hook_modules.or_skip("_quorvel_testhooks")


def to_json(obj):
    return hooks.py_to_json(obj)


def tag(kind, field, value):
    return json.dumps({"__type__": kind, field: value}, separators=(",", ":"), ensure_ascii=False)


class Index:
    def __index__(self):
        return 5


class Floaty:
    def __float__(self):
        return 0.25


class Text:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __repr__(self):
        return "Text()"


class Raising:
    def __init__(self, exc, where=("__str__", "__repr__")):
        self.exc, self.where = exc, where

    def __str__(self):
        if "__str__" in self.where:
            raise self.exc
        return "x"

    def __repr__(self):
        if "__repr__" in self.where:
            raise self.exc
        return "r"


class DateLike:
    year = month = day = 1

    def __init__(self, iso):
        self.iso = iso

    def isoformat(self):
        if isinstance(self.iso, Exception):
            raise self.iso
        return self.iso

    def __str__(self):
        return "date like"

    def __repr__(self):
        return "DateLike()"


class Decimal:
    """Named like the decimal type, but with no float form."""

    def __str__(self):
        return "not a number"


NumpyBool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: True,
                               "__repr__": lambda self: "np.True_"})
OtherBool = type("bool_", (), {"__module__": "other", "__bool__": lambda self: True,
                               "__repr__": lambda self: "other.True_"})


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "null"),
        (True, "true"),
        (False, "false"),
        (NumpyBool(), "true"),
        (OtherBool(), '"other.True_"'),
        (7, "7"),
        (-2**63, "-9223372036854775808"),
        (2**63 - 1, "9223372036854775807"),
        (Index(), "5"),
        (2.5, "2.5"),
        (3.0, "3.0"),
        (Floaty(), "0.25"),
        (2**63, "9.223372036854776e18"),
        (2**64, "1.8446744073709552e19"),
        (10**400, tag("large_int", "value", "1" + "0" * 400)),
        (float("nan"), '"nan"'),
        (float("inf"), '"inf"'),
        (float("-inf"), '"-inf"'),
        (decimal.Decimal("1.5"), "1.5"),
        (decimal.Decimal("NaN"), tag("decimal", "value", "NaN")),
        (decimal.Decimal("-Infinity"), tag("decimal", "value", "-Infinity")),
        ("plain", '"plain"'),
        ('tab\there "quoted" \u00e9', '"tab\\there \\"quoted\\" \u00e9"'),
        ("\ud800", json.dumps(repr("\ud800"))),
        (b"abc", tag("bytes", "data", "YWJj")),
        (bytearray(b"ab"), tag("bytearray", "data", "YWI=")),
        (b"", tag("bytes", "data", "")),
        (complex(1, 2), tag("complex", "value", "(1+2j)")),
        (datetime.datetime(2024, 1, 15, 10, 30), tag("datetime", "value", "2024-01-15T10:30:00")),
        (datetime.date(2024, 1, 15), tag("large_int", "value", "2024-01-15")),
        (DateLike("2020-02-02"), tag("datetime", "value", "2020-02-02")),
        (DateLike(ValueError("no")), '"DateLike()"'),
        (DateLike(5), '"DateLike()"'),
        (Decimal(), tag("decimal", "value", "not a number")),
        (Text(""), tag("large_int", "value", "")),
        (Text("12-3"), tag("large_int", "value", "12-3")),
        (Text("-9223372036854775809"), tag("large_int", "value", "-9223372036854775809")),
        (Text("007"), '"Text()"'),
        (Text("/home/jo"), tag("complex", "value", "/home/jo")),
        ({"b": 1, "a": 2}, '{"a":2,"b":1}'),
        ({1: "x", "1": "y"}, '{"1":"y"}'),
        ({(1, 2): None, "\ud800": 1}, '{"(1, 2)":null,"<key>":1}'),
        ({Raising(ValueError()): 1}, '{"<key>":1}'),
        ((1, "a"), '[1,"a"]'),
        ({3}, "[3]"),
        (frozenset({1}), '"frozenset({1})"'),
        ({"k": [1, (2, {"z": None, "a": [b"\x00", {4.5}]})]},
         '{"k":[1,[2,{"a":[{"__type__":"bytes","data":"AA=="},[4.5]],"z":null}]]}'),
        (Raising(ValueError()), '"<unserializable>"'),
        (Raising(RecursionError()), '"<unserializable>"'),
        (Raising(ValueError(), where=("__str__",)), '"r"'),
    ],
)
def test_value_table(value, text):
    assert to_json(value) == text


def test_int_beyond_the_text_digit_limit_is_unserializable():
    limit = sys.get_int_max_str_digits()
    try:
        sys.set_int_max_str_digits(640)
        assert to_json(10**700) == '"<unserializable>"'
    finally:
        sys.set_int_max_str_digits(limit)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, MemoryError])
def test_never_discards_interrupts_and_memory_errors(exc):
    with pytest.raises(exc):
        to_json([1, Raising(exc())])
    with pytest.raises(exc):
        to_json({Raising(exc()): 1})


def test_self_containing_containers_give_their_repr_text():
    d = {}
    d["self"] = d
    assert json.loads(to_json(d)) == {"self": "{'self': {...}}"}
    items = [1]
    items.append(items)
    assert json.loads(to_json(items)) == [1, "[1, [...]]"]
    # A shared value that is no cycle is converted wherever it appears.
    shared = [1]
    assert to_json([shared, (shared, {"s": shared})]) == '[[1],[[1],{"s":[1]}]]'


def deep_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def test_deep_nesting_is_bounded_on_the_main_thread_and_on_a_thread():
    value = deep_list(200_000)
    outputs = []
    thread = threading.Thread(target=lambda: outputs.append(to_json(value)))
    thread.start()
    thread.join()
    outputs.append(to_json(value))
    for text in outputs:
        assert text.startswith("[" * 100)
        inner = json.loads(text)
        while isinstance(inner, list):
            inner = inner[0]
        assert inner == "<unserializable>"

    # Below the host's own repr limit, the part past the bound keeps its text.
    shallow = json.loads(to_json(deep_list(400)))
    levels = 0
    while isinstance(shallow, list):
        shallow, levels = shallow[0], levels + 1
    assert shallow == repr(deep_list(400 - levels))


class Clearing:
    """Empties the container it is in when its text is taken."""

    def __init__(self):
        self.container = None

    def __repr__(self):
        self.container.clear()
        return "cleared"


@pytest.mark.parametrize("make", [
    lambda c: [c, 1, 2],
    lambda c: {"a": c, "b": 1, "c": 2},
    lambda c: {c, 1, 2},
])
def test_containers_changed_during_conversion_keep_their_snapshot(make):
    element = Clearing()
    container = make(element)
    element.container = container
    result = json.loads(to_json(container))
    values = sorted(map(str, result.values() if isinstance(result, dict) else result))
    assert values == ["1", "2", "cleared"]


class SneakyDict(dict):
    def items(self):
        raise AssertionError("not called")

    def __iter__(self):
        raise AssertionError("not called")


class SneakySet(set):
    def __iter__(self):
        raise AssertionError("not called")


class SneakyTuple(tuple):
    def __iter__(self):
        raise AssertionError("not called")


def test_subclasses_are_read_from_their_own_storage():
    assert to_json(SneakyDict(a=1)) == '{"a":1}'
    assert to_json(SneakySet([2])) == "[2]"
    assert to_json(SneakyTuple((3, 4))) == "[3,4]"


@pytest.mark.parametrize("data, encoded", [
    (b"", ""), (b"f", "Zg=="), (b"fo", "Zm8="), (b"foo", "Zm9v"), (b"foob", "Zm9vYg=="),
    (b"fooba", "Zm9vYmE="), (b"foobar", "Zm9vYmFy"),
])
def test_base64_rfc4648_vectors(data, encoded):
    assert hooks.base64_encode(data) == encoded


def test_base64_of_every_byte_value():
    data = bytes(range(256)) * 3 + b"\xff\xfe"
    assert hooks.base64_encode(data) == base64.b64encode(data).decode()


@pytest.mark.parametrize(
    "source, text",
    [
        ("3.0", "3.0"),
        ("-2.5", "-2.5"),
        ("0.1", "0.1"),
        ("0.0", "0.0"),
        ("-0.0", "-0.0"),
        ("123.456", "123.456"),
        ("1e15", "1000000000000000.0"),
        ("9999999999999998.0", "9999999999999998.0"),
        ("1e16", "1e16"),
        ("123456789012345678.0", "1.2345678901234568e17"),
        ("1e21", "1e21"),
        ("0.00001", "0.00001"),
        ("-1e-5", "-0.00001"),
        ("0.000123", "0.000123"),
        ("0.000001", "1e-6"),
        ("1.5e-7", "1.5e-7"),
        ("1.7976931348623157e308", "1.7976931348623157e308"),
        ("5e-324", "5e-324"),
        ("9007199254740993.0", "9007199254740992.0"),
        ("0", "0"),
        ("-5", "-5"),
        ("-9223372036854775808", "-9223372036854775808"),
        ("18446744073709551615", "18446744073709551615"),
        ("true", "true"),
        ("null", "null"),
        (r'"q\"b\\s/\/"', r'"q\"b\\s//"'),
        (r'"\b\t\n\f\r"', r'"\b\t\n\f\r"'),
        (r'"\u0000\u0001\u000b\u001F"', r'"\u0000\u0001\u000b\u001f"'),
        ('"\u007f\u00e9\u2028\U0001F600"', '"\u007f\u00e9\u2028\U0001F600"'),
        ('{ "b" : [ 1 , 2 ] , "a" : { "d" : null , "c" : true } , "e": [] , "f": {} }',
         '{"a":{"c":true,"d":null},"b":[1,2],"e":[],"f":{}}'),
    ],
)
def test_text_forms(source, text):
    assert hooks.json_text(source) == text


def test_object_keys_in_byte_order_at_every_level():
    keys = ["\u00e9", "z", "Z", "_", "a", "\U0001F600", "\uffff", "aa", ""]
    obj = {k: {k2: 0 for k2 in keys} for k in keys}
    text = hooks.json_text(json.dumps(obj))
    order = sorted(keys, key=lambda k: k.encode())
    inner = "{" + ",".join(f'"{k}":0' for k in order) + "}"
    assert text == "{" + ",".join(f'"{k}":{inner}' for k in order) + "}"


def test_deep_text_does_not_exhaust_the_stack():
    depth = 500_000
    source = "[" * depth + "]" * depth
    assert hooks.json_text(source) == source


def float_text(x):
    """The expected text of a finite double, from the host's shortest repr digits."""
    if x == 0:
        return "-0.0" if math.copysign(1.0, x) < 0 else "0.0"
    sign = "-" if x < 0 else ""
    d = decimal.Decimal(repr(abs(x))).as_tuple()
    point = len(d.digits) + d.exponent
    digits = "".join(map(str, d.digits)).rstrip("0")
    if len(digits) <= point <= 16:
        body = digits + "0" * (point - len(digits)) + ".0"
    elif 0 < point <= 16:
        body = digits[:point] + "." + digits[point:]
    elif -5 < point <= 0:
        body = "0." + "0" * -point + digits
    else:
        body = digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e" + str(point - 1)
    return sign + body


def test_doubles_use_the_shortest_digits_that_read_back():
    rng = random.Random(20240115)
    values = [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(3000)]
    values += [rng.uniform(-1, 1) * 10.0 ** rng.randint(-8, 20) for _ in range(3000)]
    values += [float(n) for n in range(-50, 50)] + [0.1 * n for n in range(50)]
    for x in values:
        if not math.isfinite(x):
            continue
        text = to_json(x)
        assert text == float_text(x), x
        assert float(text) == x
