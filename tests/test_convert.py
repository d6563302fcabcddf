"""The value bridge: Python objects to values (type order, integers, text,
depth, datetimes, dicts and lists read one step at a time) and values back to
Python (last-wins and first-wins maps, fdmaps, extensions), through the
test-only module's hooks and the MessagePack functions."""

import datetime
import math
import struct
import sys

import msgpack
import pytest

from helpers import raised
import qxpyobjects._qxobjects as qx
import qxpyobjects._qxobjects_testing as t

UTC = datetime.timezone.utc
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=UTC)
dump = t.to_value_dump


def nest(depth, inner):
    value = inner
    for _ in range(depth):
        value = [value]
    return value


def is_panic(error, text):
    return type(error).__name__ == "PanicException" and not isinstance(error, Exception) and str(error) == text


# ---- Python -> Value ---------------------------------------------------------------------

class IntWithStr(int):
    def __str__(self):
        return "not a number"


class OtherText(str):
    def __str__(self):
        return "other"


class FloatWithFloat(float):
    def __float__(self):
        return 2.0


class Blob(bytes):
    pass


class Buffer(bytearray):
    pass


class Row(tuple):
    pass


class Items(list):
    pass


class Mapping(dict):
    pass


class Thing:
    pass


DUMPS = [
    (None, "nil"),
    (True, "true"),
    (False, "false"),
    (255, "255"),
    (-1, "-1"),
    (2**63 - 1, "9223372036854775807"),
    (2**63, "9223372036854775808u"),
    (2**64 - 1, "18446744073709551615u"),
    (-(2**63), "-9223372036854775808"),
    (-(2**63) - 1, "bigint(ff7fffffffffffffff)"),
    (2**64, "bigint(010000000000000000)"),
    (-(2**64), "bigint(ff0000000000000000)"),
    (2**71, "bigint(00800000000000000000)"),
    (-(2**71), "bigint(800000000000000000)"),
    (IntWithStr(7), "7"),
    (1.5, "1.5"),
    (FloatWithFloat(1.5), "1.5"),
    ("a\"b", '"a\\"b"'),
    (OtherText("text"), '"other"'),
    ("a\ud800b", '"a\\xef\\xbf\\xbd\\xef\\xbf\\xbd\\xef\\xbf\\xbdb"'),
    ("\udfff\ud800", '"' + "\\xef\\xbf\\xbd" * 6 + '"'),
    ("é", '"\\xc3\\xa9"'),
    (b"\x01\x02", "bin(0102)"),
    (Blob(b"\x03"), "bin(03)"),
    (bytearray(b"\x04"), "bin(04)"),
    (Buffer(b"\x05"), "bin(05)"),
    ((1, "a"), '[1, "a"]'),
    (Row((1,)), "[1]"),
    (Items([None]), "[nil]"),
    ({"k": [1], 2: None}, '{"k": [1], 2: nil}'),
    (Mapping(a=1), '{"a": 1}'),
    (EPOCH + datetime.timedelta(seconds=5, microseconds=500000), "ts(5, 500000000)"),
    (datetime.datetime(1, 1, 1, tzinfo=UTC), "ts(-62135596800, 0)"),
]


@pytest.mark.parametrize("value, expected", DUMPS)
def test_py_to_value(value, expected):
    assert dump(value) == expected


UNSUPPORTED = [
    ({1}, "set"),
    (frozenset(), "frozenset"),
    (datetime.date(2020, 1, 1), "date"),
    (datetime.time(1), "time"),
    (memoryview(b""), "memoryview"),
    (1j, "complex"),
    (Thing(), "Thing"),
    ([1, [object()]], "object"),
]


@pytest.mark.parametrize("value, name", UNSUPPORTED)
def test_unsupported_types(value, name):
    for call in (dump, qx.msgpack_encode):
        error = raised(lambda: call(value))
        assert type(error) is TypeError
        assert str(error) == f"unsupported type for QX serialization: {name}"


