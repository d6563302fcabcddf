"""Container classes, TempDataObject and the header probe: wire bytes, every
error text in order, interoperability with zstandard, compression.zstd and
msgpack, hostile input, threads."""

import datetime
import gc
import os
import struct
import sys
import weakref
from compression import zstd as stdlib_zstd

import msgpack
import pytest
import zstandard
from hypothesis import given
from hypothesis import strategies as st

import frames_reference as ref
from helpers import OLDER_ZSTD_FRAMES, run_script, run_together
import qxpyobjects._qxobjects as qx

STP, ITP, VFSD, FAT, DMP = (qx.STPContainer, qx.ITPContainer, qx.VFSDContainer, qx.FATManifestContainer,
                            qx.DMPContainer)
TDO = qx.TempDataObject
LEVELS = {0: 1, 1: 6, 2: 9, 3: 19}
SAME_ZSTD = zstandard.ZSTD_VERSION == stdlib_zstd.zstd_version_info
UTC = datetime.timezone.utc


def outcome(call):
    """(type name, text, notes) of what the call raises, or ("ok", result)."""
    try:
        return ("ok", call())
    except BaseException as e:  # noqa: BLE001 - PanicException is a BaseException
        return (type(e).__name__, str(e), getattr(e, "__notes__", []))


def text_body(size):
    lines = b"".join(b"line %d: GET /api/v1/items?id=%d status=200\n" % (i, i * 7919 % 10007) for i in range(size))
    return lines[:size]


def varint(n):
    if n < 1 << 6:
        return bytes([n])
    if n < 1 << 14:
        return (0x4000 | n).to_bytes(2, "big")
    if n < 1 << 30:
        return (0x8000_0000 | n).to_bytes(4, "big")
    return (0xC000_0000_0000_0000 | n).to_bytes(8, "big")


def prefixed(b):
    return varint(len(b)) + b


def frame(type_=1, name="a", abs_id=bytes(32), updated_ns=0, payload=None):
    return (type_, name, abs_id, updated_ns, payload)


# ---- wire bytes ----------------------------------------------------------------------------


def test_stp_holding_nil():
    wire = STP(None).serialize()
    assert wire == bytes.fromhex("00020000c0")
    back = STP.deserialize(wire)
    assert (back.payload, back.version, back.compression_info, back.kind) == (None, 0, (0, 0, 0, 0), "stp")
    assert STP(None).compression_info is None


SHARED_VALUES = [
    None, True, False, 0, -1, 127, 128, -33, 2**31, -(2**63), 2**64 - 1, 1.5, -0.0, "", "ü" * 40, "x" * 300,
    b"", b"\x00" * 70000, [], [1, [2, [3]]], {}, {"a": {"b": [None, b"c"]}}, list(range(20)),
    {str(i): i for i in range(20)}, datetime.datetime(2024, 5, 1, 12, 30, 15, 250000, tzinfo=UTC),
]


@pytest.mark.parametrize("value", SHARED_VALUES, ids=lambda v: type(v).__name__)
def test_stp_and_dmp_bodies_are_msgpack(value):
    packed = msgpack.packb(value, use_bin_type=True, datetime=True)
    assert STP(value, 5).serialize() == b"\x00\x02\x05\x00" + packed
    assert DMP("s", value, 3, None, 9).serialize() == b"\x00\x05\x09\x01s\x03\x00" + packed
    assert STP.deserialize(b"\x00\x02\x00\x00" + packed).payload == value


def test_compressed_stp_round_trip():
    value = {"k": [1, 2, 3], "b": b"\x00" * 1000}
    wire = STP(value, 0, (1, 0, 0, 3)).serialize()
    assert wire[:4] == b"\x00\x02\x00\x83"
    assert zstandard.ZstdDecompressor().decompress(wire[4:]) == msgpack.packb(value, use_bin_type=True)
    back = STP.deserialize(wire)
    assert (back.payload, back.compression_info) == (value, (1, 0, 0, 3))


@pytest.mark.parametrize("level_code", range(4))
@pytest.mark.parametrize("size", [0, 1, 4096, 1 << 20])
def test_compressed_bodies_match_zstandard(level_code, size):
    body = text_body(size)
    wire = ITP("blob", body, 0, (1, 0, 0, level_code)).serialize()
    header, offset = qx.unpack_temp_data_header(wire)
    zframe = wire[offset:]
    if zstandard.ZSTD_VERSION == (1, 5, 7):
        assert zframe == zstandard.ZstdCompressor(level=LEVELS[level_code]).compress(body)
    if SAME_ZSTD:
        assert zframe == stdlib_zstd.compress(body, level=LEVELS[level_code])
    params = zstandard.get_frame_parameters(zframe)
    assert params.content_size == size
    assert stdlib_zstd.decompress(zframe) == body
    assert zstandard.ZstdDecompressor().decompress(zframe) == body
    # One frame, nothing after it.
    assert zstandard.ZstdDecompressor().decompressobj().decompress(zframe) == body


def peer_frames():
    body = text_body(5000)
    unsized = zstandard.ZstdCompressor(level=3, write_content_size=False).compress(body)
    obj = zstandard.ZstdCompressor(level=1).compressobj()
    streamed = obj.compress(body) + obj.flush()
    return [("sized", body, zstandard.ZstdCompressor(level=3).compress(body)), ("unsized", body, unsized),
            ("compressobj", body, streamed), ("stdlib", body, stdlib_zstd.compress(body, level=5)),
            ("empty", b"", zstandard.ZstdCompressor().compress(b""))]


@pytest.mark.parametrize("name, body, zframe", peer_frames(), ids=lambda x: x if isinstance(x, str) else "")
def test_frames_from_peers_read_back(name, body, zframe):
    wire = b"\x00\x01\x00\x01\x00\x00\x80" + zframe
    got = ITP.deserialize(wire)
    assert (got.payload, got.interpreterType, got.compression_info) == (body, "", (1, 0, 0, 0))


