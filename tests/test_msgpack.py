"""msgpack_decode and msgpack_encode: results, exact error texts and their
order, interoperability with msgpack-python and msgspec, hostile input,
threads."""

import datetime
import struct
import sys
import threading
import tracemalloc

import msgpack
import msgspec
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from helpers import INT_BOUNDARIES, outcome, raised, run_together
import qxpyobjects._qxobjects as qx
import qxpyobjects._qxobjects_testing as t

decode = qx.msgpack_decode
encode = qx.msgpack_encode
UTC = datetime.timezone.utc
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=UTC)


def nest(depth, inner):
    value = inner
    for _ in range(depth):
        value = [value]
    return value


def ext(type_code, payload):
    return msgpack.packb(msgpack.ExtType(type_code, payload))


def timestamp12(seconds, nanoseconds):
    return b"\xc7\x0c\xff" + struct.pack(">Iq", nanoseconds, seconds)


def timestamp_bytes(seconds, nanoseconds):
    """The shortest timestamp form that holds the instant."""
    if 0 <= seconds < 2**34:
        if nanoseconds == 0 and seconds < 2**32:
            return b"\xd6\xff" + struct.pack(">I", seconds)
        return b"\xd7\xff" + struct.pack(">Q", nanoseconds << 34 | seconds)
    return timestamp12(seconds, nanoseconds)