def test_depth_limit():
    assert dump(nest(512, 1)).startswith("[" * 512 + "1")
    assert dump(nest(512, [])).startswith("[" * 513)
    for value in (nest(513, 1), nest(513, {}), nest(512, {"a": 1}), nest(512, (1,))):
        error = raised(lambda: dump(value))
        assert type(error) is ValueError and str(error) == "recursion limit exceeded"
    assert dump(1, 512) == "1"
    assert str(raised(lambda: dump(None, 513))) == "recursion limit exceeded"


def test_big_int_subclass_uses_its_own_methods():
    class Big(int):
        def bit_length(self):
            return 7  # to_bytes(1, ...) then

        def to_bytes(self, length, byteorder, *, signed):
            assert (length, byteorder, signed) == (1, "big", True)
            return b"\x00\x00\x05"

    assert dump(Big(2**70)) == "bigint(05)"
    assert dump(Big(5)) == "5"  # fits 64 bits: no method is called


@pytest.mark.parametrize("method", ["bit_length", "to_bytes"])
def test_big_int_method_errors_pass_through(method):
    failure = LookupError("from " + method)

    class Big(int):
        pass

    def fail(*args, **kwargs):
        raise failure

    setattr(Big, method, fail)
    for call in (dump, qx.msgpack_encode):
        assert raised(lambda: call(Big(2**80))) is failure


def test_str_whose_str_raises_propagates_unchanged(monkeypatch):
    failure = RuntimeError("no text")
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)

    class Broken(str):
        def __str__(self):
            raise failure

    for call in (dump, qx.msgpack_encode, t.encode_via_value):
        assert raised(lambda: call(["before", Broken("x")])) is failure
    assert reports == []


def test_str_whose_str_returns_a_subclass():
    class Inner(str):
        def __str__(self):
            raise AssertionError("not called: str() gave a str already")

    class Outer(str):
        def __str__(self):
            return Inner("inner")

    assert dump(Outer("x")) == '"inner"'


def test_surrogates_on_the_wire():
    assert qx.msgpack_encode("a\ud800b") == b"\xab" + "a\ufffd\ufffd\ufffdb".encode()
    assert qx.msgpack_decode(qx.msgpack_encode("a\ud800b")) == "a\ufffd\ufffd\ufffdb"


# ---- datetimes ---------------------------------------------------------------------------

def test_datetime_microseconds_become_nanoseconds():
    value = datetime.datetime(2020, 5, 17, 3, 4, 5, 500000, tzinfo=UTC)
    seconds = int(value.replace(microsecond=0).timestamp())
    assert t.datetime_to_value_dump(value) == f"ts({seconds}, 500000000)"


def test_naive_datetime_is_local_time():
    value = datetime.datetime(2021, 7, 1, 12, 0, 0, 250)
    assert dump(value) == f"ts({int(value.replace(microsecond=0).timestamp())}, 250000)"


def test_aware_datetime_in_another_zone():
    zone = datetime.timezone(datetime.timedelta(hours=3))
    value = datetime.datetime(2021, 7, 1, 12, 0, 0, 7, tzinfo=zone)
    assert dump(value) == f"ts({int(value.replace(microsecond=0).timestamp())}, 7000)"
    assert qx.msgpack_decode(qx.msgpack_encode(value)) == value


def stamp(result, tzinfo):
    class Stamped(datetime.datetime):
        def timestamp(self):
            return result

    return Stamped(2000, 1, 1, 0, 0, 0, 3, tzinfo=tzinfo)


# An aware subclass that overrides timestamp() is read through it too, even
# where its offset holds microseconds.
@pytest.mark.parametrize("tzinfo", [None, UTC, datetime.timezone(datetime.timedelta(microseconds=500000))])
@pytest.mark.parametrize("result, seconds", [
    (42.9, 42), (-42.9, -42), (math.nan, 0), (math.inf, 2**63 - 1), (-math.inf, -(2**63)), (1e300, 2**63 - 1),
])
def test_datetime_subclass_timestamp_decides(result, seconds, tzinfo):
    assert dump(stamp(result, tzinfo)) == f"ts({seconds}, 3000)"