@pytest.mark.parametrize("size", [(8 << 20) - 1, 8 << 20, (8 << 20) + 1])
def test_frames_around_the_one_shot_limit(size):
    body = bytes(range(256)) * (size // 256) + bytes(size % 256)
    for zframe in (zstandard.ZstdCompressor(level=1).compress(body),
                   zstandard.ZstdCompressor(level=1, write_content_size=False).compress(body)):
        assert ITP.deserialize(b"\x00\x01\x00\x2c\x00\x80" + zframe).payload == body


def flushed_frame(body, every):
    """An unsized frame whose blocks end every `every` bytes of the body."""
    obj = zstandard.ZstdCompressor(level=1).compressobj()
    parts = []
    for at in range(0, len(body), every):
        parts += [obj.compress(body[at : at + every]), obj.flush(zstandard.COMPRESSOBJ_FLUSH_BLOCK)]
    return b"".join(parts) + obj.flush()


def whole_body_frames(body):
    half = len(body) // 2
    sized = zstandard.ZstdCompressor(level=1)
    unsized = zstandard.ZstdCompressor(level=1, write_content_size=False)
    skippable = struct.pack("<II", 0x184D2A50, 3) + b"abc"
    return [
        ("sized", sized.compress(body)),
        ("unsized", unsized.compress(body)),
        ("unsized, a block every 4 KiB", flushed_frame(body, 4096)),
        ("sized then unsized", sized.compress(body[:half]) + unsized.compress(body[half:])),
        ("unsized, skippable, sized", unsized.compress(body[:half]) + skippable + sized.compress(body[half:])),
    ]


# Every reader of a whole body gives the body, whether its frames declare
# their sizes or not, below and above the size the one-shot path takes.
@pytest.mark.parametrize("size", [100_000, (8 << 20) + 12345])
def test_bodies_read_whole_by_every_reader(size):
    body = text_body(size)
    for name, zframe in whole_body_frames(body):
        wire = b"\x00\x01\x00\x2c\x00\x80" + zframe
        assert TDO(wire).payload == body, name
        assert TDO.deserialize(wire, True).payload == body, name
        assert ITP.deserialize(wire).payload == body, name
        response = qx._QXResponse.deserialize(ref.response_header(200, payload=len(wire)) + wire)
        assert response._payload_now() == body, name


# Under AddressSanitizer the resident size counts shadow memory and the
# address space the shadow's reservations, and a debug interpreter fills the
# memory it hands out and copies what it resizes: no bound on either there.
MEASURES_RSS = os.environ.get("QX_SANITIZED") != "1" and not hasattr(sys, "gettotalrefcount")

READ_WHOLE = r"""
import hashlib, json, random, resource, struct, sys
sys.path.insert(0, sys.argv[1])
import zstandard
import qxpyobjects._qxobjects as qx

reader, frame_kind, size, limited = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5] == "1"


def mixed_binary(draw):
    # Stretches of random bytes, words, doubles, small ints and zeros: zstd
    # cuts them into many small blocks.
    out = bytearray()
    while len(out) < 65536:
        kind, k = draw.randrange(5), draw.randrange(64, 4096)
        if kind == 0:
            out += draw.randbytes(k)
        elif kind == 1:
            out += b" ".join([b"alpha", b"beta", b"gamma", b"delta"][draw.randrange(4)] for _ in range(k // 6))
        elif kind == 2:
            out += struct.pack(f"<{k // 8}d", *(draw.random() for _ in range(k // 8)))
        elif kind == 3:
            out += struct.pack(f"<{k // 4}I", *(draw.randrange(1000) for _ in range(k // 4)))
        else:
            out += bytes(k)
    return bytes(out[:65536])


# The body is compressed piece by piece, never held whole; pieces that vary
# repeat further apart than a window.
lines = b"".join(b"line %d: GET /api/v1/items?id=%d status=200\n" % (i, i * 7919 % 10007) for i in range(2000))
draw = random.Random(7)
if frame_kind.startswith("mixed binary"):
    pieces = [mixed_binary(draw) for _ in range(48)]
elif frame_kind.startswith("long runs"):
    pieces = [b"".join(bytes([draw.randrange(256)]) * draw.randrange(1, 1 << 14) for _ in range(40))[:65536]
              for _ in range(48)]
else:
    pieces = [(lines * 2)[:65536]]
count = size // 65536
digest = hashlib.sha256()
for i in range(count):
    digest.update(pieces[i % len(pieces)])
if frame_kind == "announces 1 GiB, holds 40 KiB":
    frame = bytes.fromhex("28b52ffd c0 38") + struct.pack("<Q", 1 << 30)
    frame += ((40960 << 3) | 1).to_bytes(3, "little") + pieces[0][:40960]
elif frame_kind == "8,193 RLE blocks of 128 KiB":
    frame = bytes.fromhex("28b52ffd 00 38") + bytes.fromhex("020010 72") * 8192 + bytes.fromhex("030010 72")
elif frame_kind == "a streamed frame per record":
    cctx = zstandard.ZstdCompressor(level=1)

    def streamed(record):
        obj = cctx.compressobj()
        return obj.compress(record) + obj.flush()
    frame = b"".join(streamed(pieces[i % len(pieces)][at : at + 1024]) for i in range(count)
                     for at in range(0, 65536, 1024))
else:
    level = 3 if frame_kind.startswith(("mixed binary", "long runs")) else 1
    obj = zstandard.ZstdCompressor(level=level).compressobj(size=size if frame_kind == "sized" else -1)
    every = 1024 if "every 1 KiB" in frame_kind else 65536
    parts = []
    for i in range(count):
        for at in range(0, 65536, every):
            parts.append(obj.compress(pieces[i % len(pieces)][at : at + every]))
            if "a block every" in frame_kind:
                parts.append(obj.flush(zstandard.COMPRESSOBJ_FLUSH_BLOCK))
    frame = b"".join(parts) + obj.flush()
    del parts
wire = b"\x00\x01\x00\x2c\x00\x80" + frame


def status(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) << 10 for line in status if line.startswith(field + ":"))


with open("/proc/self/clear_refs", "w") as clear_refs:
    clear_refs.write("5")  # the peak resident size starts again from the current one
rss_before, vm_before = status("VmHWM"), status("VmSize")
if limited:
    # The address space the read may take: twice the body and 16 MiB.
    resource.setrlimit(resource.RLIMIT_AS, (vm_before + 2 * size + (16 << 20), resource.RLIM_INFINITY))
try:
    if reader == "payload":
        out = qx.TempDataObject(wire).payload
    elif reader == "deserialize":
        out = qx.TempDataObject.deserialize(wire, True).payload
    else:
        out = qx.ITPContainer.deserialize(wire).payload
except ValueError as e:
    out = str(e)
except MemoryError:
    out = "MemoryError"
rss, vm = status("VmHWM") - rss_before, status("VmPeak") - vm_before
if isinstance(out, bytes):
    out = len(out) if hashlib.sha256(out).digest() == digest.digest() else "other bytes"
print(json.dumps({"result": out, "rss": rss, "vm": vm}))
"""


# A body read whole is decoded straight into the bytes object handed out: at
# its peak the read holds little more than the body, whether the frame
# declares its size or only its blocks bound it, and takes little more
# address space, however many small blocks or frames hold it (a block
# maximum of 128 KiB each would bound them at up to 128 times the body);
# it reads under a limit of twice the body and 16 MiB more. A frame
# announcing 1 GiB and holding 40 KiB takes no memory it does not write, and
# one that would give 1 GiB and 128 KiB from RLE blocks is refused before it
# writes any.
@pytest.mark.parametrize("reader", ["payload", "deserialize", "container"])
@pytest.mark.parametrize("frame_kind, size, result", [
    ("sized", 128 << 20, 128 << 20),
    ("unsized", 128 << 20, 128 << 20),
    ("unsized, a block every 64 KiB", 64 << 20, 64 << 20),
    ("unsized, a block every 1 KiB", 32 << 20, 32 << 20),
    ("a streamed frame per record", 32 << 20, 32 << 20),
    ("mixed binary, unsized", 32 << 20, 32 << 20),
    ("long runs, unsized", 128 << 20, 128 << 20),
    ("announces 1 GiB, holds 40 KiB", 0, "zstd decompression failed"),
    ("8,193 RLE blocks of 128 KiB", 0, "zstd decompression failed"),
])
def test_a_body_read_whole_peaks_at_its_own_size(reader, frame_kind, size, result):
    read = run_script(READ_WHOLE, reader, frame_kind, size, int(MEASURES_RSS))
    assert read["result"] == result
    if MEASURES_RSS:
        assert read["rss"] < max(size * 1.3, 8 << 20)
        assert read["vm"] < 2 * size + (16 << 20)


def test_itp_default_compression_by_kind():
    txt = ITP("txt", b"abc", 0)
    assert txt.compression_info is None
    wire = txt.serialize()
    assert wire[:6] == b"\x00\x01\x00\x09\x00\x82"
    assert zstandard.ZstdDecompressor().decompress(wire[6:]) == b"abc"
    assert ITP.deserialize(wire).compression_info == (1, 0, 0, 2)
    assert ITP("png", b"abc", 0).serialize() == b"\x00\x01\x00\x2c\x00\x00abc"


INTERPRETERS = [
    ("txt", "txt", None), (9, "txt", None), ("none", "none", None), ("PNG", "PNG", None), ("", "", None),
    (71, "pem", None), (500, 500, "Unknown standard interpretator code"),
    (1, "unknown", "ITP standard code must be >= 2"), (0, "none", "ITP standard code must be >= 2"),
]


@pytest.mark.parametrize("given_type, shown, error", INTERPRETERS)
def test_itp_interpreter_types(given_type, shown, error):
    itp = ITP(given_type, b"x", 0)
    assert itp.interpreterType == shown
    if error == "ITP standard code must be >= 2":
        assert outcome(itp.serialize) == ("ValueError", error, [])
        return
    wire = itp.serialize()
    if error:
        assert outcome(lambda: ITP.deserialize(wire)) == ("ValueError", error, [])
    else:
        assert ITP.deserialize(wire).interpreterType == shown


def test_itp_payload_conversions():
    assert ITP("bin", [97, 98], 0).payload == b"ab"
    assert ITP("bin", bytearray(b"ab"), 0).payload == b"ab"
    assert outcome(lambda: ITP("bin", "ab", 0)) == ("TypeError", "Can't extract `str` to `Vec`",
                                                     ["while processing 'payload'"])
    assert outcome(lambda: ITP(2.5, b"", 0))[0] == "TypeError"
    assert outcome(lambda: ITP(65536, b"", 0)) == ("OverflowError", "out of range integral type conversion attempted",
                                                    [])
    for code in (-1, 2**64):
        assert outcome(lambda: ITP(code, b"", 0)) == ("OverflowError", "out of range integral type conversion attempted",
                                                       [])


# ---- compression_info and the common errors --------------------------------------------------


@pytest.mark.parametrize("info, expect", [
    ((2, 0, 0, 0), ("ValueError", "value too large for wire encoding", [])),
    ((0, 0, 16, 0), ("ValueError", "value too large for wire encoding", [])),
    ((1, 0, 0, 4), ("ValueError", "value too large for wire encoding", [])),
    ((1, 1, 0, 0), ("ValueError", "pretrained map compression not implemented", [])),
    ((1, 0, 1, 0), ("ValueError", "unknown compression algorithm code", [])),
])
def test_compression_info_checked_when_written(info, expect):
    stp = STP({}, 0, info)
    assert stp.compression_info == info
    assert outcome(stp.serialize) == expect


@pytest.mark.parametrize("info, expect", [
    ((1, 0, 0), ("ValueError", "expected tuple of length 4, but got tuple of length 3")),
    ((1, 0, 0, 0, 0), ("ValueError", "expected tuple of length 4, but got tuple of length 5")),
    ([1, 0, 0, 0], ("TypeError", "'list' object is not an instance of 'tuple'")),
    ((1, 0, 0, 256), ("OverflowError", "out of range integral type conversion attempted")),
    ((1, 0, 0, -1), ("OverflowError", "out of range integral type conversion attempted")),
    ((1, 0, 0, 2**64), ("OverflowError", "out of range integral type conversion attempted")),
])
def test_compression_info_conversion_errors(info, expect):
    assert outcome(lambda: STP(None, 0, info)) == (*expect, ["while processing 'compression_info'"])


def test_compression_info_accepts_tuple_subclasses():
    class Info(tuple):
        pass

    assert STP(None, 0, Info((1, 0, 0, 1))).compression_info == (1, 0, 0, 1)


def test_compressed_body_read_errors():
    assert outcome(lambda: STP.deserialize(b"\x00\x02\x00\xc0\xc0")) == (
        "ValueError", "pretrained map decompression not implemented", [])
    assert outcome(lambda: STP.deserialize(b"\x00\x02\x00\x84\xc0")) == (
        "ValueError", "unknown compression algorithm code", [])
    # zstd's pre-1.0 formats too, which zstd reads.
    for body in (b"", b"\xc0", b"\x28\xb5\x2f\xfd", *OLDER_ZSTD_FRAMES.values()):
        assert outcome(lambda: STP.deserialize(b"\x00\x02\x00\x80" + body)) == (
            "ValueError", "zstd decompression failed", [])


def test_frame_held_to_its_declared_size():
    # A frame declaring 9 MiB (past the one-shot path) whose only block is an
    # empty last block holds nothing: refused, not read as an empty body.
    wire = ITP("blob", b"x", 0, (1, 0, 0, 0)).serialize()
    header = wire[:wire.index(b"\x28\xb5\x2f\xfd")]
    short = b"\x28\xb5\x2f\xfd\xa0" + (9 << 20).to_bytes(4, "little") + b"\x01\x00\x00"
    assert outcome(lambda: ITP.deserialize(header + short).payload) == (
        "ValueError", "zstd decompression failed", [])
    empty = b"\x28\xb5\x2f\xfd\x20\x00\x01\x00\x00"  # declares 0 bytes
    assert ITP.deserialize(header + empty).payload == b""


def test_deserialize_takes_bytes_only():
    wire = STP(None).serialize()

    class Sub(bytes):
        pass

    assert STP.deserialize(Sub(wire)).payload is None
    for cls in (STP, ITP, VFSD, FAT, DMP):
        assert outcome(lambda: cls.deserialize(bytearray(wire))) == (
            "TypeError", "'bytearray' object is not an instance of 'bytes'", ["while processing 'data'"])
    assert outcome(lambda: STP.deserialize(ITP("png", b"", 0).serialize())) == (
        "ValueError", "not an STP container", [])
    assert outcome(lambda: STP.deserialize(b"\x00\x02\x00\x00\xc0\xc0")) == ("ValueError", "bad msgpack payload", [])
    assert outcome(lambda: STP.deserialize(b"\x00\x02\x00\x00\xa5\x61")) == ("ValueError", "bad msgpack payload", [])


def test_kinds():
    assert [c.kind for c in (STP(None), ITP("a", b"", 0), VFSD("/"), FAT(0, 1024, 1, bytes(32)),
                             DMP("s", None))] == ["stp", "itp", "vfsd", "fat", "dmp"]


# ---- DMP -------------------------------------------------------------------------------------


def test_dmp_checks():
    assert outcome(lambda: DMP("", {})) == ("ValueError", "schema_name must be a non-empty str", [])
    assert outcome(lambda: DMP("", object()))[0] == "TypeError"  # the payload is converted first
    assert outcome(lambda: DMP("s", None, schema_kind=256)) == (
        "OverflowError", "out of range integral type conversion attempted", ["while processing 'schema_kind'"])
    d = DMP.deserialize(DMP("schema", [1], 7, (0, 1, 3, 2), 200).serialize())
    assert (d.schema_name, d.schema_kind, d.version, d.payload, d.compression_info) == (
        "schema", 200, 7, [1], (0, 1, 3, 2))


# ---- VFSD ------------------------------------------------------------------------------------


def test_vfsd_frames_and_count():
    empty = VFSD("/only")
    assert (empty.count, empty.frames, empty.path) == (0, [], "/only")
    f = frame(1, "a", bytes(32), 5, b"xy")
    v = VFSD("/p", [f, frame(2, "b")], 1, 2, 3, 4)
    assert (v.count, v.version, v.created_ns, v.updated_ns, v.epoch) == (2, 1, 2, 3, 4)
    assert v.frames == [f, frame(2, "b")]
    wire = v.serialize()
    header, offset = qx.unpack_temp_data_header(wire)
    assert wire[offset:] == b"".join(msgpack.packb(list(x), use_bin_type=True) for x in v.frames)
    assert VFSD.deserialize(wire).frames == v.frames
    assert outcome(VFSD("/p", [f], count=2).serialize) == ("ValueError", "VFSD frame count mismatch", [])
    assert outcome(lambda: VFSD("/p", 5))[0] == "TypeError"


def endless():
    while True:
        yield 1


@pytest.mark.parametrize("item, expect", [
    ([1, "a", bytes(32), 0, None], "ok"),
    ((x for x in (1, "a", bytes(32), 0, None)), "ok"),
    ((1, "a", bytes(32), 0), ("ValueError", "VFSD frame must be a tuple/list of 5 items")),
    ((1, "a", bytes(32), 0, None, None), ("ValueError", "VFSD frame must be a tuple/list of 5 items")),
    (endless(), ("ValueError", "VFSD frame must be a tuple/list of 5 items")),
    ((65536, "a", bytes(32), 0, None), ("ValueError", "frame type out of range")),
    ((-1, "a", bytes(32), 0, None), ("ValueError", "frame type out of range")),
    ((1, "a", bytes(31), 0, None), ("ValueError", "frame abs_id must be bytes(32)")),
    ((1, "a", "x" * 32, 0, None), ("TypeError", "Can't extract `str` to `Vec`")),
    ((1, "a", bytes(32), -1, None), ("OverflowError",)),
    ((1, "a", bytes(32), 0, "p"), ("TypeError", "Can't extract `str` to `Vec`")),
    (5, ("TypeError",)),
])
def test_py_to_vfsd_frame(item, expect):
    got = outcome(lambda: VFSD("/p", [item]).frames)
    if expect == "ok":
        assert got == ("ok", [(1, "a", bytes(32), 0, None)])
    else:
        assert got[:len(expect)] == expect


def test_vfsd_wire_frame_rules():
    def wire(body, count=1):
        return b"\x00\x03\x00\x00\x00" + varint(count) + b"\x00\x00\x00" + body

    good = msgpack.packb([1, "a", bytes(32), 5, None])
    assert VFSD.deserialize(wire(good)).frames == [(1, "a", bytes(32), 5, None)]
    cases = [
        (good[:2], "VFSD payload has trailing incomplete msgpack frame"),
        (msgpack.packb([65536, "a", bytes(32), 5, None]), "frame type range"),
        (msgpack.packb([1, "a", bytes(31), 5, None]), "frame abs_id must be bytes(32)"),
        (msgpack.packb([1, "a", msgpack.ExtType(20, bytes(32)), 5, None]), "frame abs_id must be bytes(32)"),
        (msgpack.packb([1, "a", bytes(32), -1, None]), "value must be >= 0"),
        (msgpack.packb([1, "a", bytes(32), 2**62, None]), "value exceeds 2^62-1"),
    ]
    for body, error in cases:
        assert outcome(lambda: VFSD.deserialize(wire(body))) == ("ValueError", error, [])
    assert outcome(lambda: VFSD.deserialize(wire(good, 2))) == ("ValueError", "VFSD payload frame count mismatch", [])


@given(st.lists(st.tuples(st.integers(0, 65535), st.text(max_size=40), st.binary(min_size=32, max_size=32),
                          st.integers(0, 2**62 - 1), st.none() | st.binary(max_size=300)), max_size=6),
       st.sampled_from([None, (1, 0, 0, 0), (0, 1, 5, 3)]))
def test_vfsd_frames_round_trip(frames, info):
    v = VFSD("/h", frames, compression_info=info)
    back = VFSD.deserialize(v.serialize())
    assert back.frames == frames
    assert back.count == len(frames)
    assert TDO.deserialize(v.serialize()).payload == frames


# ---- FAT manifest ----------------------------------------------------------------------------


def test_fat_manifest():
    ids = bytes(range(32)) * 2
    fat = FAT(4096, 1024, 2, ids, bytes(16), 9, 1)
    assert (fat.size, fat.part_size, fat.parts_count, fat.checksum, fat.created_ns, fat.version) == (
        4096, 1024, 2, bytes(16), 9, 1)
    assert fat.parts_abs_ids == [bytes(range(32))] * 2
    back = FAT.deserialize(fat.serialize())
    assert (back.payload, back.checksum) == (ids, bytes(16))
    assert FAT(0, 1024, 1, bytes(32)).checksum is None
    assert qx.unpack_temp_data_header(FAT(0, 1024, 1, bytes(32)).serialize())[0]["checksum"] is None


@pytest.mark.parametrize("args, expect", [
    ((0, 1023, 1, bytes(32), b"x"), "checksum must be bytes(16)"),  # the checksum comes first
    ((0, 1023, 1, bytes(33)), "part_size must be >= 1024 bytes"),
    ((0, 1024, 1, bytes(33)), "FAT manifest payload length must be divisible by 32"),
])
def test_fat_construction_checks(args, expect):
    assert outcome(lambda: FAT(*args)) == ("ValueError", expect, [])


@pytest.mark.parametrize("args, expect", [
    ((0, 1024, 0), "parts_count must be > 0"),
    ((0, 1024, 2, bytes(32)), "FAT manifest part count mismatch"),
])
def test_fat_parts_count_checked_when_written(args, expect):
    assert outcome(FAT(*args).serialize) == ("ValueError", expect, [])


def test_fat_wire_errors():
    head = b"\x00\x04\x00\x00\x00\x44\x00\x01"
    assert outcome(lambda: FAT.deserialize(head + b"\x00\x00" + bytes(33))) == (
        "ValueError", "FAT manifest payload length must be divisible by 32", [])
    assert outcome(lambda: FAT.deserialize(head + b"\x0f" + bytes(15) + b"\x00" + bytes(32))) == (
        "ValueError", "checksum must be bytes(16)", [])


@given(st.lists(st.binary(min_size=32, max_size=32), min_size=1, max_size=8), st.integers(1024, 2**62 - 1),
       st.integers(0, 2**62 - 1))
def test_fat_ids_round_trip(ids, part_size, size):
    fat = FAT(size, part_size, len(ids), b"".join(ids))
    back = FAT.deserialize(fat.serialize())
    assert back.parts_abs_ids == ids
    header, _ = qx.unpack_temp_data_header(fat.serialize())
    assert (header["part_size"], header["parts_count"]) == (part_size, len(ids))


# ---- unpack_temp_data_header and IncompleteQXFrameError -------------------------------------------


def test_probe_stp():
    assert qx.unpack_temp_data_header(b"\x00\x02\x00\x00") == (
        {"container_type": 2, "interpretatorVersion": 0, "compression_info": (0, 0, 0, 0)}, 4)
    header, size = qx.unpack_temp_data_header(b"\x00\x02\x00\x00\xc0\xc1\xc1")
    assert size == 4 and list(header) == ["container_type", "interpretatorVersion", "compression_info"]


KEY_ORDER = {
    1: ["container_type", "interpreterType", "interpretatorVersion", "compression_info"],
    2: ["container_type", "interpretatorVersion", "compression_info"],
    3: ["container_type", "version", "path", "count", "created_ns", "updated_ns", "epoch", "compression_info"],
    4: ["container_type", "version", "size", "part_size", "parts_count", "checksum", "created_ns",
        "compression_info"],
    5: ["container_type", "schema_kind", "schema_name", "version", "interpretatorVersion", "compression_info"],
}


def sample_containers():
    return [
        ITP("txt", b"body", 70000, (1, 0, 0, 1)), ITP("my kind", b"", 0), ITP(500, b"x", 1),
        STP([1, 2], 2**62 - 1, (0, 1, 15, 3)),
        VFSD("/ü", [frame()], 1, 2**40, 3, 2**20, compression_info=(1, 0, 0, 0)),
        FAT(10, 4096, 1, bytes(32), bytes(range(16)), 77, 3), FAT(10, 1024, 1, bytes(32)),
        DMP("schema", {"a": 1}, 9, None, 255),
    ]


def test_probe_keys_and_values():
    expected = [
        {"container_type": 1, "interpreterType": "txt", "interpretatorVersion": 70000,
         "compression_info": (1, 0, 0, 1)},
        {"container_type": 1, "interpreterType": "my kind", "interpretatorVersion": 0,
         "compression_info": (0, 0, 0, 0)},
        {"container_type": 1, "interpreterType": 500, "interpretatorVersion": 1, "compression_info": (0, 0, 0, 0)},
        {"container_type": 2, "interpretatorVersion": 2**62 - 1, "compression_info": (0, 1, 15, 3)},
        {"container_type": 3, "version": 1, "path": "/ü", "count": 1, "created_ns": 2**40, "updated_ns": 3,
         "epoch": 2**20, "compression_info": (1, 0, 0, 0)},
        {"container_type": 4, "version": 3, "size": 10, "part_size": 4096, "parts_count": 1,
         "checksum": bytes(range(16)), "created_ns": 77, "compression_info": (0, 0, 0, 0)},
        {"container_type": 4, "version": 0, "size": 10, "part_size": 1024, "parts_count": 1, "checksum": None,
         "created_ns": 0, "compression_info": (0, 0, 0, 0)},
        {"container_type": 5, "schema_kind": 255, "schema_name": "schema", "version": 9, "interpretatorVersion": 9,
         "compression_info": (0, 0, 0, 0)},
    ]
    for container, expect in zip(sample_containers(), expected, strict=True):
        wire = container.serialize()
        header, size = qx.unpack_temp_data_header(wire)
        assert header == expect
        assert list(header) == KEY_ORDER[expect["container_type"]]
        assert 4 <= size <= len(wire)


def test_every_proper_prefix_is_incomplete():
    for container in sample_containers():
        wire = container.serialize()
        _, size = qx.unpack_temp_data_header(wire)
        for cut in range(size):
            with pytest.raises(qx.IncompleteQXFrameError) as info:
                qx.unpack_temp_data_header(wire[:cut])
            assert str(info.value) == "truncated wire buffer"
            assert isinstance(info.value, ValueError)


@pytest.mark.parametrize("data, expect", [
    (b"\x00\x09\x01\x02", ("ValueError", "unsupported container type", [])),
    (b"\x00\x01\x00\x00\x00\x00", ("ValueError", "ITP interpretator type 0 is invalid", [])),
    (b"\x00\x04\x00\x00\x00\x43\xff", ("ValueError", "FAT part_size must be >= 1024 bytes", [])),
    (b"\x00\x05\x00\x01\xff\x00\x00", ("ValueError", "invalid utf-8", [])),
    (bytearray(b"\x00\x02\x00\x00"), ("TypeError", "'bytearray' object is not an instance of 'bytes'",
                                      ["while processing 'data'"])),
])
def test_probe_errors(data, expect):
    got = outcome(lambda: qx.unpack_temp_data_header(data))
    assert got == expect
    if expect[0] == "ValueError":
        with pytest.raises(ValueError) as info:
            qx.unpack_temp_data_header(data)
        assert type(info.value) is ValueError


def test_incomplete_error_type():
    err = qx.IncompleteQXFrameError
    assert err.__mro__[1] is ValueError
    assert (err.__module__, err.__name__) == ("_qxobjects", "IncompleteQXFrameError")
    assert err.__doc__ and err.__doc__.count(".") == 1
    assert qx.IncompleteQXFrameError is err
    for data in (b"", b"\x00", b"\x00\x02\x00"):
        assert outcome(lambda: qx.unpack_temp_data_header(data)) == (
            "IncompleteQXFrameError", "truncated wire buffer", [])


@given(st.integers(0, 2**62 - 1), st.integers(0, 3), st.integers(0, 1), st.integers(0, 15), st.integers(0, 1),
       st.text(max_size=50), st.integers(0, 255))
def test_header_fields_round_trip(version, level, on, alg, use_map, name, kind):
    info = (on, use_map, alg, level)
    for c in (STP(None, version, info), ITP(name, b"", version, info), DMP(name or "x", None, version, info, kind),
              VFSD(name, None, version, version, 1, 2, compression_info=info)):
        # Stored or refused compression: the header is written either way
        # only when compress() accepts it, so keep to the accepted ones.
        if on and (use_map or alg):
            continue
        wire = c.serialize()
        header, size = qx.unpack_temp_data_header(wire)
        assert header["compression_info"] == info
        assert header.get("version", header.get("interpretatorVersion")) == version
        back = type(c).deserialize(wire)
        assert back.compression_info == info
        for cut in (0, size - 1):
            with pytest.raises(qx.IncompleteQXFrameError):
                qx.unpack_temp_data_header(wire[:cut])


# ---- TempDataObject --------------------------------------------------------------------------


def test_tdo_empty():
    for tdo in (TDO(), TDO(None)):
        assert (tdo.is_empty, tdo.serialize(), tdo.container, tdo.payload, tdo.container_type_code) == (
            True, None, None, None, None)
        assert bool(tdo)


def test_tdo_empty_bytes():
    tdo = TDO(b"")
    assert (tdo.is_empty, tdo.serialize()) == (False, b"")
    assert outcome(lambda: tdo.container_type_code) == ("ValueError", "truncated wire buffer", [])
    assert outcome(lambda: tdo.payload) == ("ValueError", "truncated wire buffer", [])


def test_tdo_unknown_type_code():
    tdo = TDO(b"\x00\x09\x01\x02")
    assert tdo.container_type_code == 9
    assert outcome(lambda: tdo.payload) == ("ValueError", "Invalid TempDataObject data", [])
    assert tdo.serialize() == b"\x00\x09\x01\x02"


def test_tdo_from_ints_and_containers():
    tdo = TDO([0, 2, 0, 0, 192])
    assert tdo.serialize() == bytes([0, 2, 0, 0, 192])
    assert tdo.payload is None
    assert type(tdo.container) is STP
    assert TDO(STP({"a": 1})).payload == {"a": 1}
    assert outcome(lambda: TDO("str")) == ("ValueError", "expected a QX container (STP/ITP/VFSD/FAT/DMP) or bytes", [])
    for c in sample_containers():
        copy = TDO(c)
        assert copy.serialize() == c.serialize()
        assert copy.container_type_code == {"itp": 1, "stp": 2, "vfsd": 3, "fat": 4, "dmp": 5}[c.kind]
        assert type(copy.container) is type(c)


def test_tdo_set_container():
    tdo = TDO(STP(1))
    assert outcome(lambda: tdo.setContainer(None)) == (
        "ValueError", "expected a QX container (STP/ITP/VFSD/FAT/DMP) or bytes", [])
    assert tdo.payload == 1
    assert tdo.setContainer(b"\x00\x02\x00\x00\x02") is None
    assert tdo.payload == 2
    tdo.setContainer(DMP("s", 3))
    assert tdo.payload == 3


def test_tdo_deserialize():
    data = bytearray(b"\x00\x02\x00\x00\xc0")
    assert TDO.deserialize(data, True).container_type_code == 2
    raw = TDO.deserialize(data)
    assert raw.serialize() == bytes(data)
    assert outcome(lambda: TDO.deserialize(b"\x00", True)) == ("ValueError", "truncated wire buffer", [])
    assert outcome(lambda: TDO.deserialize(b"\x00\x09", True)) == ("ValueError", "Invalid TempDataObject data", [])
    assert TDO.deserialize(b"\x00").serialize() == b"\x00"


def test_tdo_decoded_once_then_re_encoded():
    # Compressed by a peer at zstd level 5; once decoded it is written anew
    # at the header's level code 0 (zstd level 1).
    body = text_body(3000)
    wire = b"\x00\x01\x00\x09\x00\x80" + zstandard.ZstdCompressor(level=5).compress(body)
    tdo = TDO(wire)
    assert tdo.serialize() == wire
    assert tdo.payload == body
    assert tdo.container_type_code == 1
    again = tdo.serialize()
    assert again != wire and again[:6] == wire[:6]
    assert ITP.deserialize(again).payload == body


def test_tdo_payload_python_cannot_hold_leaves_the_body_raw():
    # Decoding succeeds, showing the value fails: the raw bytes stay as they
    # came (an unsized frame, which re-encoding would replace).
    body = msgpack.packb(msgpack.ExtType(5, b"ab"))
    wire = b"\x00\x02\x00\x80" + zstandard.ZstdCompressor(write_content_size=False).compress(body)
    tdo = TDO(wire)
    assert outcome(lambda: tdo.payload) == (
        "NotImplementedError", "msgpack ExtType payload not yet supported by qxpyobjects", [])
    assert tdo.serialize() is wire
    assert type(tdo.container) is STP
    assert tdo.serialize() != wire


def test_tdo_container_is_a_copy():
    tdo = TDO.ITP("txt", b"ab")
    first, second = tdo.container, tdo.container
    assert first is not second
    assert (first.interpreterType, first.interpretatorVersion, first.payload) == ("txt", 0, b"ab")


def test_tdo_factories():
    assert TDO.STP({"k": 1}, 3).serialize() == STP({"k": 1}, 3).serialize()
    assert TDO.ITP("txt", b"ab").serialize() == ITP("txt", b"ab", 0).serialize()
    v = TDO.VFSD("/p", [frame()])
    assert v.container.count == 1
    assert outcome(TDO.VFSD("/p", [frame()], count=3).serialize) == ("ValueError", "VFSD frame count mismatch", [])
    assert TDO.FATManifest(0, 1024, 1, bytes(32)).payload == bytes(32)
    assert outcome(lambda: TDO.FATManifest(0, 1000, 1)) == ("ValueError", "part_size must be >= 1024 bytes", [])
    assert outcome(lambda: TDO.DMP("", {})) == ("ValueError", "schema_name must be a non-empty str", [])
    assert outcome(lambda: TDO.DMP("", object()))[0] == "TypeError"
    assert TDO.DMP("s", [1], schema_kind=4).container.schema_kind == 4


def test_payload_to_py_kinds():
    assert TDO(ITP("bin", b"\x00\x01", 0)).payload == b"\x00\x01"
    assert TDO(FAT(0, 1024, 1, bytes(range(32)))).payload == bytes(range(32))
    frames = TDO(VFSD("/p", [frame(payload=b"x"), frame(2)])).payload
    assert frames == [(1, "a", bytes(32), 0, b"x"), (2, "a", bytes(32), 0, None)]


# ---- threads ---------------------------------------------------------------------------------


def test_containers_shared_between_threads():
    containers = [c for c in sample_containers() if c.kind != "itp"] + [ITP("txt", text_body(5000), 1)]
    expected = [c.serialize() for c in containers]
    tdo = TDO(STP(list(range(100)), 0, (1, 0, 0, 2)).serialize())

    def work(slot):
        for _ in range(50):
            for c, wire in zip(containers, expected):
                assert c.serialize() == wire
                assert type(c).deserialize(wire).serialize() == wire
            try:
                assert tdo.payload == list(range(100))
            except RuntimeError as e:
                assert str(e) == "Already borrowed"

    run_together(work, 8)


# ---- class declarations ----------------------------------------------------------------------


SIGNATURES = {
    STP: "(payload, version=0, compression_info=None)",
    ITP: "(interpreterType, payload, interpretatorVersion, compression_info=None)",
    VFSD: "(path, payload=None, version=0, created_ns=0, updated_ns=0, epoch=0, count=None, compression_info=None)",
    FAT: "(size, part_size, parts_count, payload=None, checksum=None, created_ns=0, version=0, compression_info=None)",
    DMP: "(schema_name, payload, version=0, compression_info=None, schema_kind=0)",
    TDO: "(container=None)",
}


@pytest.mark.parametrize("cls", list(SIGNATURES), ids=lambda c: c.__name__)
def test_class_declarations(cls):
    assert cls.__module__ == "qxpyobjects.net.objects"
    assert cls.__text_signature__ == SIGNATURES[cls]
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    instance = cls() if cls is TDO else TDO.STP(None).container if cls is STP else None
    if instance is not None:
        with pytest.raises(AttributeError):
            instance.extra = 1


def test_argument_errors():
    assert outcome(lambda: ITP("txt", b"")) == (
        "TypeError", "ITPContainer.__new__() missing 1 required positional argument: 'interpretatorVersion'", [])
    assert outcome(lambda: FAT()) == (
        "TypeError", "FATManifestContainer.__new__() missing 3 required positional arguments: 'size', 'part_size', "
        "and 'parts_count'", [])
    assert outcome(lambda: STP(None, None))[:1] == ("TypeError",)
    assert outcome(lambda: STP(None, -1))[0] == "OverflowError"
    assert outcome(lambda: VFSD(1)) == ("TypeError", "'int' object is not an instance of 'str'",
                                        ["while processing 'path'"])
    assert outcome(lambda: TDO.deserialize(b"", 1))[2] == ["while processing 'unpack_container'"]


def test_bytes_objects_are_kept_not_copied():
    b = bytes(range(256)) * 64
    assert TDO(b).serialize() is b
    assert ITP("bin", b, 0).payload is b
    assert TDO.deserialize(b).serialize() is b
    assert VFSD("/p", [frame(payload=b)]).frames[0][4] is b
    assert FAT(0, 1024, 1, IDS).payload is IDS

    class Sub(bytes):
        pass

    for out in (TDO(Sub(b)).serialize(), ITP("bin", Sub(b), 0).payload):
        assert type(out) is bytes and out == b
    mutable = bytearray(b)
    tdo = TDO(mutable)
    mutable[0] = 1
    assert tdo.serialize() == b


class BytesSub(bytes):
    """A bytes subclass: its __dict__ can refer back to whatever holds it."""


class Sentinel:
    """Stored on a BytesSub, weakly referenced to see whether it is freed."""


KEPT = bytes(range(256)) * 32
IDS = bytes(range(32))


def set_container(b):
    tdo = TDO()
    tdo.setContainer(b)
    return tdo


HOLDERS = {
    "TempDataObject": (TDO, KEPT),
    "TempDataObject.setContainer": (set_container, KEPT),
    "TempDataObject.deserialize": (TDO.deserialize, KEPT),
    "TempDataObject.ITP": (lambda b: TDO.ITP("bin", b), KEPT),
    "TempDataObject.FATManifest": (lambda b: TDO.FATManifest(0, 1024, 1, b), IDS),
    "TempDataObject.VFSD": (lambda b: TDO.VFSD("/p", [frame(payload=b)]), KEPT),
    "ITPContainer": (lambda b: ITP("bin", b, 0), KEPT),
    "FATManifestContainer": (lambda b: FAT(0, 1024, 1, b), IDS),
    "VFSDContainer": (lambda b: VFSD("/p", [frame(payload=b)]), KEPT),
    "QXRequest.deserialize": (qx.QXRequest.deserialize, ref.request_header("qx://h/", payload=len(KEPT)) + KEPT),
    "_QXResponse.deserialize": (qx._QXResponse.deserialize, ref.response_header(200, payload=len(KEPT)) + KEPT),
}


@pytest.mark.parametrize("make, data", HOLDERS.values(), ids=list(HOLDERS))
def test_cycle_through_a_bytes_subclass_is_collected(make, data):
    # The holders are not tracked by the collector, so they must not keep an
    # object that can refer back to them.
    b = BytesSub(data)
    b.owner = make(b)
    b.sentinel = Sentinel()
    alive = weakref.ref(b.sentinel)
    del b
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("make", [lambda cls, w: cls.deserialize(w), lambda cls, w: TDO(w),
                                  lambda cls, w: TDO.deserialize(w, True)],
                         ids=["deserialize", "TempDataObject", "TempDataObject.deserialize"])
@pytest.mark.parametrize(
    "cls, wire, body",
    [(ITP, ITP("txt", text_body(5000), 0, (1, 0, 0, 1)).serialize(), text_body(5000)),
     (ITP, ITP("txt", b"", 0).serialize()[:6] + zstandard.ZstdCompressor().compress(text_body(5000)[:2000])
      + zstandard.ZstdCompressor().compress(text_body(5000)[2000:]), text_body(5000)),
     (FAT, FAT(1 << 20, 4096, 3, bytes(range(96)), compression_info=(1, 0, 0, 0)).serialize(), bytes(range(96)))],
    ids=["itp", "itp of two frames", "fat"],
)
def test_decompressed_bodies_are_handed_out_as_they_were_written(make, cls, wire, body):
    held = make(cls, wire)
    first = held.payload
    assert first == body
    assert held.payload is first  # the bytes object decompressed into, not a copy of it
