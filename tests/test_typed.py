"""TypedValue and the typed-value functions num_array, var_array, typed_map
and u256, and the reading of typed extension payloads (ext 31 to 34) back
into Python objects.

The payload a TypedValue holds and the reader of ext 31..34 are reached
through the test-only module (typed_value_parts, typed_ext_to_py), which
runs the same reader the value bridge calls."""

import math
import struct
import threading

import numpy
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from helpers import INT_BOUNDARIES, outcome, raised, run_together
import qxpyobjects._qxobjects as qx
import qxpyobjects._qxobjects_testing as t

FLT_MAX = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]


def parts(value):
    return t.typed_value_parts(value)


def payload(value):
    return parts(value)[1]


def read(ext_type, data):
    return t.typed_ext_to_py(ext_type, bytes(data))


def varint(n):
    if n < 1 << 6:
        return bytes([n])
    if n < 1 << 14:
        return (n | 0x4000).to_bytes(2, "big")
    if n < 1 << 30:
        return (n | 0x80000000).to_bytes(4, "big")
    return (n | 0xC0 << 56).to_bytes(8, "big")


def wire_error(debug):
    return f"typed wire error: {debug}"


# name, code, struct format, values spanning the range
FIXED = [
    ("u8", 0, "B", [0, 1, 127, 128, 255]),
    ("i8", 1, "b", [-128, -1, 0, 1, 127]),
    ("u16", 2, "H", [0, 1, 255, 256, 65535]),
    ("i16", 3, "h", [-32768, -1, 0, 32767]),
    ("u32", 4, "I", [0, 1, 2**31, 2**32 - 1]),
    ("i32", 5, "i", [-(2**31), -1, 0, 2**31 - 1]),
    ("u64", 6, "Q", [0, 1, 2**30, 2**31, 2**63, 2**64 - 1]),
    ("i64", 7, "q", [-(2**63), -(2**30) - 1, -1, 0, 2**30, 2**63 - 1]),
    ("f32", 8, "f", [0.0, -0.0, 1.5, 0.1, -FLT_MAX, float("inf"), 1e-45]),
    ("f64", 9, "d", [0.0, -0.0, 1.0, 0.1, -2.5, 1e308, 5e-324, float("-inf")]),
    ("bool", 10, "?", [True, False, True]),
]

# dtype, smallest and largest accepted integer
INT_RANGES = [
    ("u8", 0, 255),
    ("i8", -128, 127),
    ("u16", 0, 2**16 - 1),
    ("i16", -(2**15), 2**15 - 1),
    ("u32", 0, 2**32 - 1),
    ("i32", -(2**31), 2**31 - 1),
    ("u64", 0, 2**64 - 1),
    ("i64", -(2**63), 2**63 - 1),
]