@pytest.mark.parametrize("microsecond", [-1, 4_294_968])
def test_datetime_subclass_microsecond_out_of_range(microsecond):
    class Odd(datetime.datetime):
        @property
        def microsecond(self):
            return microsecond

    error = raised(lambda: qx.msgpack_encode(Odd(2000, 1, 1)))
    assert type(error) is OverflowError and str(error) == "out of range integral type conversion attempted"


def test_datetime_subclass_errors_pass_through():
    failure = ArithmeticError("no timestamp")

    class Failing(datetime.datetime):
        def timestamp(self):
            raise failure

    assert raised(lambda: qx.msgpack_encode([Failing(2000, 1, 1)])) is failure


# ---- timestamps back to datetimes ----------------------------------------------------------

def ts12(seconds, nanoseconds):
    return b"\xc7\x0c\xff" + struct.pack(">Iq", nanoseconds, seconds)


@pytest.mark.parametrize("seconds, nanoseconds, expected", [
    (0, 499, EPOCH),
    (0, 500, EPOCH),  # ties go to the even microsecond
    (0, 1500, EPOCH + datetime.timedelta(microseconds=2)),
    (0, 2500, EPOCH + datetime.timedelta(microseconds=2)),
    (0, 2501, EPOCH + datetime.timedelta(microseconds=3)),
    (0, 999_999_500, EPOCH + datetime.timedelta(seconds=1)),
    (-1, 999_999_499, EPOCH - datetime.timedelta(microseconds=1)),
    (253402300799, 999_999_000, datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
    (-62135596800, 0, datetime.datetime(1, 1, 1, tzinfo=UTC)),
])
def test_timestamp_to_datetime_is_exact(seconds, nanoseconds, expected):
    assert qx.msgpack_decode(ts12(seconds, nanoseconds)) == expected


@pytest.mark.parametrize("seconds, nanoseconds", [
    (253402300800, 0), (253402300799, 999_999_999), (-62135596801, 0), (10**15, 0), (-(10**15), 0),
    (10**17, 0), (-(10**17), 0), (2**63 - 1, 0), (-(2**63), 0),
])
def test_out_of_range_timestamps_fail_as_fromtimestamp_does(seconds, nanoseconds):
    expected = raised(lambda: datetime.datetime.fromtimestamp(seconds + nanoseconds / 1e9, UTC))
    error = raised(lambda: qx.msgpack_decode(ts12(seconds, nanoseconds)))
    assert type(error) is type(expected) and str(error) == str(expected)


# ---- dicts and lists that change while they are read ---------------------------------------

def test_dict_growing_during_conversion_panics():
    target = {}

    class Grow(str):
        def __str__(self):
            target["new"] = 1
            return "k"

    for call in (qx.msgpack_encode, dump, t.dict_to_pairs_dump):
        target.clear()
        target.update({Grow("k"): 1, "other": 2})
        assert is_panic(raised(lambda: call(target)), "dictionary changed size during iteration")


def test_dict_keys_replaced_during_conversion_panics():
    target = {}

    class Swap(str):
        def __str__(self):
            del target["a"]
            target["c"] = 3
            return "b"

    for call in (qx.msgpack_encode, dump, t.dict_to_pairs_dump):
        target.clear()
        target.update({"a": 1, Swap("b"): 2})
        assert is_panic(raised(lambda: call(target)), "dictionary keys changed during iteration")


def test_list_shrinking_during_conversion_ends_early():
    items = []

    class Shrink(str):
        def __str__(self):
            del items[3:]
            return "s"

    items.extend([Shrink("x")] + list(range(19)))
    big = b"z" * 10000
    outer = [items, big, "end"]
    expected = msgpack.packb([["s", 0, 1], big, "end"])
    assert qx.msgpack_encode(outer) == expected
    items[:] = [Shrink("x")] + list(range(19))
    assert t.encode_via_value(outer) == expected
    items[:] = [Shrink("x")] + list(range(70000))
    assert qx.msgpack_encode(outer) == expected


def test_list_growing_during_conversion_keeps_its_start_length():
    items = []

    class Grow(str):
        def __str__(self):
            items.append("late")
            return "g"

    items.extend([Grow("x"), 1])
    assert qx.msgpack_decode(qx.msgpack_encode(items)) == ["g", 1]


def test_dict_to_pairs_converts_at_depth_zero():
    assert t.dict_to_pairs_dump({"b": 1, 2: [None], "a": b"x"}) == '{"b": 1, 2: [nil], "a": bin(78)}'
    assert t.dict_to_pairs_dump({"deep": nest(512, 1)}).startswith('{"deep": ' + "[" * 512)
    error = raised(lambda: t.dict_to_pairs_dump({"deep": nest(513, 1)}))
    assert type(error) is ValueError and str(error) == "recursion limit exceeded"
    assert str(raised(lambda: t.dict_to_pairs_dump({"k": {1}}))) == "unsupported type for QX serialization: set"


# ---- Value -> Python -----------------------------------------------------------------------

def test_value_round_trip():
    value = [None, True, -5, 2**63, -(2**70), 1.25, "é", b"\x00", (1, 2), {"a": {"b": []}}, EPOCH]
    assert t.value_roundtrip(value) == [None, True, -5, 2**63, -(2**70), 1.25, "é", b"\x00", [1, 2],
                                        {"a": {"b": []}}, EPOCH]


def map_bytes(pairs):
    """A map of (key, value) pairs already encoded, duplicates allowed."""
    return bytes([0x80 | len(pairs)]) + b"".join(k + v for k, v in pairs)


A = msgpack.packb("a")
EXT5 = bytes.fromhex("d40507")


def test_first_wins_and_last_wins():
    data = map_bytes([(A, msgpack.packb(1)), (A, msgpack.packb(2))])
    assert qx.msgpack_decode(data) == {"a": 2}
    assert t.map_value_from_msgpack(data) == {"a": 1}
    assert t.pairs_from_msgpack(data) == {"a": 1}


def test_first_wins_never_converts_a_skipped_value():
    data = map_bytes([(A, msgpack.packb(1)), (A, EXT5)])
    assert t.map_value_from_msgpack(data) == {"a": 1}
    assert t.pairs_from_msgpack(data) == {"a": 1}
    assert type(raised(lambda: qx.msgpack_decode(data))) is NotImplementedError


def test_first_wins_reaches_nested_maps_but_not_arrays():
    inner = map_bytes([(A, msgpack.packb(1)), (A, msgpack.packb(2))])
    data = map_bytes([(msgpack.packb("m"), inner), (msgpack.packb("l"), b"\x91" + inner),
                      (msgpack.packb("n"), msgpack.packb(msgpack.ExtType(37, inner)))])
    result = t.map_value_from_msgpack(data)
    assert result["m"] == {"a": 1}  # a map under a first-wins map keeps its first keys
    assert result["l"] == [{"a": 2}]  # inside an array: converted as value_to_py does
    assert result["n"] == {"a": 2}  # so is the value inside a nested extension


def test_map_value_of_other_values_is_value_to_py():
    assert t.map_value_from_msgpack(msgpack.packb([1, "x"])) == [1, "x"]
    assert type(raised(lambda: t.map_value_from_msgpack(EXT5))) is NotImplementedError


def test_extension_values():
    assert t.decode_via_value(bytes.fromhex("d423ff")) == -1
    assert t.decode_via_value(bytes.fromhex("c70023")) == 0
    assert t.decode_via_value(bytes.fromhex("d42501")) == 1
    error = raised(lambda: t.decode_via_value(EXT5))
    assert type(error) is NotImplementedError
    assert str(error) == "msgpack ExtType payload not yet supported by qxpyobjects"


@pytest.mark.parametrize("kind, text", [
    ("truncated", "truncated wire buffer"),
    ("too_large", "value too large for wire encoding"),
    ("invalid", "fdmap count exceeds payload"),
])
def test_wire_error_texts(kind, text):
    error = raised(lambda: t.raise_wire_error(kind))
    assert type(error) is ValueError and error.args == (text,)


# ---- fdmap (extension 30) ------------------------------------------------------------------

def varint(n):
    if n < 64:
        return bytes([n])
    if n < 2**14:
        return struct.pack(">H", 0x4000 | n)
    if n < 2**30:
        return struct.pack(">I", 0x80000000 | n)
    return struct.pack(">Q", 0xC000000000000000 | n)


def fdmap_payload(entries, offsets=None):
    """entries: (key, value) pairs of encoded bytes; canonical offsets unless given."""
    canonical, at = [], 0
    for _, value in entries:
        canonical.append(at)
        at += len(value)
    offsets = canonical if offsets is None else offsets
    index = varint(len(entries)) + b"".join(k + varint(o) for (k, _), o in zip(entries, offsets))
    return index + b"".join(v for _, v in entries)


def fdmap(entries, offsets=None):
    return msgpack.packb(msgpack.ExtType(30, fdmap_payload(entries, offsets)))


def test_fdmap_decodes_to_a_dict():
    data = fdmap([(A, msgpack.packb(1)), (msgpack.packb("b"), msgpack.packb([2, "x"]))])
    assert qx.msgpack_decode(data) == {"a": 1, "b": [2, "x"]}
    assert qx.msgpack_decode(b"\x91" + data) == [{"a": 1, "b": [2, "x"]}]


def test_fdmap_duplicates_last_and_first_wins():
    data = fdmap([(A, msgpack.packb(1)), (A, msgpack.packb(2))])
    assert qx.msgpack_decode(data) == {"a": 2}
    assert t.map_value_from_msgpack(data) == {"a": 1}
    nested = fdmap([(A, data)])
    assert t.map_value_from_msgpack(nested) == {"a": {"a": 1}}


def test_fdmap_errors_show_the_debug_text():
    error = raised(lambda: qx.msgpack_decode(msgpack.packb(msgpack.ExtType(30, b""))))
    assert type(error) is ValueError and str(error) == "fdmap decode: Truncated"
    error = raised(lambda: qx.msgpack_decode(msgpack.packb(msgpack.ExtType(30, b"\x05"))))
    assert str(error) == 'fdmap decode: Invalid("fdmap count exceeds payload")'
    assert type(raised(lambda: qx.msgpack_decode(fdmap([(A, EXT5)])))) is NotImplementedError


def nested_fdmaps(levels, through_array=False):
    data = msgpack.packb(1)
    for _ in range(levels):
        data = fdmap([(A, b"\x91" + data if through_array else data)])
    return data


@pytest.mark.parametrize("through_array", [False, True])
def test_fdmap_nesting_is_bounded(through_array):
    value = qx.msgpack_decode(nested_fdmaps(33, through_array))
    for _ in range(33):
        value = value["a"][0] if through_array else value["a"]
    assert value == 1
    for call in (qx.msgpack_decode, t.decode_via_value, t.map_value_from_msgpack):
        error = raised(lambda: call(nested_fdmaps(34, through_array)))
        assert type(error) is ValueError and str(error) == 'fdmap decode: Invalid("fdmap nesting too deep")'


def test_fdmap_values_may_not_overlap():
    # Entries sharing one value would let nested fdmaps expand exponentially.
    inner = fdmap([(A, msgpack.packb(1)), (msgpack.packb("b"), msgpack.packb(2))])
    shared = fdmap([(A, inner), (msgpack.packb("b"), b"")], offsets=[0, 0])
    error = raised(lambda: qx.msgpack_decode(shared))
    assert type(error) is ValueError and str(error) == 'fdmap decode: Invalid("fdmap value overlaps previous value")'
    # A single entry at a non-zero offset still converts.
    skipping = msgpack.packb(msgpack.ExtType(30, varint(1) + A + varint(1) + b"\xc0" + msgpack.packb(7)))
    assert qx.msgpack_decode(skipping) == {"a": 7}