def instant_bytes(value):
    """The timestamp of an aware datetime's exact instant, from Python's own
    datetime arithmetic."""
    seconds, micros = divmod((value - EPOCH) // datetime.timedelta(microseconds=1), 10**6)
    return timestamp_bytes(seconds, micros * 1000)


# ---- decoding ---------------------------------------------------------------------------

DECODED = [
    ("93010203", [1, 2, 3]),
    ("c0", None),
    ("c2", False),
    ("c3", True),
    ("cfffffffffffffffff", 2**64 - 1),
    ("cf7fffffffffffffff", 2**63 - 1),
    ("d3ffffffffffffffff", -1),
    ("ca3fc00000", 1.5),
    ("a0", ""),
    ("c400", b""),
    ("90", []),
    ("80", {}),
    ("82a16101a16102", {"a": 2}),  # the later of equal keys wins
    ("82c001c3c0", {None: 1, True: None}),
    ("d41407", b"\x07"),  # extensions 17..27 and 29 come back as their payload
    ("c7031d010203", b"\x01\x02\x03"),
    ("d423ff", -1),  # big integer
    ("c70023", 0),
    ("c7092301" + "00" * 8, 2**64),
    ("c72024" + "ab" * 32, b"\xab" * 32),  # u256
    ("d52591c0", [None]),  # nested value (ext 37) is transparent
    ("d6ff00000000", EPOCH),
    ("d6ffffffffff", EPOCH + datetime.timedelta(seconds=2**32 - 1)),
    ("91d6ff00000001", [EPOCH + datetime.timedelta(seconds=1)]),
]


@pytest.mark.parametrize("hex_input, expected", DECODED)
def test_decode_values(hex_input, expected):
    result = decode(bytes.fromhex(hex_input))
    assert result == expected
    assert type(result) is type(expected)


def test_decode_timestamp_is_aware_utc():
    result = decode(bytes.fromhex("d6ff00000001"))
    assert result.tzinfo is UTC and result == EPOCH + datetime.timedelta(seconds=1)


def test_raw_str_gives_bytes_for_every_str_including_keys():
    data = bytes.fromhex("81a16ba1ff")  # {"k": "\xff"}, not valid UTF-8
    assert decode(data, raw_str=True) == {b"k": b"\xff"}
    assert decode(data, True) == {b"k": b"\xff"}
    assert decode(bytes.fromhex("a1ff"), raw_str=True) == b"\xff"


def dict_key_error(key):
    """The TypeError a dict raises for an unhashable key (its text varies by version)."""
    return str(raised(lambda: {}.__setitem__(key, 1)))


UNHASHABLE_LIST = dict_key_error([1])
UNHASHABLE_DICT = dict_key_error({})

DECODE_ERRORS = [
    ("", ValueError, "truncated msgpack data"),
    ("9301 02", ValueError, "truncated msgpack data"),
    ("93010203 04", ValueError, "extra bytes after msgpack value"),
    ("c1", ValueError, "reserved msgpack marker 0xc1"),
    ("a1ff", ValueError, "invalid utf-8 in msgpack str"),
    ("d4ff00", ValueError, "invalid msgpack timestamp payload"),
    ("d48000", ValueError, "msgpack ext code must be 0..=127"),
    ("c71f24" + "00" * 31, ValueError, "invalid value for msgpack encoding"),
    ("d40507", NotImplementedError, "msgpack ExtType payload not yet supported by qxpyobjects"),
    ("c70005", NotImplementedError, "msgpack ExtType payload not yet supported by qxpyobjects"),
    ("81 9101 02", TypeError, UNHASHABLE_LIST),
    ("81 80 02", TypeError, UNHASHABLE_DICT),
]


@pytest.mark.parametrize("hex_input, kind, text", DECODE_ERRORS)
def test_decode_errors(hex_input, kind, text):
    error = raised(lambda: decode(bytes.fromhex(hex_input)))
    assert type(error) is kind
    assert str(error) == text
    assert not hasattr(error, "__notes__")


def test_recursion_limit_counts_non_empty_containers():
    assert decode(b"\x91" * 1024 + b"\x01") == nest(1024, 1)
    assert decode(b"\x91" * 1024 + b"\x90") == nest(1024, [])
    assert str(raised(lambda: decode(b"\x91" * 1025 + b"\x01"))) == "msgpack recursion limit exceeded"
    assert str(raised(lambda: decode(b"\x81\xc0" * 1025 + b"\x01"))) == "msgpack recursion limit exceeded"


ERROR_ORDER = [
    # The input's own errors come before any conversion error...
    ("92 d40507 c1", "ValueError", "reserved msgpack marker 0xc1"),
    ("92 81 9101 02 a1", "ValueError", "truncated msgpack data"),
    ("92 d40507 d4ff00", "ValueError", "invalid msgpack timestamp payload"),
    # ...then the bytes after the value...
    ("d40507 00", "ValueError", "extra bytes after msgpack value"),
    ("81 9101 02 c0", "ValueError", "extra bytes after msgpack value"),
    # ...then the conversion errors, the first in wire order.
    ("92 d40507 81 9101 02", "NotImplementedError", "msgpack ExtType payload not yet supported by qxpyobjects"),
    ("92 81 9101 02 d40507", "TypeError", UNHASHABLE_LIST),
    ("81 91 d40507 01", "NotImplementedError", "msgpack ExtType payload not yet supported by qxpyobjects"),
    ("92 c70cff 00000000 7fffffffffffffff c1", "ValueError", "reserved msgpack marker 0xc1"),
    ("91 c70cff 00000000 7fffffffffffffff", "OverflowError", "timestamp out of range for platform time_t"),
]


@pytest.mark.parametrize("hex_input, kind, text", ERROR_ORDER)
def test_decode_error_order(hex_input, kind, text):
    data = bytes.fromhex(hex_input)
    assert outcome(lambda: decode(data)) == (kind, text)
    assert outcome(lambda: t.decode_via_value(data)) == (kind, text)


# ---- encoding ---------------------------------------------------------------------------

ENCODED = [
    ({"a": 1}, "81a16101"),
    (1.0, "cb3ff0000000000000"),
    (True, "c3"),
    (False, "c2"),
    (None, "c0"),
    (2**64, "c70923" + "01" + "00" * 8),
    (-(2**63) - 1, "c70923ff7fffffffffffffff"),
    (2**63, "cf8000000000000000"),
    (-(2**63), "d38000000000000000"),
    (200, "ccc8"),
    (-33, "d0df"),
    (-32, "e0"),
    (2**32, "cf0000000100000000"),
    ("", "a0"),
    ("a" * 31, "bf" + "61" * 31),
    ("a" * 32, "d920" + "61" * 32),
    (b"", "c400"),
    (bytearray(b"\x01\x02"), "c4020102"),
    ((1, 2), "920102"),
    ([], "90"),
    (EPOCH + datetime.timedelta(seconds=1), "d6ff00000001"),
    (EPOCH + datetime.timedelta(seconds=1, microseconds=1), "d7ff00000fa000000001"),
    (EPOCH - datetime.timedelta(seconds=1), "c70cff00000000ffffffffffffffff"),
    (EPOCH + datetime.timedelta(seconds=2**32), "d7ff0000000100000000"),
]


@pytest.mark.parametrize("value, hex_output", ENCODED)
def test_encode_values(value, hex_output):
    assert encode(value).hex() == hex_output
    assert t.encode_via_value(value).hex() == hex_output


@pytest.mark.parametrize("size", [0, 1, 15, 16, 31, 32, 255, 256, 4095, 4096, 65535, 65536, 70000])
def test_encode_sizes_match_msgpack_python(size):
    # Around every header boundary, and across the size at which a payload is
    # copied straight from its object into the result.
    for value in ("x" * size, b"y" * size, list(range(size % 300)), {str(i): i for i in range(size % 300)}):
        assert encode(value) == msgpack.packb(value, use_bin_type=True)
    assert encode(["s" * size, b"b" * size, "z"]) == msgpack.packb(["s" * size, b"b" * size, "z"], use_bin_type=True)


def test_encode_depth_limits():
    assert decode(encode(nest(512, 1))) == nest(512, 1)
    # The conversion's own limit: an object met deeper than 512 levels.
    error = raised(lambda: encode(nest(513, 1)))
    assert type(error) is ValueError and str(error) == "recursion limit exceeded"
    # 513 lists with an empty innermost one pass the conversion; the writer
    # refuses the list at depth 512.
    error = raised(lambda: encode(nest(512, [])))
    assert type(error) is ValueError and str(error) == "msgpack recursion limit exceeded"
    assert str(raised(lambda: encode(nest(512, {})))) == "msgpack recursion limit exceeded"


class BadMicrosecond(datetime.datetime):
    """A datetime whose microsecond makes nanoseconds of 1e9."""

    @property
    def microsecond(self):
        return 1_000_000


# Inside the outer list, nest(511, []) puts an empty list at depth 512 (the
# writer's limit) and nest(512, 1) an integer at depth 513 (the conversion's).
ENCODE_ERROR_ORDER = [
    # A conversion error anywhere wins over a writer error met before it.
    (lambda: [nest(511, []), {1, 2}], "TypeError", "unsupported type for QX serialization: set"),
    (lambda: [nest(511, []), nest(512, 1)], "ValueError", "recursion limit exceeded"),
    (lambda: [BadMicrosecond(2020, 1, 1, tzinfo=UTC), object()], "TypeError",
     "unsupported type for QX serialization: object"),
    # Among writer errors the first in order wins.
    (lambda: [nest(511, []), BadMicrosecond(2020, 1, 1, tzinfo=UTC)], "ValueError",
     "msgpack recursion limit exceeded"),
    (lambda: [BadMicrosecond(2020, 1, 1, tzinfo=UTC), nest(511, [])], "ValueError",
     "invalid value for msgpack encoding"),
]


@pytest.mark.parametrize("make, kind, text", ENCODE_ERROR_ORDER)
def test_encode_error_order(make, kind, text):
    assert outcome(lambda: encode(make())) == (kind, text)
    assert outcome(lambda: t.encode_via_value(make())) == (kind, text)


def test_encode_errors_have_no_argument_note():
    error = raised(lambda: encode({1, 2}))
    assert type(error) is TypeError and str(error) == "unsupported type for QX serialization: set"
    assert not hasattr(error, "__notes__")


def test_failed_encode_leaves_the_next_call_unaffected():
    raised(lambda: encode(["x" * 5000, {1}]))
    raised(lambda: encode(nest(512, [])))
    assert encode(["x" * 5000, 1]) == msgpack.packb(["x" * 5000, 1])


def test_encode_inside_str_of_an_object_being_encoded():
    class Text(str):
        def __str__(self):
            return encode(["inner", b"i" * 5000]).hex()

    value = ["outer", Text("t"), b"o" * 5000]
    inner = msgpack.packb(["inner", b"i" * 5000]).hex()
    assert encode(value) == msgpack.packb(["outer", inner, b"o" * 5000])


def strs_packing_to(size, tag):
    """Distinct 16-character strs, 17 bytes each packed, about `size` bytes
    in all: written into the thread's buffer, none straight from its str."""
    return [f"{tag:04d}{i:012d}" for i in range(size // 17)]


# Around the size up to which a thread's encode buffer is always kept (1 MiB),
# past it, far below it for long enough that a large buffer is let go, and
# back: each result is its own call's bytes.
def test_encodes_in_a_row_around_the_kept_buffer_size():
    sizes = [2**20 - 5000, 2**20 + 5000, 2**20 + 5000, 3 * 2**20, *[200] * 40, 2**20 + 5000, 2**20 - 5000, 200]
    for tag, size in enumerate(sizes):
        value = strs_packing_to(size, tag)
        assert encode(value) == msgpack.packb(value)


def test_large_encode_inside_str_of_a_large_encode():
    inner = strs_packing_to(2**20 + 5000, 1)

    class Text(str):
        def __str__(self):
            return encode(inner)[-40:].hex()

    outer = strs_packing_to(2**20 + 5000, 2)
    value = [*outer, Text("t"), *outer]
    expected = msgpack.packb([*outer, msgpack.packb(inner)[-40:].hex(), *outer])
    for _ in range(3):
        assert encode(value) == expected


# ---- arguments ------------------------------------------------------------------------

ARGUMENT_ERRORS = [
    (lambda: decode(), "msgpack_decode() missing 1 required positional argument: 'data'", None),
    (lambda: decode(b"", True, 3), "msgpack_decode() takes from 1 to 2 positional arguments but 3 were given", None),
    (lambda: decode(raw=True), "msgpack_decode() got an unexpected keyword argument 'raw'", None),
    (lambda: decode(b"\xc0", data=b"\xc0"), "msgpack_decode() got multiple values for argument 'data'", None),
    (lambda: decode("c0"), "'str' object is not an instance of 'bytes'", "data"),
    (lambda: decode(bytearray(b"\xc0")), "'bytearray' object is not an instance of 'bytes'", "data"),
    (lambda: decode(None), "'None' is not an instance of 'bytes'", "data"),
    (lambda: decode(b"\xc0", raw_str=1), "'int' object is not an instance of 'bool'", "raw_str"),
    (lambda: encode(), "msgpack_encode() missing 1 required positional argument: 'obj'", None),
    (lambda: encode(1, 2), "msgpack_encode() takes 1 positional arguments but 2 were given", None),
]


@pytest.mark.parametrize("call, text, note", ARGUMENT_ERRORS)
def test_argument_errors(call, text, note):
    error = raised(call)
    assert type(error) is TypeError and str(error) == text
    assert getattr(error, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


def test_keyword_arguments_and_bytes_subclass():
    class Data(bytes):
        pass

    assert decode(data=b"\x91\xa1a", raw_str=False) == ["a"]
    assert decode(Data(b"\x01")) == 1
    assert encode(obj=[1]) == b"\x91\x01"


def test_signatures_and_module():
    assert decode.__text_signature__ == "(data, raw_str=False)"
    assert encode.__text_signature__ == "(obj)"
    assert decode.__module__ == encode.__module__ == "qxpyobjects._qxobjects"


# ---- interoperability -----------------------------------------------------------------

INT64 = st.integers(min_value=-(2**63), max_value=2**64 - 1)
WIDTHS = st.sampled_from([0, 1, 31, 32, 127, 128, 255, 256, 65535, 65536, 2**31, 2**32 - 1, 2**32, 2**63, 2**64 - 1])
INTS = st.one_of(INT64, WIDTHS, WIDTHS.map(lambda n: -n).filter(lambda n: n >= -(2**63)))
DATETIMES = st.datetimes(min_value=datetime.datetime(1, 1, 1), max_value=datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
                         timezones=st.just(UTC))
SCALARS = st.one_of(st.none(), st.booleans(), INTS, st.floats(allow_nan=False), st.text(), st.binary(), DATETIMES)
KEYS = st.one_of(st.text(max_size=20), INT64)
VALUES = st.recursive(SCALARS, lambda inner: st.one_of(st.lists(inner, max_size=6),
                                                        st.dictionaries(KEYS, inner, max_size=6)), max_leaves=30)


def msgpack_python_exact(value):
    """Whether msgpack-python writes this value's instants exactly: it floors
    a float timestamp, which far from 1970 can land on the wrong second."""
    if isinstance(value, datetime.datetime):
        return msgpack.ext.Timestamp.from_datetime(value).to_datetime() == value
    if isinstance(value, list):
        return all(msgpack_python_exact(v) for v in value)
    if isinstance(value, dict):
        return all(msgpack_python_exact(v) for v in value.values())
    return True


@settings(max_examples=400, suppress_health_check=[HealthCheck.too_slow])
@given(VALUES)
def test_encode_writes_what_msgpack_python_writes(value):
    ours = encode(value)
    assert ours == t.encode_via_value(value)
    if msgpack_python_exact(value):
        assert ours == msgpack.packb(value, use_bin_type=True, datetime=True)
    assert decode(ours) == value


@settings(max_examples=400, suppress_health_check=[HealthCheck.too_slow])
@given(VALUES)
def test_decode_reads_what_peers_write(value):
    assert decode(msgpack.packb(value, use_bin_type=True, datetime=True)) == msgpack.unpackb(
        msgpack.packb(value, use_bin_type=True, datetime=True), timestamp=3, strict_map_key=False)
    assert decode(msgspec.msgpack.encode(value)) == value


def test_float32_and_peer_forms():
    # msgpack-python writes 64-bit floats by default, as we do; 32-bit floats
    # from a peer are read and widened.
    assert encode(0.1) == msgpack.packb(0.1)
    assert decode(msgpack.packb(0.1, use_single_float=True)) == struct.unpack(">f", struct.pack(">f", 0.1))[0]


@given(DATETIMES)
def test_timestamps_round_trip_exactly(value):
    assert decode(encode(value)) == value
    seconds = (value - EPOCH) // datetime.timedelta(seconds=1)
    assert encode(value) == timestamp_bytes(seconds, value.microsecond * 1000)


@pytest.mark.parametrize("value", [
    datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
    datetime.datetime(2500, 1, 1, 0, 0, 0, 999999, tzinfo=UTC),
    datetime.datetime(1, 1, 1, tzinfo=UTC),
    datetime.datetime(1, 1, 1, 0, 0, 0, 1, tzinfo=UTC),
    datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
])
def test_far_instants_round_trip(value):
    assert decode(encode(value)) == value


# ---- datetimes in any zone: the exact instant ------------------------------------------------

DAY_US = 86_400 * 10**6


def offset(microseconds):
    return datetime.timezone(datetime.timedelta(microseconds=microseconds))


class PlainDatetime(datetime.datetime):
    """A subclass that overrides nothing: its fields and offset decide."""


def writes(value, expected):
    """Whether every writer writes a datetime as `expected`: msgpack_encode,
    the Value route, and a cookie (whose one value ends the blob)."""
    return (encode(value) == expected and t.encode_via_value(value) == expected
            and qx.Cookies({"t": value}).wire_bytes().endswith(expected))


def in_datetime_range(value):
    try:
        return value.astimezone(UTC) is not None
    except (OverflowError, ValueError):
        return False


AWARE = [
    # An offset with microseconds moves the instant by them.
    (datetime.datetime(2026, 1, 2, 3, 4, 5, 123456, tzinfo=offset(500_000)), "d7ff94a4bc00695735a4"),
    (datetime.datetime(1970, 1, 1, tzinfo=offset(1)), "c70cff3b9ac618ffffffffffffffff"),
    (datetime.datetime(1970, 1, 1, tzinfo=offset(-1)), "d7ff00000fa000000000"),
    (datetime.datetime(2024, 2, 29, 23, 59, 59, 999999, tzinfo=offset(-500_001)), "d7ff7735940065e11a80"),
    (datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=offset(DAY_US - 1)), None),
    (datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=offset(1 - DAY_US)), None),
    (datetime.datetime(1, 1, 1, tzinfo=offset(DAY_US - 1)), None),
    (datetime.datetime(1, 1, 1, tzinfo=offset(1 - DAY_US)), None),
    (PlainDatetime(2026, 1, 2, 3, 4, 5, 123456, tzinfo=offset(500_000)), "d7ff94a4bc00695735a4"),
    # Whole-second offsets.
    (datetime.datetime(2021, 7, 1, 12, 0, 0, 7, tzinfo=offset(3 * 3600 * 10**6)), None),
    (datetime.datetime(1900, 1, 1, tzinfo=offset(-(5 * 3600 + 1) * 10**6)), None),
]


@pytest.mark.parametrize("value, hex_bytes", AWARE)
def test_aware_datetime_is_its_exact_instant(value, hex_bytes):
    expected = instant_bytes(value)
    if hex_bytes is not None:
        assert expected.hex() == hex_bytes
    assert writes(value, expected)
    if type(value) is datetime.datetime:
        assert expected == msgpack.packb(value, datetime=True)
    if in_datetime_range(value):
        assert decode(expected) == value


OFFSETS = st.one_of(
    st.sampled_from([1 - DAY_US, -1, 0, 1, 500_000, -500_000, DAY_US - 1]),
    st.integers(min_value=1 - DAY_US, max_value=DAY_US - 1),
    st.integers(min_value=-86_399, max_value=86_399).map(lambda s: s * 10**6),
).map(offset)


@settings(max_examples=400)
@given(st.datetimes(min_value=datetime.datetime(1, 1, 1), max_value=datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
                    timezones=st.one_of(OFFSETS, st.timezones())))
def test_any_zone_writes_the_instant_msgpack_python_writes(value):
    expected = instant_bytes(value)
    assert writes(value, expected)
    assert expected == msgpack.packb(value, datetime=True)
    if in_datetime_range(value):
        assert decode(expected) == value


@settings(max_examples=200)
@given(st.datetimes(min_value=datetime.datetime(2, 1, 1), max_value=datetime.datetime(9998, 12, 31, 23, 59, 59, 999999)))
def test_naive_datetime_writes_its_local_instant(value):
    # msgpack-python refuses a naive datetime; Python reads it as local time.
    with pytest.raises(ValueError):
        msgpack.packb(value, datetime=True)
    instant = value.astimezone(UTC)
    assert writes(value, instant_bytes(instant))
    assert decode(encode(value)) == instant


class OffsetOf(datetime.tzinfo):
    def __init__(self, result):
        self.result = result

    def utcoffset(self, dt):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


@pytest.mark.parametrize("result", [
    None, ArithmeticError("no offset"), datetime.timedelta(hours=24), datetime.timedelta(hours=-24), 5,
])
def test_offset_errors_are_those_of_timestamp(result):
    value = datetime.datetime(2020, 1, 1, tzinfo=OffsetOf(result))
    expected = raised(value.timestamp)
    for route in (encode, t.encode_via_value, lambda v: qx.Cookies({"t": v})):
        error = raised(lambda: route(value))
        assert type(error) is type(expected) and str(error) == str(expected)


# ---- the direct routes give what the general ones give ---------------------------------------

INT_EDGES = [2**30 - 1, 2**30, -(2**30), -(2**30) - 1, 2**31, 2**32 - 1, 2**32, 1_700_000_000, 2**60 - 1, 2**60,
             2**62, 2**63 - 1, 2**63, 2**63 + 1, 2**64 - 1, 2**64, 2**90, -(2**63), -(2**63) - 1, -(2**64), -(2**90)]


@pytest.mark.parametrize("value", INT_EDGES)
def test_ints_of_every_width(value):
    obj = [value, {"k": value}, (value,)]
    data = encode(obj)
    assert data == t.encode_via_value(obj)
    if -(2**63) <= value < 2**64:
        assert data == msgspec.msgpack.encode(obj) == msgpack.packb(obj)
    assert decode(data) == [value, {"k": value}, [value]]


class SubInt(int):
    pass


def minimal_twos_complement(value):
    data = value.to_bytes(value.bit_length() // 8 + 1, "big", signed=True)
    while len(data) > 1 and ((data[0] == 0x00 and data[1] < 0x80) or (data[0] == 0xFF and data[1] >= 0x80)):
        data = data[1:]
    return data


def packb_with_bigints(obj):
    """msgpack-python's bytes, with the ints it cannot write as ext 35."""
    return msgpack.packb(obj, default=lambda v: msgpack.ExtType(35, minimal_twos_complement(v)))


@pytest.mark.parametrize("value", INT_BOUNDARIES)
def test_ints_at_every_width_boundary(value):
    obj = [value, True, SubInt(value), False, {value: value}, {SubInt(value): (value,)}, {"k": [SubInt(value)]}]
    data = encode(obj)
    assert data == t.encode_via_value(obj) == packb_with_bigints(obj)
    assert encode(value) == encode(SubInt(value)) == t.encode_via_value(value) == packb_with_bigints(value)
    back = decode(data)
    assert back == [value, True, value, False, {value: value}, {value: [value]}, {"k": [value]}]
    assert [type(x) for x in back[:4]] == [int, bool, int, bool]
    # The word the walk reads in place is the one PyLong_Export gives.
    word = value if -(2**63) <= value < 2**64 else None
    assert t.int_words(value) == (word, word)


@settings(max_examples=300)
@given(st.lists(st.one_of(st.integers(), st.integers(-(2**64), 2**64).map(SubInt), st.booleans()), max_size=20))
def test_int_lists_match_msgpack_python(values):
    obj = [values, {v: i for i, v in enumerate(values)}]
    data = encode(obj)
    assert data == t.encode_via_value(obj) == packb_with_bigints(obj)
    back = decode(data)
    assert back == [values, {v: i for i, v in enumerate(values)}]
    assert [type(v) is bool for v in back[0]] == [type(v) is bool for v in values]


def test_int_words_take_exact_ints_only():
    for obj in (True, SubInt(5), 1.0):
        assert outcome(lambda: t.int_words(obj)) == ("TypeError", "an exact int is required")


TEXTS = ["\x80\x81", "caf\xe9", "\xff" * 40, "\xff\u0100", "\u07ff\u0800", "\u043f\u0440\u0438\u0432\u0435\u0442",
         "\u4e2d\u6587", "\uffff\ufffe", "\U0001f600!", "a\U0010ffff", "\u4e2d" * 5000,
         "plain ascii run " + "\u0438\u043c\u044f" + " more ascii after it " + "\xe9t\xe9" + "x" * 9,
         # Every code point of each width, alone and between ASCII runs of every length below 9.
         "".join(map(chr, range(0x80, 0x100))),
         "".join(chr(c) for c in range(0x100, 0x10000) if not 0xD800 <= c < 0xE000),
         "".join(map(chr, range(0x10000, 0x110000))),
         "".join(chr(c) + "abcdefgh"[:c % 9] for c in range(0x80, 0x800))]


@pytest.mark.parametrize("text", TEXTS)
def test_text_of_every_width(text):
    # A fresh copy: encoding attaches UTF-8 to a str, which sys.getsizeof
    # counts (texts of two characters or more: one-character ones are shared).
    fresh_size = sys.getsizeof("".join(list(text)))
    data = encode([text, {text: text}])
    assert data == msgspec.msgpack.encode([text, {text: text}]) == t.encode_via_value([text, {text: text}])
    back = decode(data)
    # The same str, at the same width as CPython would store it.
    assert back == [text, {text: text}]
    assert sys.getsizeof(back[0]) == fresh_size and sys.getsizeof(next(iter(back[1]))) == fresh_size
    assert sys.getsizeof(t.decode_via_value(data)[0]) == fresh_size


def dict_display(items):
    names = {}
    for i, (k, v) in enumerate(items):
        names[f"k{i}"], names[f"v{i}"] = k, v
    return eval("{" + ", ".join(f"k{i}: v{i}" for i in range(len(items))) + "}", names)  # noqa: S307


@pytest.mark.parametrize("size", [0, 1, 5, 6, 10, 11, 13, 21, 22, 43, 44, 100, 1000])
def test_decoded_dicts_are_as_lean_as_a_display(size):
    for obj in ({f"key{i}": i for i in range(size)}, {i: str(i) for i in range(size)}):
        expected = sys.getsizeof(dict_display(list(obj.items())))
        data = encode({"inner": obj})
        assert sys.getsizeof(decode(data)["inner"]) == expected
        assert sys.getsizeof(t.decode_via_value(data)["inner"]) == expected


def test_large_typed_payloads_are_written_once_like_bin():
    floats = [i * 0.25 for i in range(1000)]
    small = encode(qx.num_array([0.5], "f64"))
    dtype = small[3:4]  # c7 09 1f, then the element type
    big = ext(31, dtype + struct.pack("<1000d", *floats))
    made = qx.num_array(floats, "f64")
    assert encode(made) == big
    blob = b"b" * 5000
    mixed = [made, "x", blob, {"m": made}]
    assert encode(mixed) == b"\x94" + big + b"\xa1x" + msgpack.packb(blob) + b"\x81\xa1m" + big
    assert decode(encode(mixed)) == [floats, "x", blob, {"m": floats}]


# ---- hostile input ----------------------------------------------------------------------

SAMPLE = msgpack.packb([None, True, -1, 300, 2**40, -(2**40), 1.5, "ascii", "unicodé", b"bin", [1, [2]],
                        {"k": {"n": [3]}}, msgpack.ExtType(20, b"x"), msgpack.ExtType(35, b"\x01\x00"),
                        msgpack.Timestamp(1, 5), "s" * 300, b"b" * 70000], use_bin_type=True)


def test_truncated_at_every_offset():
    for cut in range(len(SAMPLE)):
        error = raised(lambda: decode(SAMPLE[:cut]))
        assert type(error) is ValueError and str(error) == "truncated msgpack data", cut
    assert decode(SAMPLE)[0] is None


@pytest.mark.parametrize("header", ["dcffff", "ddffffffff", "deffff", "dfffffffff", "dbffffffff", "c6ffffffff",
                                    "c9ffffffff05", "daffff", "c5ffff"])
def test_huge_declared_lengths_allocate_nothing(header):
    data = bytes.fromhex(header) + b"\x00" * 100
    tracemalloc.start()
    try:
        error = raised(lambda: decode(data))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert type(error) is ValueError and str(error) == "truncated msgpack data"
    assert peak < 64 * 1024


def test_large_payload_decodes_without_extra_copy():
    payload = bytes(range(256)) * 4096
    data = encode({"name": "payload", "data": payload})
    tracemalloc.start()
    try:
        result = decode(data)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert result["data"] == payload
    # The result holds the one copy; nothing else of that size is made.
    assert peak < len(payload) + 64 * 1024


@settings(max_examples=1500)
@given(st.binary(max_size=64) | st.builds(lambda a, b: a + b, st.sampled_from([SAMPLE[:40], b"\x81", b"\xdc\x00\x03"]),
                                          st.binary(max_size=16)))
def test_arbitrary_bytes_match_the_reference_route(data):
    ours = outcome(lambda: decode(data))
    assert ours[0] in {"ok", "ValueError", "NotImplementedError", "TypeError", "OverflowError", "OSError"}
    reference = outcome(lambda: t.decode_via_value(data))
    if ours[0] == "ok":
        assert reference[0] == "ok" and encode_or_none(ours[1]) == encode_or_none(reference[1])
    else:
        assert ours == reference


def encode_or_none(value):
    try:
        return encode(value)
    except (ValueError, TypeError):
        return repr(value)


# ---- threads ------------------------------------------------------------------------------


def test_threads_encode_and_decode_at_once():
    failures = []

    def work(n):
        records = [{"id": i, "name": f"t{n}-{i}", "k" * (n + 1): [i, "v" * n], "at": EPOCH} for i in range(300)]
        expected = msgpack.packb(records, use_bin_type=True, datetime=True)
        for _ in range(20):
            data = encode(records)
            if data != expected or decode(data) != records:
                failures.append(n)

    run_together(work, 8)
    assert failures == []


def test_thread_exit_releases_cached_keys():
    def work():
        decode(encode({"only-in-this-thread": 1}))

    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
    # The parked references are released by the next entry.
    assert decode(encode({"x": 1})) == {"x": 1}


# ---- typed values (extensions 31..34) -------------------------------------------------------


def test_typed_values_are_written_as_they_are_held():
    made = qx.num_array([1, 2], "u16")
    data = encode(made)
    assert data == ext(31, bytes.fromhex("0201000200"))
    assert encode({"v": made, "w": [made]}) == msgpack.packb({"v": msgpack.ExtType(31, bytes.fromhex("0201000200")),
                                                              "w": [msgpack.ExtType(31, bytes.fromhex("0201000200"))]})
    assert encode(qx.u256(b"\x01" * 32)) == b"\xc7\x20\x24" + b"\x01" * 32
    # Its contents are not depth-tested: it is one leaf at any depth.
    assert decode(encode(nest(512, made))) == nest(512, [1, 2])
    assert str(raised(lambda: encode(nest(513, made)))) == "recursion limit exceeded"


def test_typed_extensions_decode_through_the_typed_readers():
    assert decode(encode(qx.num_array([1, 2], "u16"))) == [1, 2]
    assert decode(encode(qx.var_array(["a", "bc"], "str", "seq"))) == ["a", "bc"]
    assert decode(encode(qx.typed_map([1, 2], "u8", [10, 20], "u16"))) == {1: 10, 2: 20}
    assert decode(encode(qx.u256(b"\x02" * 32))) == b"\x02" * 32
    error = raised(lambda: decode(ext(32, bytes.fromhex("00020561"))))
    assert type(error) is ValueError and str(error) == "typed wire error: var_array str"
    assert outcome(lambda: t.decode_via_value(ext(32, bytes.fromhex("00020561")))) == (
        "ValueError", "typed wire error: var_array str")


def test_cached_keys_survive_being_replaced_mid_decode():
    # The outer key is pending while the inner map's keys take over every
    # slot of the key cache, its own included.
    decode(encode({"outer": 1}))
    inner = {f"k{i}": i for i in range(5000)}
    data = encode({"outer": inner, "after": [{"outer": 2}]})
    for _ in range(3):
        result = decode(data)
        assert result == {"outer": inner, "after": [{"outer": 2}]}
        key = next(iter(result))
        del result
        # The key outlives the dict that held it only through our reference.
        assert key == "outer" and sys.getrefcount(key) >= 1
        del key
        decode(encode({f"churn{i}": i for i in range(2000)}))



# Short strings whose bytes load as the same words and differ only in length,
# or only in the high bit of one byte (not ASCII, or not UTF-8 at all).
LOOKALIKES = [[chr(c) * n for c in range(32, 127) for n in range(18)], ["abab", "ababab", "ab", "abb", "aab"],
              ["abab", "ab\xe9", "ab\xe9\xe9", "a" * 15 + "\xe9"]]


@pytest.mark.parametrize("texts", LOOKALIKES)
def test_cached_strings_are_the_exact_bytes(texts):
    doc = [{k: k for k in texts}, texts, texts[::-1]]
    data = msgpack.packb(doc)
    assert decode(data) == decode(data) == doc
    assert decode(data, raw_str=True) == msgpack.unpackb(data, raw=True)
    for text in texts:
        flipped = bytearray(text.encode())
        if flipped:
            flipped[-1] ^= 0x80
            item = bytes([0xA0 | len(flipped)]) + flipped  # a str of those bytes
            for bad in (b"\x81" + item + b"\x01", b"\x91" + item):
                assert outcome(lambda: decode(bad)) == outcome(lambda: t.decode_via_value(bad))