class Index:
    """An integer-like object: accepted wherever an int is."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# ---- TypedValue --------------------------------------------------------------------


def test_class_declaration():
    assert qx.TypedValue.__module__ == "qxpyobjects._qxobjects"
    assert qx.TypedValue.__name__ == qx.TypedValue.__qualname__ == "TypedValue"
    assert raised(lambda: qx.TypedValue(), TypeError)
    value = qx.u256(bytes(32))
    assert type(value) is qx.TypedValue
    with pytest.raises(AttributeError):
        value.extra = 1
    with pytest.raises(TypeError):

        class Derived(qx.TypedValue):
            pass


def test_class_cannot_be_changed_from_python():
    # One class per process: a change would reach every user of the module.
    for change in (lambda: setattr(qx.TypedValue, "__repr__", lambda self: "changed"),
                   lambda: setattr(qx.TypedValue, "__eq__", lambda self, other: True),
                   lambda: delattr(qx.TypedValue, "__repr__")):
        error = raised(change, TypeError)
        assert str(error).startswith("cannot ") and "immutable type 'qxpyobjects._qxobjects.TypedValue'" in str(error)
    assert repr(qx.u256(bytes(32))) == "<TypedValue u256>"


def test_equality_and_hash_are_identity():
    a = qx.num_array([1], "u8")
    b = qx.num_array([1], "u8")
    assert a == a and a != b and not (a == b)
    assert parts(a) == parts(b)
    assert len({a, b}) == 2 and hash(a) == object.__hash__(a)


@pytest.mark.parametrize(
    "make, name",
    [
        (lambda: qx.u256(bytes(32)), "u256"),
        (lambda: qx.num_array([1, 2], "u16"), "num_array"),
        (lambda: qx.var_array(["a"], "str"), "var_array/seq"),
        (lambda: qx.var_array(["a"], "str", "dir"), "var_array/dir"),
        (lambda: qx.typed_map([], "u8", [], "u8"), "typed_map"),
    ],
)
def test_repr_names_the_held_value(make, name):
    assert repr(make()) == f"<TypedValue {name}>"


def test_text_signatures():
    assert qx.u256.__text_signature__ == "(value)"
    assert qx.num_array.__text_signature__ == "(data, dtype)"
    assert qx.var_array.__text_signature__ == '(items, kind, layout="seq")'
    assert qx.typed_map.__text_signature__ == "(keys, key_dtype, vals, val_dtype, sorted=True)"
    for fn in (qx.u256, qx.num_array, qx.var_array, qx.typed_map):
        assert fn.__module__ == "qxpyobjects._qxobjects"


# ---- u256 --------------------------------------------------------------------------

U256 = bytes(range(32))


@pytest.mark.parametrize(
    "value",
    [U256, bytearray(U256), list(U256), tuple(U256), memoryview(U256), [Index(b) for b in U256]],
    ids=["bytes", "bytearray", "list", "tuple", "memoryview", "index"],
)
def test_u256_accepts_bytes_and_sequences_of_byte_ints(value):
    made = qx.u256(value)
    assert repr(made) == "<TypedValue u256>"
    assert parts(made) == ("u256", U256)


@pytest.mark.parametrize("value, length", [(bytes(31), 31), (bytearray(33), 33), ([0] * 31, 31), (b"", 0)])
def test_u256_of_another_length(value, length):
    error = raised(lambda: qx.u256(value), ValueError)
    assert str(error) == f"u256 must be exactly 32 bytes, got {length}"


class BadSequence:
    def __len__(self):
        return 32

    def __getitem__(self, i):
        raise RuntimeError("no items here")


@pytest.mark.parametrize(
    "value",
    ["a" * 32, 5, None, [256] * 32, [-1] * 32, ["a"] * 32, [1.0] * 32, {i: i for i in range(32)}, iter(U256),
     BadSequence()],
    ids=["str", "int", "none", "256", "negative", "str-items", "float-items", "dict", "iterator", "raising"],
)
def test_u256_refuses_what_it_cannot_read(value):
    error = raised(lambda: qx.u256(value), ValueError)
    assert type(error) is ValueError
    assert str(error) == "u256 expects bytes/bytearray/list[int] of length 32"
    assert error.__cause__ is None and error.__context__ is None


class Stop(BaseException):
    """Neither an Exception nor one of Python's own: must never be swallowed."""


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError, Stop])
def test_u256_lets_what_is_not_an_ordinary_exception_through(error):
    class Byte:
        def __index__(self):
            raise error("from __index__")

    value = [Byte()] * 32
    for call in (lambda: qx.u256(value), lambda: qx.num_array([value], "u256"),
                 lambda: qx.typed_map([value], "u256", [1], "u8"), lambda: qx.typed_map([1], "u8", [value], "u256")):
        got = raised(call)
        assert type(got) is error and got.args == ("from __index__",)


def test_u256_argument_errors():
    assert str(raised(lambda: qx.u256(), TypeError)) == "u256() missing 1 required positional argument: 'value'"
    assert parts(qx.u256(value=U256)) == ("u256", U256)


# ---- num_array ---------------------------------------------------------------------


