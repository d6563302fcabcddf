"""Cookies and DictView: cookie sets held as wire bytes. Bytes checked against
a ten-line reference fdmap writer, blobs read by msgpack and msgspec, a model
of random edits, hostile received blobs, first-wins reads, borrows."""

import datetime
import math
import operator

import msgpack
import msgspec
import pytest
from hypothesis import given, strategies as st

from helpers import raised, run_together
import qxpyobjects._qxobjects as qx
import qxpyobjects._qxobjects_testing as t

UTC = datetime.timezone.utc


def is_panic(error, prefix):
    return type(error).__name__ == "PanicException" and not isinstance(error, Exception) and \
        str(error).startswith(prefix)


def received(blob):
    """A Cookies over bytes as a frame would deliver them (checked first)."""
    return t.cookies_from_wire(blob)


# ---- the reference writer -------------------------------------------------------------


def ref_varint(n):
    for size, prefix in ((1, 0), (2, 0x4000), (4, 0x8000_0000), (8, 0xC000_0000_0000_0000)):
        if n < 1 << (8 * size - 2):
            return (n | prefix).to_bytes(size, "big")
    raise ValueError(n)


def wire_form(v):
    """What msgpack.packb needs to write a value as the module does: integers
    beyond 64 bits as ext 35 (minimal two's complement)."""
    if isinstance(v, (bool, msgpack.ExtType)) or v is None:
        return v
    if isinstance(v, int) and not -(2**63) <= v < 2**64:
        return msgpack.ExtType(35, v.to_bytes(((v if v >= 0 else ~v).bit_length() + 8) // 8, "big", signed=True))
    if isinstance(v, dict):
        return {wire_form(k): wire_form(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [wire_form(x) for x in v]
    return v


def pack(v):
    return msgpack.packb(wire_form(v), use_bin_type=True, datetime=True)


def payload_of(blob):
    """The payload of one ext-30 value."""
    ext = msgpack.unpackb(blob)
    assert ext.code == 30
    return ext.data


def ref_fdmap(d):
    """The fdmap of a dict: count, (key, offset) index, values back to back."""
    values = [pack(v) for v in d.values()]
    index, offset = b"", 0
    for key, value in zip(d, values):
        index, offset = index + pack(key) + ref_varint(offset), offset + len(value)
    return msgpack.packb(msgpack.ExtType(30, ref_varint(len(d)) + index + b"".join(values)))


# ---- a reader beside ours: msgspec for the values, the layout by hand ----------------


def msgspec_ext(code, data):
    if code == 35:
        return int.from_bytes(data, "big", signed=True)
    assert code == 30, code
    data = bytes(data)
    count, pos = read_varint(data, 0)
    keys, offsets = [], []
    for _ in range(count):
        unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
        unpacker.feed(data[pos:])
        keys.append(unpacker.unpack())
        pos += unpacker.tell()
        offset, pos = read_varint(data, pos)
        offsets.append(offset)
    region = pos
    bounds = [region + o for o in offsets] + [len(data)]
    out = {}
    for key, start, end in zip(keys, bounds, bounds[1:]):
        out.setdefault(key, msgspec.msgpack.decode(data[start:end], ext_hook=msgspec_ext))
    return out


def read_varint(data, pos):
    size = 1 << (data[pos] >> 6)
    return int.from_bytes(data[pos:pos + size], "big") & ((1 << (8 * size - 2)) - 1), pos + size


def msgspec_read(blob):
    return msgspec.msgpack.decode(blob, ext_hook=msgspec_ext)


# ---- values ---------------------------------------------------------------------------

HAND_PICKED = [
    {"a": 1},
    {"a": 1, "b": "xy"},
    {"neg": -1, "min": -(2**63), "u64": 2**64 - 1, "big": 2**64, "nbig": -(2**63) - 1, "huge": -(2**100)},
    {"t0": datetime.datetime(1970, 1, 1, tzinfo=UTC),
     "t1": datetime.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=UTC),
     "t2": datetime.datetime(2600, 1, 1, tzinfo=UTC),
     "t3": datetime.datetime(1900, 1, 1, tzinfo=UTC)},
    {"f": 1.5, "nan-free": -0.0, "b": b"\x00\xff", "n": None, "t": True, "l": [1, [2, {"x": 3}]], "m": {"k": {}}},
    {f"k{i:03}": "v" * 40 for i in range(120)},   # offsets past 63 and 16,383: 2- and 4-byte varints
    {"long": "x" * 70000, "after": 1},              # an ext 32 header
    {1: "int key", "s": 2, b"k": 3},               # keys of other types are written as they are
    {"é": {"ü": "ß"}},
    {"x" * 255: 1, "y" * 256: 2},
    {"k" * 5000: "v" * 5000, "after": b"b" * 5000},  # payloads written from the objects themselves
]


@pytest.mark.parametrize("d", HAND_PICKED, ids=range(len(HAND_PICKED)))
def test_blob_is_the_reference_fdmap(d):
    c = qx.Cookies(d)
    assert c.wire_bytes() == ref_fdmap(d)
    assert msgspec_read(c.wire_bytes()) == d
    assert c.to_dict() == d
    assert qx.Cookies(c).wire_bytes() == ref_fdmap(d)


def test_values_msgpack_cannot_write():
    """Values only the module writes (typed values, bytearrays, str subclasses):
    each value's bytes are those msgpack_encode gives it."""

    class Text(str):
        def __str__(self):
            return "other"

    d = {"typed": qx.num_array([1, 2], "i64"), "ba": bytearray(b"xy"), "s": Text("t"), 5: [Text("u")],
         "when": datetime.datetime(2024, 1, 1, tzinfo=UTC)}
    values = [qx.msgpack_encode(v) for v in d.values()]
    index, offset = b"", 0
    for key, value in zip(d, values):
        index, offset = index + qx.msgpack_encode(key) + ref_varint(offset), offset + len(value)
    expected = msgpack.packb(msgpack.ExtType(30, ref_varint(len(d)) + index + b"".join(values)))
    assert qx.Cookies(d).wire_bytes() == expected


def test_dict_conversion_errors_come_in_walk_order():
    class Thing:
        pass

    for d, text in (({"a": Thing(), Thing(): 1}, "Thing"), ({"a": 1, "b": {1, 2}}, "set"),
                    ({(1, Thing()): 1}, "Thing")):
        error = raised(lambda: qx.Cookies(d))
        assert type(error) is TypeError and str(error) == f"unsupported type for QX serialization: {text}"


keys = st.text(max_size=8)
leaves = st.one_of(
    st.none(), st.booleans(), st.integers(min_value=-(2**80), max_value=2**80),
    st.floats(allow_nan=False), st.text(max_size=20), st.binary(max_size=20),
    st.datetimes(timezones=st.just(UTC)),
)
values = st.recursive(leaves, lambda inner: st.lists(inner, max_size=4) | st.dictionaries(keys, inner, max_size=4),
                      max_leaves=12)


@given(st.dictionaries(keys, values, max_size=12))
def test_any_dict_is_the_reference_fdmap(d):
    c = qx.Cookies(d)
    blob = c.wire_bytes()
    assert blob == (ref_fdmap(d) if d else None)
    if d:
        assert msgspec_read(blob) == d
        assert received(blob).to_dict() == d
    assert c.to_dict() == d


@given(st.dictionaries(keys, values, min_size=1, max_size=12))
def test_a_received_plain_map_reads_like_the_dict(d):
    plain = received(pack(d))
    assert plain == qx.Cookies(d)
    assert plain.to_dict() == d
    assert plain.keys() == list(d)
    for key, value in d.items():
        assert plain[key] == value


# ---- construction, wire bytes ---------------------------------------------------------


def test_empty_sets():
    for c in (qx.Cookies(), qx.Cookies(None), qx.Cookies({}), qx.Cookies(source=None), qx.Cookies(qx.Cookies())):
        assert len(c) == 0 and c.keys() == [] and c.to_dict() == {} and c.wire_bytes() is None
        assert list(c) == [] and repr(c) == "Cookies({})" and c == {} and c == qx.Cookies()


def test_construction():
    c = qx.Cookies({"a": 1})
    assert c.wire_bytes() == bytes.fromhex("c7051e01a1610001")
    copy = qx.Cookies(c)
    assert copy.wire_bytes() == c.wire_bytes()
    c.set("a", 2)
    assert copy["a"] == 1  # a copy keeps the bytes it was given

    class Sub(dict):
        pass

    assert qx.Cookies(Sub(a=1)).wire_bytes() == c.__class__({"a": 1}).wire_bytes()
    for bad in (5, [("a", 1)], "a", b"a"):
        error = raised(lambda: qx.Cookies(bad))
        assert type(error) is TypeError and str(error) == "cookies must be a dict, Cookies or None"
    error = raised(lambda: qx.Cookies({"a": {1, 2}}))
    assert type(error) is TypeError and str(error) == "unsupported type for QX serialization: set"
    assert not hasattr(error, "__notes__")


def nest(depth, inner):
    for _ in range(depth):
        inner = [inner]
    return inner


def test_writer_failures_are_reported():
    # 513 lists convert (the innermost empty one at depth 512), but the
    # writer refuses a container at depth 512.
    deep = nest(512, [])
    error = raised(lambda: qx.Cookies({"deep": deep}))
    assert type(error) is ValueError and str(error) == "fdmap msgpack value"
    c = qx.Cookies({"a": 1})
    for edit in (lambda: c.set("deep", deep), lambda: c.set_path(["x", "deep"], deep)):
        error = raised(edit)
        assert type(error) is ValueError and str(error) == "fdmap msgpack value"
        assert c.wire_bytes() == bytes.fromhex("c7051e01a1610001")


def path_leaf(d, path):
    for key in path:
        d = d[key]
    return d


START = {"none": lambda: qx.Cookies(), "fdmap": lambda: qx.Cookies({"z": 1}),
         "plain": lambda: received(pack({"z": 1}))}


# Depth as the writer counts it: the maps of a new path sit at depths 0 to
# len(path) - 2, the value at len(path) - 1; the writer refuses a container
# at 512. Both routes refuse alike, and nothing is written that the readers
# would then reject.
@pytest.mark.parametrize("segments, value, ok", [
    (512, [], True), (512, [[]], False), (513, 1, True), (513, {}, False), (514, 1, False),
    (1024, 1, False), (1100, 1, False),
])
@pytest.mark.parametrize("start", START)
def test_set_path_refuses_what_the_writer_would(start, segments, value, ok):
    c = START[start]()
    before = c.wire_bytes()
    path = ["a"] * segments
    if ok:
        c.set_path(path, value)
        assert path_leaf(c.to_dict(), path) == value
        assert received(c.wire_bytes()) == c
        if start == "plain":
            other = START["fdmap"]()
            other.set_path(path, value)
            assert other.wire_bytes() == c.wire_bytes()
    else:
        error = raised(lambda: c.set_path(path, value))
        assert type(error) is ValueError and str(error) == "fdmap msgpack value"
        assert c.wire_bytes() == before


def test_set_path_follows_received_deep_maps():
    # {"a": 600 nested maps}: deeper than the writer goes, within what the
    # readers take. Scalars may still be set along it; new maps or
    # containers down there would be refused by the writer.
    c = received(msgpack.packb(msgpack.ExtType(30, bytes.fromhex("01a16100") + b"\x81\xa1a" * 600 + b"\x01")))
    before = c.wire_bytes()
    for path, value in ((["a"] * 601, []), (["a"] * 602, 1)):
        error = raised(lambda: c.set_path(path, value))
        assert type(error) is ValueError and str(error) == "fdmap msgpack value"
        assert c.wire_bytes() == before
    c.set_path(["a"] * 601, 7)
    c.set_path(["b", "c"], [[1]])
    got = c.to_dict()
    assert path_leaf(got, ["a"] * 601) == 7 and got["b"] == {"c": [[1]]}
    assert received(c.wire_bytes()) == c


def test_module_and_class_facts():
    assert qx.Cookies.__module__ == "qxpyobjects.net.objects"
    assert qx.DictView.__module__ == "qxpyobjects.net.objects"
    assert qx.Cookies.__text_signature__ == "(source=None)"
    error = raised(lambda: qx.DictView())
    assert type(error) is TypeError
    names = ["field", "get", "set", "splice_set", "set_path", "view", "wire_bytes", "keys", "to_dict"]
    assert [n for n in vars(qx.Cookies) if n in names] == names
    view_names = ["get", "get_str", "get_int", "get_map", "get_bytes", "get_bool", "get_float", "get_path",
                  "to_value", "keys"]
    assert [n for n in vars(qx.DictView) if n in view_names] == view_names
    assert qx.Cookies.get.__text_signature__ == "($self, key, default=None)"
    assert qx.DictView.get_path.__text_signature__ == "($self, path, default=None)"
    assert qx.Cookies.__hash__ is None


# ---- reads ------------------------------------------------------------------------------

# a = 1, a = 2, b = 3, then an integer key 1 = 4 (a plain map as received)
DUPLICATES = bytes.fromhex("84a16101a16102a1620301" "04")


def test_first_wins_and_keys():
    for c in (received(DUPLICATES), received(ref_fdmap({"a": 1, "b": 3}))):
        assert c.keys() == ["a", "b"] and len(c) == 2 and list(c) == ["a", "b"]
        assert c.get("a") == 1 and c["a"] == 1 and c.field("a") == 1 and "a" in c
        assert c.to_dict()["a"] == 1
    assert received(DUPLICATES).to_dict() == {"a": 1, "b": 3, 1: 4}
    only_int = qx.Cookies({1: "x"})
    assert only_int.to_dict() == {1: "x"} and only_int.keys() == [] and len(only_int) == 0
    assert only_int.get("1") is None


def test_missing_key():
    c = qx.Cookies({"a": 1})
    assert c.get("z") is None and c.get("z", 7) == 7 and c.get("z", default=None) is None
    assert c.field("z") is None and "z" not in c
    error = raised(lambda: c["z"])
    assert type(error) is KeyError and error.args == ("z",)
    for view in (c.view(),):
        assert view.get("z", 3) == 3 and "z" not in view
        assert type(raised(lambda: view["z"])) is KeyError


def test_key_must_be_a_str():
    c = qx.Cookies({"a": 1})
    for call in (lambda: c.get(1), lambda: c.field(b"a"), lambda: c[1], lambda: 1 in c, lambda: c.set(1, 2),
                 lambda: c.view().get_str(None)):
        error = raised(call)
        assert type(error) is TypeError and error.__notes__ == ["while processing 'key'"]


def test_iteration_is_a_snapshot():
    c = qx.Cookies({"a": 1, "b": 2})
    it = iter(c)
    c.set("c", 3)
    assert list(it) == ["a", "b"] and c.keys() == ["a", "b", "c"]


# ---- edits ------------------------------------------------------------------------------


def test_set_vectors():
    c = qx.Cookies()
    c.set("a", 1)
    assert c.wire_bytes() == bytes.fromhex("c7051e01a1610001")
    plain = received(bytes.fromhex("81a16101"))
    plain.splice_set("b", 2)
    assert plain.wire_bytes() == bytes.fromhex("c7091e02a16100a162010102")
    dup = received(bytes.fromhex("c7091e02a16100a161010102"))
    dup.set("a", 3)
    assert dup.wire_bytes() == bytes.fromhex("c7091e02a16100a161010302")
    assert dup.set("a", 4) is None


def test_set_path_vectors():
    c = qx.Cookies()
    assert c.set_path(["a", "b"], 5) is None
    assert c.wire_bytes() == bytes.fromhex("d71e01a1610081a16205")
    c.set_path(("a", "c"), 6)
    assert c.wire_bytes() == bytes.fromhex("c70b1e01a1610082a16205a16306")
    one = qx.Cookies()
    one.set_path(["a"], 1)
    assert one.wire_bytes() == bytes.fromhex("c7051e01a1610001")
    error = raised(lambda: c.set_path([], 1))
    assert type(error) is ValueError and str(error) == "set_path: empty path"
    error = raised(lambda: c.set_path("ab", 1))
    assert type(error) is TypeError and str(error) == "Can't extract `str` to `Vec`"
    assert error.__notes__ == ["while processing 'path'"]
    error = raised(lambda: c.set_path(["a", 1], 1))
    assert type(error) is TypeError and error.__notes__ == ["while processing 'path'"]
    assert c.wire_bytes() == bytes.fromhex("c70b1e01a1610082a16205a16306")


def test_value_errors_pass_unchanged():
    c = qx.Cookies({"a": 1})
    error = raised(lambda: c.set("k", object()))
    assert type(error) is TypeError and str(error) == "unsupported type for QX serialization: object"
    assert not hasattr(error, "__notes__")


def test_plain_route_keeps_nested_fdmaps():
    inner = payload_of(ref_fdmap({"x": 1, "y": 2}))
    c = received(msgpack.packb({"n": msgpack.ExtType(30, inner)}))
    c.set_path(["n", "y"], 9)
    c.set_path(["n", "z", "w"], 3)
    assert c.wire_bytes() == ref_fdmap({"n": msgpack.ExtType(30, payload_of(ref_fdmap({"x": 1, "y": 9, "z": {"w": 3}})))})
    assert c.to_dict() == {"n": {"x": 1, "y": 9, "z": {"w": 3}}}


def test_views_keep_the_bytes_they_were_made_from():
    c = qx.Cookies({"a": 1})
    view = c.view()
    c.set("a", 9)
    assert view["a"] == 1 and view.get("a") == 1 and c["a"] == 9
    assert repr(view) == "DictView({'a': 1})"


# ---- DictView getters -------------------------------------------------------------------

TYPED = {"n": 5, "u": 2**64 - 1, "big": 2**70, "f": 1.5, "s": "x", "b": b"y", "t": True, "m": {"k": 1}, "l": [1]}


@pytest.mark.parametrize("getter, key, expected", [
    ("get_int", "n", 5), ("get_int", "u", 2**64 - 1), ("get_int", "big", 2**70), ("get_int", "t", "d"),
    ("get_int", "f", "d"), ("get_float", "f", 1.5), ("get_float", "n", "d"), ("get_str", "s", "x"),
    ("get_str", "b", "d"), ("get_bytes", "b", b"y"), ("get_bytes", "s", "d"), ("get_bool", "t", True),
    ("get_bool", "n", "d"), ("get_map", "m", {"k": 1}), ("get_map", "l", "d"), ("get_str", "missing", "d"),
])
def test_typed_getters(getter, key, expected):
    view = qx.Cookies(TYPED).view()
    assert getattr(view, getter)(key, "d") == expected
    assert getattr(view, getter)(key, default="d") == expected
    if expected == "d":
        assert getattr(view, getter)(key) is None


def test_get_map_of_extensions():
    blob = msgpack.packb({"f": msgpack.ExtType(30, payload_of(ref_fdmap({"b": 1, "c": 2}))),
                          "e": msgpack.ExtType(5, b"x")})
    view = received(blob).view()
    assert view.get_map("f") == {"b": 1, "c": 2}
    error = raised(lambda: view.get_map("e"))
    assert type(error) is NotImplementedError


def test_get_path():
    nested = payload_of(ref_fdmap({"b": 1}))
    view = received(msgpack.packb({"a": "str", "f": msgpack.ExtType(30, nested), "m": {"x": {"y": [1]}}})).view()
    assert view.get_path(["f", "b"]) == 1
    assert view.get_path(["m", "x", "y"]) == [1]
    assert view.get_path(["a", "b"]) is None and view.get_path(["a", "b"], 0) == 0
    assert view.get_path([], "d") == "d" and view.get_path(["zz"], "d") == "d"
    error = raised(lambda: view.get_path("ab"))
    assert type(error) is TypeError and str(error) == "Can't extract `str` to `Vec`"
    assert qx.Cookies().view().get_path(["a"], 1) == 1


# ---- equality and repr --------------------------------------------------------------------


def test_equality():
    c = qx.Cookies({"a": 1})
    assert c == {"a": 1} and c != {"a": 2} and not (c != {"a": 1})
    assert c == received(bytes.fromhex("81a16101"))
    assert received(DUPLICATES) == {"a": 1, "b": 3, 1: 4}
    assert (c == 5) is False
    for op in (operator.lt, operator.le, operator.gt, operator.ge):
        error = raised(lambda: op(c, c))
        assert type(error) is TypeError
    assert repr(c) == "Cookies({'a': 1})"
    # Two sets that do not convert, each in its own way: the left one's error.
    unsupported = received(msgpack.packb({"a": msgpack.ExtType(99, b"x")}))
    broken = received(BROKEN_PLAIN)
    assert type(raised(lambda: unsupported == broken)) is NotImplementedError
    assert type(raised(lambda: unsupported != broken)) is NotImplementedError
    assert type(raised(lambda: broken == unsupported)) is ValueError


# ---- what the core mends --------------------------------------------------------------------

# A plain map whose second key is not valid UTF-8: it steps over, so it is
# received, but it does not decode.
BROKEN_PLAIN = bytes.fromhex("82a16101a1ff02")


def test_a_set_that_does_not_decode_is_reported_not_dropped():
    c = received(BROKEN_PLAIN)
    for edit in (lambda: c.set("b", 1), lambda: c.set_path(["b", "c"], 1), lambda: c.splice_set("a", 2)):
        error = raised(edit)
        assert type(error) is ValueError and str(error) == "bad msgpack payload"
        assert c.wire_bytes() == BROKEN_PLAIN
    for whole in (c.to_dict, lambda: repr(c), lambda: c == {}, lambda: c.view().to_value()):
        error = raised(whole)
        assert type(error) is ValueError and str(error) == "bad msgpack payload"
    assert c == received(BROKEN_PLAIN)  # equal bytes need no decoding
    assert c["a"] == 1 and c.keys() == ["a"] and len(c) == 1
    error = raised(lambda: "b" in c)
    assert type(error) is ValueError and str(error) == "typed msgpack value"


# ---- hostile received blobs -----------------------------------------------------------------

def fdmap_chain(levels):
    blob = ref_fdmap({})
    for _ in range(levels - 1):
        blob = ref_fdmap({"a": msgpack.ExtType(30, payload_of(blob))})
    return blob


@pytest.mark.parametrize("blob, message", [
    (b"", "cookies must be a map"),
    (b"\x01", "cookies must be a map"),
    (bytes.fromhex("8000"), "trailing cookie bytes"),
    (bytes.fromhex("81a161"), "bad msgpack payload"),
    (bytes.fromhex("d41f00"), "not an fdmap ext"),
    (bytes.fromhex("d41e0000"), "fdmap msgpack value"),
    (bytes.fromhex("c7051e01a161"), "truncated wire buffer"),
    (bytes.fromhex("c7051e01a1610101"), "fdmap noncanonical offset"),
    (fdmap_chain(34), "fdmap nesting too deep"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_received_blobs_are_checked(blob, message):
    error = raised(lambda: received(blob))
    assert type(error) is ValueError and str(error) == message


HOSTILE = [
    ("str value not UTF-8", bytes.fromhex("c7071e01a16100a2fffe")),
    ("bad timestamp value", bytes.fromhex("c7071e01a16100d4ff00")),
    ("unsupported extension", bytes.fromhex("c7071e01a16100d40500")),
    ("1023 levels", bytes.fromhex("81a161") + b"\x91" * 1022 + b"\x90"),
    ("1023 levels in an fdmap", bytes.fromhex("c9000004031e01a16100") + b"\x91" * 1022 + b"\x90"),
    ("33 fdmap levels", fdmap_chain(33)),
    ("duplicates and other keys", DUPLICATES),
    ("bin key", msgpack.packb({b"a": 1, "a": 2}, use_bin_type=True)),
]


@pytest.mark.parametrize("name, blob", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_blobs_raise_only_what_is_specified(name, blob):
    c = received(blob)
    expected = (ValueError, KeyError, NotImplementedError)
    calls = [
        lambda: c.to_dict(), lambda: repr(c), lambda: c["a"], lambda: "a" in c, lambda: c.get("a"),
        lambda: c.keys(), lambda: len(c), lambda: list(c), lambda: c == {},
        lambda: c.view().get_path(["a", "a"]), lambda: c.view().get_map("a"),
    ]
    for call in calls:
        try:
            call()
        except expected:
            pass
    for edit in (lambda: c.set("a", 1), lambda: c.set("new", 1), lambda: c.set_path(["a", "b"], 1),
                 lambda: c.set_path(["z", "y"], 2)):
        before = c.wire_bytes()
        try:
            edit()
        except ValueError:
            assert c.wire_bytes() == before
        else:
            assert received(c.wire_bytes()) is not None


# ---- to_dict straight from the bytes, against the value tree ------------------------------------
#
# to_dict reads the blob straight into Python objects; the testing module's
# cookies_to_dict_via_tree goes through the value tree as the conversion was
# first written. Both must give the same dict (same order) or the same error.


def outcome(call):
    try:
        return "ok", repr(call())
    except Exception as error:
        return type(error).__name__, str(error)


def raw_fdmap(pairs):
    """An fdmap of already packed (key, value) pairs, duplicates allowed."""
    index, region = b"", b""
    for key, value in pairs:
        index, region = index + key + ref_varint(len(region)), region + value
    return msgpack.packb(msgpack.ExtType(30, ref_varint(len(pairs)) + index + region))


def raw_map(pairs):
    n = len(pairs)
    return (bytes([0x80 | n]) if n < 16 else b"\xde" + n.to_bytes(2, "big")) + b"".join(k + v for k, v in pairs)


def to_dict_as_via_tree(blob):
    """to_dict's outcome, checked against the value tree's."""
    got = outcome(received(blob).to_dict)
    assert got == outcome(lambda: t.cookies_to_dict_via_tree(blob))
    return got


X1, X2 = pack({"x": 1}), bytes.fromhex("82a17801a17802")  # {x: 1, x: 2}
EXT5 = bytes.fromhex("d40500")                             # no conversion: NotImplementedError
BAD_UTF8 = bytes.fromhex("a2fffe")
RAW_VALUES = {
    "ext 5": EXT5,
    "bad utf-8": BAD_UTF8,
    "2-byte timestamp": bytes.fromhex("d5ff0000"),
    "year past 9999": b"\xc7\x0c\xff" + bytes(4) + (2**40).to_bytes(8, "big"),
    "duplicate keys": X2,
    "duplicate keys in a list": b"\x91" + X2,
    "map key": bytes.fromhex("818001"),
    "nested fdmap with duplicates": raw_fdmap([(pack("x"), pack(1)), (pack("x"), pack(2))]),
    "nested fdmap in a list": b"\x91" + raw_fdmap([(pack("x"), pack(1)), (pack("x"), pack(2))]),
    "ext 37 around duplicates": b"\xc7\x07\x25" + X2,
    "ext 37 around a str": bytes.fromhex("d525a161"),
    "bigint -1": bytes.fromhex("d423ff"),
    "typed array": qx.msgpack_encode(qx.num_array([1, 2], "i64")),
    "deep": bytes.fromhex("92" "91" "81a17a") + EXT5 + bytes.fromhex("81a171" "9101"),
}


@pytest.mark.parametrize("form", [raw_fdmap, raw_map])
@pytest.mark.parametrize("pairs, expected", [
    # The first of equal keys wins; a later one's value is never converted.
    ([(pack("a"), pack(1)), (pack("a"), EXT5)], ("ok", "{'a': 1}")),
    ([(pack("a"), EXT5), (pack("a"), pack(1))],
     ("NotImplementedError", "msgpack ExtType payload not yet supported by qxpyobjects")),
    ([(pack("a"), pack(1)), (pack("a"), RAW_VALUES["deep"]), (pack("b"), pack(2))], ("ok", "{'a': 1, 'b': 2}")),
    # Maps and fdmaps that are map values keep their first keys; those in
    # lists and ext 37 their last, as value_to_py converts them.
    ([(pack("m"), X2)], ("ok", "{'m': {'x': 1}}")),
    ([(pack("l"), RAW_VALUES["duplicate keys in a list"])], ("ok", "{'l': [{'x': 2}]}")),
    ([(pack("n"), RAW_VALUES["nested fdmap with duplicates"])], ("ok", "{'n': {'x': 1}}")),
    ([(pack("n"), RAW_VALUES["nested fdmap in a list"])], ("ok", "{'n': [{'x': 2}]}")),
    ([(pack("e"), RAW_VALUES["ext 37 around duplicates"])], ("ok", "{'e': {'x': 2}}")),
    # Keys of other types; a key that cannot be hashed.
    ([(pack(1), pack("i")), (pack("1"), pack("s"))], ("ok", "{1: 'i', '1': 's'}")),
    ([(b"\x80", pack(1))], ("TypeError", "cannot use 'dict' as a dict key (unhashable type: 'dict')")),
    # The input's errors come first, wherever the conversion failed before.
    ([(pack("a"), EXT5), (pack("b"), BAD_UTF8)], None),
])
def test_to_dict_reads_the_bytes_as_the_value_tree_does(form, pairs, expected):
    blob = form(pairs)
    got = to_dict_as_via_tree(blob)
    if expected is None:
        expected = ("ValueError", "fdmap msgpack value" if form is raw_fdmap else "bad msgpack payload")
    assert got == expected


raw_keys = st.sampled_from([pack("a"), pack("b"), pack("c"), pack(1), b"\x80"])
raw_values = st.one_of(st.sampled_from(list(RAW_VALUES.values())), values.map(pack))


@given(st.lists(st.tuples(raw_keys, raw_values), max_size=8), st.booleans())
def test_to_dict_of_any_pairs_is_the_value_trees(pairs, plain):
    to_dict_as_via_tree(raw_map(pairs) if plain and pairs else raw_fdmap(pairs))


# ---- a model of random edits ------------------------------------------------------------------

segment = st.sampled_from(["a", "b", "c", "é", "k" * 40])
edits = st.lists(st.tuples(st.lists(segment, min_size=1, max_size=3), values), max_size=12)


def model_set_path(d, path, value):
    for key in path[:-1]:
        if not isinstance(d.get(key), dict):
            d[key] = {}
        d = d[key]
    d[path[-1]] = value


@given(st.dictionaries(segment, values, max_size=4), edits, st.booleans())
def test_edits_follow_a_dict_model(start, steps, start_plain):
    c = received(pack(start)) if start_plain and start else qx.Cookies(start)
    model = dict(start)
    for path, value in steps:
        if len(path) == 1 and len(model) % 2:
            c.set(path[0], value)
        else:
            c.set_path(path, value)
        model_set_path(model, path, value)
        assert c.wire_bytes() == ref_fdmap(model)
    assert c.to_dict() == model


# ---- borrows ------------------------------------------------------------------------------------


def test_an_edit_holds_its_cookies():
    c = qx.Cookies({"a": 1})

    class Sneaky(str):
        def __str__(self):
            # the value is converted while the edit holds the set
            inner.append(raised(lambda: c.get("a")))
            inner.append(raised(lambda: c.set("b", 1)))
            return "v"

    inner = []
    c.set("k", Sneaky("x"))
    assert [type(e) for e in inner] == [RuntimeError, RuntimeError]
    assert [str(e) for e in inner] == ["Already mutably borrowed", "Already borrowed"]
    error = raised(lambda: c.set("k", [SneakyCopy(c)]))
    assert is_panic(error, "Already mutably borrowed")
    assert c["k"] == "v"


class SneakyCopy(str):
    def __new__(cls, cookies):
        obj = super().__new__(cls, "x")
        obj.cookies = cookies
        return obj

    def __str__(self):
        qx.Cookies(self.cookies)  # copying a set held by an edit cannot be refused
        return "x"


def test_threads_share_one_set():
    """Edits on one set from many threads: each either lands or is refused at
    once; readers see a whole blob before or after each edit, never a mix."""
    c = qx.Cookies({"n": 0})
    snapshot = c.view()
    landed = [0] * 8

    def work(slot):
        for i in range(300):
            try:
                c.set(f"k{slot}", i)
                landed[slot] += 1
            except RuntimeError as e:
                assert str(e) in ("Already borrowed", "Already mutably borrowed")
            try:
                keys = c.keys()
                assert keys[0] == "n" and len(set(keys)) == len(keys)
            except RuntimeError as e:
                assert str(e) == "Already mutably borrowed"
            assert snapshot.to_value() == {"n": 0}

    run_together(work, 8)
    final = c.to_dict()
    for slot in range(8):
        if landed[slot]:
            assert f"k{slot}" in final
    assert received(c.wire_bytes()) == final


def test_nan_survives():
    c = qx.Cookies({"f": math.nan})
    assert math.isnan(c["f"])