@pytest.mark.parametrize("name, code, fmt, values", FIXED, ids=[f[0] for f in FIXED])
def test_num_array_packs_like_struct(name, code, fmt, values):
    made = qx.num_array(values, name)
    expected = bytes([code]) + struct.pack(f"<{len(values)}{fmt}", *values)
    assert parts(made) == (31, expected)
    back = read(31, expected)
    assert back == list(struct.unpack(f"<{len(values)}{fmt}", expected[1:]))
    assert [type(v) for v in back] == [type(v) for v in struct.unpack(f"<{len(values)}{fmt}", expected[1:])]


@pytest.mark.parametrize("name, code, fmt, values", FIXED, ids=[f[0] for f in FIXED])
@pytest.mark.parametrize("count", [0, 1, 31, 32, 255, 256, 1000])
def test_num_array_sizes(name, code, fmt, values, count):
    items = [values[i % len(values)] for i in range(count)]
    expected = bytes([code]) + struct.pack(f"<{count}{fmt}", *items)
    assert payload(qx.num_array(items, name)) == expected
    assert read(31, expected) == list(struct.unpack(f"<{count}{fmt}", expected[1:]))


def test_num_array_worked_payloads():
    made = qx.num_array([1, 2], "u16")
    assert repr(made) == "<TypedValue num_array>"
    assert payload(made) == bytes.fromhex("0201000200")
    assert payload(qx.num_array([], "u8")) == b"\x00"
    assert payload(qx.num_array([1], "f64")) == b"\x09" + struct.pack("<d", 1.0)
    assert payload(qx.num_array([True, False, True], "bool")) == bytes.fromhex("0a010001")
    assert payload(qx.num_array([1.5], "f32")) == bytes.fromhex("080000c03f")


@pytest.mark.parametrize("name, low, high", INT_RANGES, ids=[r[0] for r in INT_RANGES])
def test_num_array_integer_ranges(name, low, high):
    code = [r[0] for r in INT_RANGES].index(name)
    fmt = "BbHhIiQq"[code]
    items = [low, high, Index(low), Index(high), True]
    assert payload(qx.num_array(items, name)) == bytes([code]) + struct.pack(f"<5{fmt}", low, high, low, high, 1)
    for bad in (low - 1, high + 1, Index(high + 1), 2**100, -(2**100)):
        error = raised(lambda: qx.num_array([0, bad], name), OverflowError)
        assert type(error) is OverflowError
        assert not getattr(error, "__notes__", None)
        if name not in ("u64", "i64"):
            if not (isinstance(bad, int) and abs(bad) == 2**100):
                assert str(error) == "out of range integral type conversion attempted"


@pytest.mark.parametrize("name", [r[0] for r in INT_RANGES])
def test_num_array_exact_ints_read_as_the_converter_reads(name):
    # An exact int is read in place; an integer-like object goes through the
    # binding layer's converter: the same element or the same error, on both
    # sides of 2^k for every k up to 66.
    for value in INT_BOUNDARIES:
        assert outcome(lambda: payload(qx.num_array([value], name))) == outcome(
            lambda: payload(qx.num_array([Index(value)], name))), value


@pytest.mark.parametrize("name", [r[0] for r in INT_RANGES])
@pytest.mark.parametrize("bad", ["1", 1.0, None, b"\x01", [1]])
def test_num_array_integers_refuse_non_integers(name, bad):
    error = raised(lambda: qx.num_array([1, bad], name), TypeError)
    assert type(error) is TypeError
    assert not getattr(error, "__notes__", None)


def test_num_array_floats():
    class Floaty:
        def __float__(self):
            return 2.5

    assert payload(qx.num_array([1, Floaty(), 2**70, True], "f64")) == b"\x09" + struct.pack(
        "<4d", 1.0, 2.5, float(2**70), 1.0
    )
    nan = payload(qx.num_array([float("nan")], "f64"))
    assert math.isnan(struct.unpack("<d", nan[1:])[0])
    for bad in ("1.5", None, [1.0]):
        assert type(raised(lambda: qx.num_array([bad], "f64"), TypeError)) is TypeError
    assert type(raised(lambda: qx.num_array([2**2000], "f64"), OverflowError)) is OverflowError


def test_num_array_f32_rounds_like_binary32():
    # Beyond the largest binary32 value, round to nearest: ties go to infinity.
    half_ulp = 2.0**103
    items = [1e300, -1e300, FLT_MAX + half_ulp, FLT_MAX + half_ulp / 2, 0.1, 1e-50]
    with numpy.errstate(over="ignore"):
        expected = numpy.array(items, dtype=numpy.float64).astype(numpy.float32).tobytes()
    assert payload(qx.num_array(items, "f32")) == b"\x08" + expected
    assert read(31, b"\x08" + expected)[:3] == [math.inf, -math.inf, math.inf]
    assert read(31, b"\x08" + expected)[3] == FLT_MAX


def test_num_array_bool_accepts_only_bools():
    assert payload(qx.num_array([numpy.bool_(True), numpy.False_, True], "bool")) == bytes.fromhex("0a010001")
    for bad, text in [
        (1, "'int' object is not an instance of 'bool'"),
        (None, "'None' is not an instance of 'bool'"),
        (numpy.int64(1), "'int64' object is not an instance of 'bool'"),
    ]:
        error = raised(lambda: qx.num_array([True, bad], "bool"), TypeError)
        assert str(error) == text and not getattr(error, "__notes__", None)


def test_num_array_u256_elements():
    made = qx.num_array([U256, bytearray(32), list(range(32, 64))], "u256")
    assert payload(made) == b"\x0b" + U256 + bytes(32) + bytes(range(32, 64))
    assert read(31, payload(made)) == [U256, bytes(32), bytes(range(32, 64))]
    error = raised(lambda: qx.num_array([bytes(31)], "u256"), ValueError)
    assert str(error) == "u256 must be exactly 32 bytes, got 31"
    error = raised(lambda: qx.num_array(["x" * 32], "u256"), ValueError)
    assert str(error) == "u256 expects bytes/bytearray/list[int] of length 32"


@pytest.mark.parametrize("dtype", ["U8", "u8 ", "int", "str", "bin", "", "u\x00"])
def test_num_array_unknown_dtype_before_any_element(dtype):
    error = raised(lambda: qx.num_array(["not a number"], dtype), ValueError)
    assert str(error) == f"num_array: unknown dtype '{dtype}' (expected u8..i64/f32/f64/bool/u256)"


def test_num_array_argument_errors():
    error = raised(lambda: qx.num_array((1, 2), "u8"), TypeError)
    assert str(error) == "'tuple' object is not an instance of 'list'"
    assert error.__notes__ == ["while processing 'data'"]
    # Parameters are converted in order: the first bad one is reported.
    error = raised(lambda: qx.num_array(None, 5), TypeError)
    assert str(error) == "'None' is not an instance of 'list'" and error.__notes__ == ["while processing 'data'"]
    error = raised(lambda: qx.num_array([1], 5), TypeError)
    assert str(error) == "'int' object is not an instance of 'str'" and error.__notes__ == ["while processing 'dtype'"]
    error = raised(lambda: qx.num_array([1]), TypeError)
    assert str(error) == "num_array() missing 1 required positional argument: 'dtype'"
    assert payload(qx.num_array(dtype="u8", data=[7])) == b"\x00\x07"


def test_num_array_takes_list_subclasses():
    class Items(list):
        def __iter__(self):
            raise AssertionError("read by index, not iterated")

    assert payload(qx.num_array(Items([1, 2]), "u8")) == b"\x00\x01\x02"


# ---- reading a list that changes during the walk -------------------------------------


class Mutate:
    """An element whose conversion changes the list being read."""

    def __init__(self, target, action, value=0):
        self.target, self.action, self.value = target, action, value

    def __index__(self):
        self.action(self.target)
        return self.value


def test_list_that_shrinks_ends_the_walk():
    items = [1, 2, None, 4, 5]
    items[2] = Mutate(items, lambda lst: lst.__delitem__(slice(3, None)), 3)
    assert payload(qx.num_array(items, "u8")) == b"\x00\x01\x02\x03"
    items = [1, None, 3, 4]
    items[1] = Mutate(items, lambda lst: lst.pop(), 2)
    assert payload(qx.num_array(items, "u8")) == b"\x00\x01\x02\x03"


def test_list_that_grows_keeps_its_starting_length():
    items = [1, None, 3]
    items[1] = Mutate(items, lambda lst: lst.extend([7, 8, 9]), 2)
    assert payload(qx.num_array(items, "u8")) == b"\x00\x01\x02\x03"
    assert len(items) == 6


def test_replaced_items_are_read_as_they_are_when_reached():
    items = [1, None, 3]
    items[1] = Mutate(items, lambda lst: lst.__setitem__(2, 9), 2)
    assert payload(qx.num_array(items, "u8")) == b"\x00\x01\x02\x09"


def test_typed_map_reports_a_column_that_shrank():
    keys = [1, None, 3]
    keys[1] = Mutate(keys, lambda lst: lst.pop(), 2)
    error = raised(lambda: qx.typed_map(keys, "u8", [1, 2, 3], "u8"), ValueError)
    assert str(error) == wire_error('Invalid("typed_map key/value count mismatch")')


# ---- typed_map ---------------------------------------------------------------------


def test_typed_map_worked_payloads():
    made = qx.typed_map(["a", "bc"], "str", [1, 2], "u8")
    assert repr(made) == "<TypedValue typed_map>"
    assert parts(made) == (34, bytes.fromhex("0c00010205000161626301 02".replace(" ", "")))
    assert payload(qx.typed_map([], "u8", [], "u8")) == bytes.fromhex("0000010000")
    assert payload(qx.typed_map([], "u8", [], "u8", False)) == bytes.fromhex("0000000000")
    assert payload(qx.typed_map([], "u8", [], "u8", sorted=numpy.bool_(False))) == bytes.fromhex("0000000000")
    assert payload(qx.typed_map([], "u8", [], "u8", sorted=True)) == bytes.fromhex("0000010000")
    # Keys are neither sorted nor checked.
    assert payload(qx.typed_map([2, 1, 2], "u8", [0, 0, 0], "u8")) == bytes.fromhex("000001030302010200 0000".replace(" ", ""))


def test_typed_map_bool_and_bin_columns():
    made = qx.typed_map([True, False], "bool", [b"x", bytearray(b"yz")], "bin")
    assert payload(made) == bytes.fromhex("0a0d0102020100") + bytes.fromhex("0001") + b"xyz"
    assert read(34, payload(made)) == {True: b"x", False: b"yz"}


@pytest.mark.parametrize("name, code, fmt, values", FIXED, ids=[f[0] for f in FIXED])
def test_typed_map_fixed_columns_pack_like_struct(name, code, fmt, values):
    values = [v for v in values if not (isinstance(v, float) and math.isnan(v))]
    region = struct.pack(f"<{len(values)}{fmt}", *values)
    expected = bytes([code, code, 1]) + varint(len(values)) + varint(len(region)) + region + region
    made = qx.typed_map(values, name, values, name)
    assert payload(made) == expected
    unpacked = struct.unpack(f"<{len(values)}{fmt}", region)
    assert read(34, expected) == dict(zip(unpacked, unpacked))


def test_typed_map_u256_and_var_columns():
    keys = [U256, bytes(32)]
    made = qx.typed_map(keys, "u256", ["é", ""], "str")
    region = U256 + bytes(32)
    values = "é".encode()
    expected = bytes([11, 12, 1, 2]) + varint(len(region)) + region + bytes([0, len(values)]) + values
    assert payload(made) == expected
    assert read(34, expected) == {U256: "é", bytes(32): ""}


def test_typed_map_length_mismatch():
    error = raised(lambda: qx.typed_map([1, 2], "u8", [3], "u8"), ValueError)
    assert str(error) == "typed_map: keys/vals length mismatch (2 vs 1)"
    # Before any dtype is looked at.
    error = raised(lambda: qx.typed_map([], "nope", [3], "nope"), ValueError)
    assert str(error) == "typed_map: keys/vals length mismatch (0 vs 1)"


def test_typed_map_order_of_checks():
    expected = "(expected u8..i64/f32/f64/bool/u256/str/bin)"
    error = raised(lambda: qx.typed_map([1], "utf8", ["x"], "nope"), ValueError)
    assert str(error) == f"typed_map: unknown dtype 'utf8' {expected}"
    # The key column is complete before the value dtype is looked at.
    error = raised(lambda: qx.typed_map(["x"], "u8", [1], "nope"), TypeError)
    assert not getattr(error, "__notes__", None)
    error = raised(lambda: qx.typed_map([1], "u8", [1], "nope"), ValueError)
    assert str(error) == f"typed_map: unknown dtype 'nope' {expected}"
    error = raised(lambda: qx.typed_map([1], "u8", ["x"], "u8"), TypeError)
    assert not getattr(error, "__notes__", None)


@pytest.mark.parametrize(
    "call, text, note",
    [
        (lambda: qx.typed_map((1,), 1, None, 1, 1), "'tuple' object is not an instance of 'list'", "keys"),
        (lambda: qx.typed_map([1], 1, None, 1, 1), "'int' object is not an instance of 'str'", "key_dtype"),
        (lambda: qx.typed_map([1], "u8", None, 1, 1), "'None' is not an instance of 'list'", "vals"),
        (lambda: qx.typed_map([1], "u8", [1], b"u8", 1), "'bytes' object is not an instance of 'str'", "val_dtype"),
        (lambda: qx.typed_map([1], "u8", [1], "u8", 1), "'int' object is not an instance of 'bool'", "sorted"),
    ],
)
def test_typed_map_argument_errors(call, text, note):
    error = raised(call, TypeError)
    assert str(error) == text and error.__notes__ == [f"while processing '{note}'"]


def test_str_and_bin_elements():
    made = qx.typed_map(["k1", "k2", "k3", "k4"], "str", [b"\x00", bytearray(b"\x01\x02"), [255, Index(7)], ()], "bin")
    assert read(34, payload(made)) == {"k1": b"\x00", "k2": b"\x01\x02", "k3": b"\xff\x07", "k4": b""}

    class Text(str):
        def __str__(self):
            return "other"

    assert read(34, payload(qx.typed_map([Text("own")], "str", [1], "u8"))) == {"own": 1}
    cases = [
        ("str", 1, TypeError, "'int' object is not an instance of 'str'"),
        ("str", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
        ("bin", "x", TypeError, "Can't extract `str` to `Vec`"),
        ("bin", 5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ("bin", [256], OverflowError, "out of range integral type conversion attempted"),
        ("bin", [-1], OverflowError, "out of range integral type conversion attempted"),
        ("bin", ["a"], TypeError, None),
    ]
    for dtype, bad, kind, text in cases:
        good = "ok" if dtype == "str" else b"ok"
        error = raised(lambda: qx.typed_map(["k", "k2"], "str", [good, bad], dtype), kind)
        assert type(error) is kind
        if text is not None:
            assert str(error) == text
        assert not getattr(error, "__notes__", None)
    error = raised(lambda: qx.typed_map(["\ud800"], "str", [1], "u8"), UnicodeEncodeError)
    assert type(error) is UnicodeEncodeError


# ---- var_array ---------------------------------------------------------------------


def test_var_array_worked_payloads():
    seq = qx.var_array(["ab", "", "c"], "str")
    assert parts(seq) == (32, bytes.fromhex("000302616200 0163".replace(" ", "")))
    assert repr(seq) == "<TypedValue var_array/seq>"
    direct = qx.var_array(["ab", "", "c"], "str", "dir")
    assert parts(direct) == (33, bytes.fromhex("0003000202616263"))
    made = qx.var_array([b"a", bytearray(b"b")], "bin", layout="dir")
    assert repr(made) == "<TypedValue var_array/dir>"
    assert parts(made) == (33, bytes.fromhex("0102000161 62".replace(" ", "")))
    assert parts(qx.var_array([], "bin", "seq")) == (32, b"\x01\x00")


def test_var_array_order_of_checks():
    error = raised(lambda: qx.var_array([1], "text"), ValueError)
    assert str(error) == "var_array: unknown kind 'text' (expected str|bin)"
    # Items are converted before the layout is looked at.
    error = raised(lambda: qx.var_array([1], "str", "tree"), TypeError)
    assert str(error) == "'int' object is not an instance of 'str'" and not getattr(error, "__notes__", None)
    error = raised(lambda: qx.var_array(["a"], "str", "tree"), ValueError)
    assert str(error) == "var_array: unknown layout 'tree' (expected seq|dir)"
    error = raised(lambda: qx.var_array(["a"], "bin"), TypeError)
    assert str(error) == "Can't extract `str` to `Vec`"
    error = raised(lambda: qx.var_array(("a",), "str"), TypeError)
    assert error.__notes__ == ["while processing 'items'"]
    error = raised(lambda: qx.var_array(["a"], "str", None), TypeError)
    assert error.__notes__ == ["while processing 'layout'"]


def test_var_array_copies_bytearrays():
    buffer = bytearray(b"abc")
    made = qx.var_array([buffer, buffer], "bin")
    buffer[0] = ord("z")
    assert read(32, payload(made)) == [b"abc", b"abc"]


@settings(max_examples=200, deadline=None)
@given(st.lists(st.text(max_size=80), max_size=70), st.sampled_from(["seq", "dir"]))
def test_var_array_str_round_trip(items, layout):
    made = qx.var_array(items, "str", layout)
    ext_type, data = parts(made)
    assert ext_type == (32 if layout == "seq" else 33)
    assert read(ext_type, data) == items


@settings(max_examples=200, deadline=None)
@given(st.lists(st.binary(max_size=300), max_size=70), st.sampled_from(["seq", "dir"]))
def test_var_array_bin_round_trip(items, layout):
    made = qx.var_array(items, "bin", layout)
    assert read(*parts(made)) == items


@settings(max_examples=200, deadline=None)
@given(st.dictionaries(st.text(max_size=20), st.integers(-(2**63), 2**63 - 1), max_size=50), st.booleans())
def test_typed_map_round_trip(mapping, declared_sorted):
    made = qx.typed_map(list(mapping), "str", list(mapping.values()), "i64", declared_sorted)
    data = payload(made)
    assert data[2] == int(declared_sorted)
    assert read(34, data) == mapping


# ---- reading ext 31..34 ------------------------------------------------------------


@pytest.mark.parametrize(
    "ext_type, hex_payload, expected",
    [
        (31, "0a0002", [False, True]),
        (31, "0a", []),
        (31, "00", []),
        (31, "01ff80", [-1, -128]),
        (31, "06ffffffffffffffff", [2**64 - 1]),
        (31, "07ffffffffffffff7f", [2**63 - 1]),
        (34, "000001020201010a0b", {1: 11}),
        (34, "0000010000", {}),
        (33, "010100ff", [b"\xff"]),
        (33, "0102020200aabb", [b"", b"\xbb"]),  # bytes before the first offset belong to no item
        (32, "010201010102", [b"\x01", b"\x02"]),
        (32, "0000", []),
        (33, "0000", []),
    ],
)
def test_reading_payloads(ext_type, hex_payload, expected):
    got = read(ext_type, bytes.fromhex(hex_payload))
    assert got == expected
    assert [type(v) for v in got] == [type(v) for v in expected]


def test_typed_map_keeps_the_last_value_at_the_first_position():
    made = qx.typed_map([1, 2, 1], "u8", [10, 20, 30], "u16")
    result = read(34, payload(made))
    assert result == {1: 30, 2: 20} and list(result) == [1, 2]


def test_f32_widens_exactly():
    data = b"\x08" + struct.pack("<2f", 0.1, 1e-45)
    assert read(31, data) == list(struct.unpack("<2f", data[1:]))


@pytest.mark.parametrize(
    "ext_type, hex_payload, debug",
    [
        (31, "", "Truncated"),
        (31, "0201", 'Invalid("numarray block length")'),
        (31, "0c", 'Invalid("numarray tag")'),
        (31, "ff00", 'Invalid("numarray tag")'),
        (32, "", "Truncated"),
        (32, "00", "Truncated"),
        (32, "0040", "Truncated"),
        (32, "02", 'Invalid("vararray tag")'),
        (32, "000500", 'Invalid("vararray count exceeds payload")'),
        (33, "02", 'Invalid("vararray tag")'),
        (33, "00", "Truncated"),
        (33, "000500", 'Invalid("vararray count exceeds payload")'),
        (33, "000200", "Truncated"),
        (33, "0002000561", 'Invalid("vararray offset")'),
        (34, "000001", "Truncated"),
        (34, "0000010500", 'Invalid("typedmap count exceeds payload")'),
        (34, "0e00010000", 'Invalid("typedmap tag")'),
        (34, "000201010101020304", 'Invalid("typedmap num region length")'),
        (34, "0c00010102056107", 'Invalid("typedmap offset")'),
        (34, "00000101", "Truncated"),
    ],
)
def test_reading_malformed_payloads(ext_type, hex_payload, debug):
    error = raised(lambda: read(ext_type, bytes.fromhex(hex_payload)), ValueError)
    assert type(error) is ValueError
    assert str(error) == wire_error(debug)


@pytest.mark.parametrize(
    "ext_type, hex_payload, message",
    [
        (32, "00020561", "var_array str"),
        (32, "01020561", "var_array bin"),
        (32, "000101ff", "var_array str"),
        (32, "0002016101", "var_array str"),  # the second item runs past the end
        (33, "000100ff", "var_array str"),
        (33, "0002000161ff", "var_array str"),
        (34, "0c00010102 00ff 05".replace(" ", ""), "typedmap str not utf8"),
        (34, "000c010101 01 00ff".replace(" ", ""), "typedmap str not utf8"),
    ],
)
def test_reading_bad_items_shows_the_bare_message(ext_type, hex_payload, message):
    error = raised(lambda: read(ext_type, bytes.fromhex(hex_payload)), ValueError)
    assert str(error) == f"typed wire error: {message}"
    assert error.__cause__ is None and error.__context__ is None


def test_large_dir_array_reads_in_one_pass():
    # A million items: reading item i by walking from the first would take
    # about 5 * 10^11 steps; one pass finishes at once.
    items = [b"x"] * 1_000_000
    made = qx.var_array(items, "bin", "dir")
    assert read(33, payload(made)) == items


# ---- threads -----------------------------------------------------------------------


def test_num_array_from_many_threads():
    threads = 8
    shared = list(range(-5000, 5000))
    expected = b"\x07" + struct.pack(f"<{len(shared)}q", *shared)
    results = [None] * threads

    def work(slot):
        results[slot] = [payload(qx.num_array(shared, "i64")) for _ in range(50)]

    run_together(work, threads)
    assert all(r == [expected] * 50 for r in results)


def test_num_array_of_a_list_changed_by_another_thread():
    threads = 4
    barrier = threading.Barrier(threads + 1)
    shared = list(range(1000))
    stop = threading.Event()
    seen = []

    def mutate():
        barrier.wait()
        while not stop.is_set():
            shared.append(7)
            del shared[-1]
            shared.pop()
            shared.append(999)

    def read_it():
        barrier.wait()
        for _ in range(200):
            data = payload(qx.num_array(shared, "u16"))
            values = struct.unpack(f"<{(len(data) - 1) // 2}H", data[1:])
            seen.append(len(values) <= 1001 and all(v < 1000 or v == 7 for v in values))

    mutator = threading.Thread(target=mutate)
    readers = [threading.Thread(target=read_it) for _ in range(threads)]
    mutator.start()
    for r in readers:
        r.start()
    for r in readers:
        r.join()
    stop.set()
    mutator.join()
    assert len(seen) == threads * 200 and all(seen)
