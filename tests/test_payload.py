"""Payload arguments and chunked, asynchronous access to a body: PayloadIter,
_ChunkAsyncIter, _PayloadAwaitable and ContainerInfo.

Until requests and responses carry them, these classes are reached through
the test-only module: payload_iter(payload) is a PayloadIter over
py_to_payload(payload), as a request's `iter` property gives one, and
payload_source() plays the transport, filling a streaming source by hand.
The test-only module is a library of its own, with its own type objects:
bodies handed to its hooks are made with its TempDataObject, and what its
hooks return is told by class name."""

import asyncio
import gc
import json
import os
import random
import subprocess
import sys
import weakref

import msgpack
import pytest
import zstandard
from hypothesis import given
from hypothesis import strategies as st

from helpers import OLDER_ZSTD_FRAMES, raised, run_in_thread, v07_match_past_the_window
import qxpyobjects._qxobjects as qx
import qxpyobjects._qxobjects_testing as t

STP_NIL = b"\x00\x02\x00\x00\xc0"
NOT_READY = "streaming payload requires the qxpyserver transport reactor"
HEADER_NOT_READY = "streaming payload header requires the qxpyserver transport reactor"
ENDED = "payload stream ended before completion"


def panic_type():
    return type(raised(lambda: t.fail_internal("")))


def run(coroutine):
    """Runs a coroutine that never suspends, without an event loop."""
    with pytest.raises(StopIteration) as info:
        coroutine.send(None)
    return info.value.value


async def collect(chunks):
    return [chunk async for chunk in chunks]


async def wait(awaitable):
    return await awaitable


def drain(chunks):
    return run(collect(chunks))


def header(it):
    return run(wait(it.header))


def raw_body(data):
    return t.TempDataObject(data)


def stp(value, compression_info=None):
    return t.TempDataObject.STP(value, compression_info=compression_info)


def itp(data, compression_info=None):
    return t.TempDataObject.ITP("txt", data, compression_info=compression_info)


def is_a(obj, name):
    cls = type(obj)
    return cls.__name__ == name and cls.__module__ == "qxpyobjects.net.objects"


# ---- the payload argument ---------------------------------------------------------


class Stream:
    def __aiter__(self):
        return self

    async def __anext__(self):
        raise StopAsyncIteration


@pytest.mark.parametrize(
    "payload, expected",
    [
        ((), ("decoded", STP_NIL)),
        ((None,), ("decoded", STP_NIL)),
        ((b"abc",), ("decoded", b"\x00\x02\x00\x00\xc4\x03abc")),
        (([1, "a"],), ("decoded", b"\x00\x02\x00\x00\x92\x01\xa1a")),
        ((raw_body(b"\x00\x09\x01"),), ("raw", b"\x00\x09\x01")),
        ((raw_body(b""),), ("raw", b"")),
        ((t.TempDataObject(),), ("empty", None)),
        ((stp({"k": 1}),), ("decoded", b"\x00\x02\x00\x00\x81\xa1k\x01")),
    ],
)
def test_py_to_payload(payload, expected):
    assert t.to_payload(*payload) == expected


def test_py_to_payload_copies_the_body_undecoded():
    body = raw_body(STP_NIL)
    assert t.to_payload(body) == ("raw", STP_NIL)
    assert body.serialize() == STP_NIL


def test_py_to_payload_refuses_containers_and_passes_errors_through():
    error = raised(lambda: t.to_payload(qx.STPContainer(None)))
    assert type(error) is TypeError
    assert str(error) == "unsupported type for QX serialization: STPContainer"
    error = raised(lambda: t.to_payload({1.5j: 1}))
    assert type(error) is TypeError and "complex" in str(error)


def test_py_to_stream_source():
    stream = Stream()
    assert t.to_stream_source(stream) == (stream, None)
    assert t.to_stream_source(stream, None) == (stream, None)
    assert t.to_stream_source(stream, 0) == (stream, 0)
    assert t.to_stream_source(stream, 2**63 - 1) == (stream, 2**63 - 1)
    error = raised(lambda: t.to_stream_source(stream, -1))
    assert type(error) is ValueError
    assert str(error) == "payloadSize must be >= 0 for a streaming (async-iterable) payload, got -1"
    # Not a stream: left to py_to_payload, negative size and all.
    for payload in ((), (None,), ([1],), (b"abc",), ({"__aiter__": 1},)):
        assert t.to_stream_source(*payload, -1) is None


def test_py_to_stream_source_passes_the_attribute_test_error_through():
    class Broken:
        def __getattr__(self, name):
            raise KeyError(name)

    error = raised(lambda: t.to_stream_source(Broken()))
    assert type(error) is KeyError and error.args == ("__aiter__",)


# ---- PayloadIter over an Eager body ---------------------------------------------------


def test_no_payload_is_an_stp_holding_nil():
    it = t.payload_iter()
    assert is_a(it, "PayloadIter")
    assert drain(it.raw()) == [STP_NIL]
    assert drain(it.payload()) == [b"\xc0"]
    info = header(it)
    assert is_a(info, "ContainerInfo")
    assert (info.kind, info.type_code, info.version, info.payload_offset, info.compression) == ("stp", 2, 0, 4, (0, 0, 0, 0))
    assert repr(info) == "ContainerInfo(kind=stp, version=0, payload_offset=4)"


def test_empty_body():
    it = t.payload_iter(t.TempDataObject())
    assert header(it) is None
    for chunks in (it.raw(), it.tdo(), it.payload()):
        with pytest.raises(StopAsyncIteration):
            next(chunks.__anext__().__await__())


@pytest.mark.parametrize(
    "chunk_size, sizes",
    [((), [5]), ((0,), [1, 1, 1, 1, 1]), ((1,), [1] * 5), ((3,), [3, 2]), ((5,), [5]), ((2**64 - 1,), [5])],
)
def test_chunk_sizes(chunk_size, sizes):
    it = t.payload_iter()
    for chunks in (it.raw(*chunk_size), it.tdo(*chunk_size)):
        got = drain(chunks)
        assert [len(c) for c in got] == sizes and b"".join(got) == STP_NIL


@pytest.mark.parametrize(
    "value, error, note",
    [(-1, OverflowError, True), (2**64, OverflowError, True), ("1", TypeError, True), (None, TypeError, True)],
)
def test_chunk_size_conversion(value, error, note):
    for method in ("raw", "tdo", "payload"):
        e = raised(lambda: getattr(t.payload_iter(), method)(value))
        assert type(e) is error
        assert e.__notes__ == ["while processing 'chunk_size'"]
    assert t.payload_iter().raw(chunk_size=7) is not None


def test_compressed_stp_raw_and_inner():
    value = {"key": list(range(100)), "text": "x" * 500}
    body = stp(value, (1, 0, 0, 3))
    wire = body.serialize()
    assert wire[3] == 0x83
    it = t.payload_iter(body)
    assert b"".join(drain(it.raw(100))) == wire
    inner = b"".join(drain(it.payload(100)))
    assert inner == msgpack.packb(value)
    assert inner == zstandard.ZstdDecompressor().decompress(wire[4:])
    info = header(it)
    assert (info.kind, info.compression, info.payload_offset) == ("stp", (1, 0, 0, 3), 4)


def test_itp_body_matches_zstandard():
    data = b"line of text\n" * 20000
    it = t.payload_iter(itp(data))
    chunks = drain(it.payload())
    assert [len(c) for c in chunks[:-1]] == [65536] * (len(chunks) - 1)
    assert b"".join(chunks) == data
    wire = b"".join(drain(it.raw()))
    info = header(it)
    assert (info.kind, info.type_code, info.compression) == ("itp", 1, (1, 0, 0, 2))
    assert zstandard.ZstdDecompressor().decompress(wire[info.payload_offset :]) == data


def test_unknown_type_code():
    it = t.payload_iter(raw_body(b"\x00\x09\x01\x02"))
    assert drain(it.raw()) == [b"\x00\x09\x01\x02"]
    chunks = it.payload()
    assert str(raised(chunks.__anext__, ValueError)) == "unsupported container type"
    assert str(raised(lambda: it.header, ValueError)) == "unsupported container type"
    # After the error the stream only ends.
    for _ in range(3):
        with pytest.raises(StopAsyncIteration):
            next(chunks.__anext__().__await__())


def test_unwritable_body_raises_on_first_step():
    it = t.payload_iter(stp(None, (2, 0, 0, 0)))
    chunks = it.raw()
    assert str(raised(chunks.__anext__, ValueError)) == "value too large for wire encoding"
    assert drain(chunks) == []
    assert str(raised(lambda: it.header, ValueError)) == "value too large for wire encoding"


def test_awaiting_twice_gives_the_value_then_none():
    chunks = t.payload_iter().raw()
    ready = chunks.__anext__()
    assert is_a(ready, "_PayloadAwaitable")
    assert ready.__await__() is ready and iter(ready) is ready

    async def twice(awaitable):
        return [await awaitable, await awaitable]

    assert run(twice(ready)) == [STP_NIL, None]
    end = chunks.__anext__()
    with pytest.raises(StopAsyncIteration):
        next(end)
    assert raised(lambda: next(end), StopIteration).value is None
    for _ in range(3):
        with pytest.raises(StopAsyncIteration):
            next(chunks.__anext__())


def test_header_awaitable_twice():
    it = t.payload_iter()
    ready = it.header

    async def twice(awaitable):
        return [await awaitable, await awaitable]

    info, again = run(twice(ready))
    assert info.kind == "stp" and again is None


def test_iterator_under_asyncio():
    data = bytes(range(256)) * 1000
    it = t.payload_iter(itp(data))

    async def main():
        info = await it.header
        chunks = [chunk async for chunk in it.payload(4096)]
        return info.kind, chunks

    kind, chunks = asyncio.run(main())
    assert kind == "itp" and b"".join(chunks) == data and len(chunks) == 63


def test_each_call_builds_an_independent_stream():
    it = t.payload_iter()
    a, b = it.raw(2), it.raw(2)
    assert drain(a) == [b"\x00\x02", b"\x00\x00", b"\xc0"]
    assert drain(b) == [b"\x00\x02", b"\x00\x00", b"\xc0"]
    assert a.__aiter__() is a


def test_classes_cannot_be_made_from_python():
    for cls in (qx.PayloadIter, qx._ChunkAsyncIter, qx._PayloadAwaitable, qx.ContainerInfo):
        error = raised(cls)
        assert type(error) is TypeError
        assert str(error) == f"cannot create 'qxpyobjects.net.objects.{cls.__name__}' instances"
        assert cls.__module__ == "qxpyobjects.net.objects"
    assert qx.PayloadIter.raw.__text_signature__ == "($self, chunk_size=...)"
    assert qx.PayloadIter.payload.__text_signature__ == "($self, chunk_size=...)"


# ---- thread binding ------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, use, name",
    [
        (t.payload_iter, lambda it: it.raw(), "PayloadIter"),
        (t.payload_iter, lambda it: it.tdo(3), "PayloadIter"),
        (t.payload_iter, lambda it: it.header, "PayloadIter"),
        (lambda: t.payload_iter().raw(), lambda c: c.__anext__(), "ChunkAsyncIter"),
        (lambda: t.payload_iter().raw(), lambda c: c.__aiter__(), "ChunkAsyncIter"),
    ],
)
def test_used_from_another_thread(make, use, name):
    obj = make()
    kind, error = run_in_thread(lambda: use(obj))
    assert kind == "error" and type(error) is panic_type()
    text = str(error)
    assert text.startswith("assertion `left == right` failed: ")
    assert f"_qxobjects::payload::{name} is unsendable, but sent to another thread" in text
    use(obj)  # still fine on its own thread


def test_owner_is_checked_before_the_argument():
    it = t.payload_iter()
    kind, error = run_in_thread(lambda: it.payload(-1))
    assert kind == "error" and type(error) is panic_type()


@pytest.mark.parametrize(
    "make, name",
    [(t.payload_iter, "PayloadIter"), (lambda: t.payload_iter().raw(), "ChunkAsyncIter")],
)
def test_dropped_on_another_thread(monkeypatch, make, name):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    kind, obj = run_in_thread(make)
    assert kind == "ok"
    del obj
    gc.collect()
    assert len(reports) == 1
    assert reports[0].exc_type is RuntimeError
    assert str(reports[0].exc_value) == f"_qxobjects::payload::{name} is unsendable, but is being dropped on another thread"


def test_awaitables_and_infos_travel_between_threads():
    it = t.payload_iter()
    ready = it.raw().__anext__()
    info = header(it)
    assert run_in_thread(lambda: (run(wait(ready)), info.kind, repr(info))) == (
        "ok",
        (STP_NIL, "stp", "ContainerInfo(kind=stp, version=0, payload_offset=4)"),
    )


# ---- a streaming source -----------------------------------------------------------


def test_streaming_source_step_by_step():
    source = t.payload_source()
    it = source.iter()
    raw = it.raw(3)
    assert str(raised(lambda: it.header, ValueError)) == HEADER_NOT_READY
    assert str(raised(raw.__anext__, ValueError)) == NOT_READY
    source.push(b"\x00\x02")
    source.push(b"\x00")
    assert str(raised(lambda: it.header, ValueError)) == HEADER_NOT_READY
    source.push(bytearray(b"\x00\xc0"))
    assert header(it).kind == "stp"  # the header future does not take anything
    assert run(wait(raw.__anext__())) == b"\x00\x02\x00"
    assert str(raised(raw.__anext__, ValueError)) == NOT_READY
    source.finish()
    assert drain(raw) == [b"\x00\xc0"]
    # The source was claimed by that stream.
    other = source.iter().payload()
    assert str(raised(other.__anext__, ValueError)) == "payload source already consumed"
    assert drain(other) == []


@pytest.mark.parametrize("state", [(), (2,), (255,)])
def test_failed_source(state):
    source = t.payload_source()
    chunks = source.iter().payload(1)
    source.push(STP_NIL + b"\xc0")
    assert run(wait(chunks.__anext__())) == b"\xc0"
    source.fail(*state)
    assert str(raised(chunks.__anext__, ValueError)) == ENDED
    assert drain(chunks) == []


def test_poisoned_source():
    source = t.payload_source()
    source.push(STP_NIL)
    source.finish()
    source.poison()
    it = source.iter()
    assert str(raised(lambda: it.header, ValueError)) == "payload state mutex poisoned"
    assert str(raised(it.raw().__anext__, ValueError)) == ENDED


def test_source_ended_mid_header():
    source = t.payload_source()
    chunks = source.iter().payload()
    source.push(b"\x00\x02\x00")
    source.finish()
    assert str(raised(chunks.__anext__, ValueError)) == ENDED
    assert str(raised(lambda: source.iter().header, ValueError)) == "truncated wire buffer"


@given(
    data=st.binary(max_size=3000),
    cuts=st.lists(st.integers(0, 400), max_size=20),
    chunk_size=st.sampled_from([1, 3, 64, 65536]),
    compressed=st.booleans(),
)
def test_streaming_equals_eager(data, cuts, chunk_size, compressed):
    body = itp(data, (1, 0, 0, 0) if compressed else (0, 0, 0, 0))
    wire = body.serialize()
    eager = t.payload_iter(body)
    source = t.payload_source()
    streaming = source.iter()
    raw, inner = streaming.raw(chunk_size), streaming.payload(chunk_size)
    at = 0
    for n in cuts:
        source.push(wire[at : at + n])
        at += n
    source.push(wire[at:])
    source.finish()
    assert b"".join(drain(raw)) == wire == b"".join(drain(eager.raw(chunk_size)))
    # `raw` claimed the source: the inner stream of the same source is refused.
    assert str(raised(inner.__anext__, ValueError)) == "payload source already consumed"
    source = t.payload_source()
    inner = source.iter().payload(chunk_size)
    source.push(wire)
    source.finish()
    assert b"".join(drain(inner)) == data == b"".join(drain(eager.payload(chunk_size)))


def zstd_frame(kind, data):
    if kind == "skippable":  # a frame every decoder steps over
        return b"\x50\x2a\x4d\x18" + len(data).to_bytes(4, "little") + data
    return zstandard.ZstdCompressor(level=3, write_content_size=kind == "sized").compress(data)


def zstd_itp_wire(body):
    """An ITP container whose body is `body`, zstd frames."""
    one_frame = qx.ITPContainer("txt", b"", 0, (1, 0, 0, 0)).serialize()
    _, offset = qx.unpack_temp_data_header(one_frame)
    return one_frame[:offset] + body


def read_by_every_route(wire, cuts, chunk_size=5):
    """What `wire` gives by every route: the container readers, an Eager
    payload and a streaming source fed pieces of each length in `cuts`
    (None: all at once). Each is the payload, or the text of the error."""

    def outcome(read):
        try:
            return read()
        except ValueError as e:
            return str(e)

    def streamed(cut):
        source = t.payload_source()
        chunks = source.iter().payload(chunk_size)
        for at in range(0, len(wire), cut or len(wire)):
            source.push(wire[at : at + (cut or len(wire))])
        source.finish()
        return b"".join(drain(chunks))

    routes = {
        "TempDataObject": lambda: qx.TempDataObject(wire).payload,
        "TempDataObject.deserialize": lambda: qx.TempDataObject.deserialize(wire, True).payload,
        "ITPContainer.deserialize": lambda: qx.ITPContainer.deserialize(wire).payload,
        "Eager payload": lambda: b"".join(drain(t.payload_iter(raw_body(wire)).payload(chunk_size))),
    }
    routes.update({f"source cut by {cut}": (lambda cut=cut: streamed(cut)) for cut in cuts})
    return {name: outcome(read) for name, read in routes.items()}


def read_alike(wire, expected, cuts, chunk_size=5):
    """Every route gives `expected`, the payload or None for a refusal."""
    outcomes = read_by_every_route(wire, cuts, chunk_size)
    if expected is None:
        expected = {name: "zstd stream decompression failed" if name.startswith("source")
                    else "zstd decompression failed" for name in outcomes}
    else:
        expected = dict.fromkeys(outcomes, expected)
    assert outcomes == expected


@pytest.mark.parametrize(
    "kinds",
    [("sized", "sized"), ("sized", "unsized"), ("unsized", "sized"), ("sized", "skippable", "sized"),
     ("sized", "sized", "sized")],
)
def test_several_zstd_frames_read_alike_eager_and_streaming(kinds):
    parts = [b"part %d: " % i + bytes(range(256)) * (i + 3) for i in range(len(kinds))]
    body = b"".join(zstd_frame(kind, part) for kind, part in zip(kinds, parts))
    expected = b"".join(part for kind, part in zip(kinds, parts) if kind != "skippable")
    read_alike(zstd_itp_wire(body), expected, cuts=(1, 7, None))


def peer_body(n):
    """Text that compresses well, with matches near and far."""
    words = [b"alpha ", b"beta ", b"gamma ", b"delta ", b"epsilon\n"]
    return b"".join(words[(i * i + i // 7) % 5] + b"%d " % (i % 997) for i in range(n // 8))[:n]


def with_content_size(frame, size):
    """`frame`, made without a content size, with an 8-byte one written into
    its header: its window descriptor stays as the compressor chose it."""
    assert frame[4] == 0  # a window descriptor follows, nothing else
    return frame[:4] + b"\xc0" + frame[5:6] + size.to_bytes(8, "little") + frame[6:]


@pytest.mark.parametrize("level", range(1, 20))
def test_peer_frames_at_every_level_read_alike(level):
    body = peer_body(20000)
    obj = zstandard.ZstdCompressor(level=level).compressobj()  # no size known: the level's whole window
    frames = [zstandard.ZstdCompressor(level=level).compress(body),
              zstandard.ZstdCompressor(level=level, write_content_size=False).compress(body),
              obj.compress(body) + obj.flush()]
    for frame in frames:
        read_alike(zstd_itp_wire(frame), body, cuts=(7, 300, None))


# Peer frames of many blocks, with checksums, flushed mid-frame, or of
# nothing: each block is walked by every route, and none is refused.
@pytest.mark.parametrize("level", [1, 3, 9, 19])
def test_peer_frames_of_many_blocks_read_alike(level):
    for body in (b"", peer_body(300000)):
        obj = zstandard.ZstdCompressor(level=level, write_checksum=True).compressobj()
        flushed = b"".join(obj.compress(body[at : at + 10000]) + obj.flush(zstandard.COMPRESSOBJ_FLUSH_BLOCK)
                           for at in range(0, len(body), 10000)) + obj.flush()
        frames = [zstandard.ZstdCompressor(level=level).compress(body),
                  zstandard.ZstdCompressor(level=level, write_checksum=True, write_content_size=False).compress(body),
                  flushed]
        for frame in frames:
            read_alike(zstd_itp_wire(frame), body, cuts=(1000, None), chunk_size=1 << 16)


# A compressed body held whole is decoded into the bytes object of each
# chunk; one the body ends inside is cut to what it holds.
@pytest.mark.parametrize("sized", [True, False])
@pytest.mark.parametrize("chunk_size", [7, 4096, 65536, 150_001, 1 << 20])
def test_held_body_chunks_are_exact_bytes_objects(sized, chunk_size):
    data = peer_body(200_000)
    frame = zstandard.ZstdCompressor(level=3, write_content_size=sized).compress(data)
    chunks = drain(t.payload_iter(raw_body(zstd_itp_wire(frame))).payload(chunk_size))
    whole, rest = divmod(len(data), chunk_size)
    assert [len(c) for c in chunks] == [chunk_size] * whole + [rest] * (rest != 0)
    assert all(type(c) is bytes for c in chunks)
    assert b"".join(chunks) == data


# A frame declaring and holding 200,000 bytes "r", but for its last block.
R200K = bytes.fromhex("28b52ffd a0 400d0300 020010 72 026a08 72")
WINDOW_1K_2000 = bytes.fromhex("28b52ffd 40 00 d006")  # a 1 KiB window, declaring 2000 bytes
# A 1 KiB window declaring 1025 bytes, in one Compressed block: the literal
# "a", then a match of 1024 one back (codes in RLE modes).
REGENERATES_1025 = bytes.fromhex("28b52ffd 40 00 0103 4d0000 0861 01 54 01022d fd09")


def unsized_rle(n):
    """An unsized frame (window 128 KiB) of n bytes "x" in one RLE block."""
    return bytes.fromhex("28b52ffd 00 38") + (n << 3 | 1 << 1 | 1).to_bytes(3, "little") + b"x"


# Hand-made frames on the zstd format's block rules: a Compressed block holds
# at least its literals and sequences headers; a Raw block holds, an RLE
# block repeats its one byte, and a Compressed block regenerates at most the
# block maximum (the smaller of the window, a single-segment frame's content
# size, and 128 KiB), and an RLE block's byte must fit in it. Every route,
# whichever of zstd's decoders it would take and whatever frames stand
# before, reads each alike. Block headers: last flag, type (Raw, RLE,
# Compressed) and size, little-endian.
@pytest.mark.parametrize(
    "frames, expected",
    [
        pytest.param(bytes.fromhex("28b52ffd 20 03 180000 616263 050000"), None, id="empty Compressed block last"),
        pytest.param(bytes.fromhex("28b52ffd 20 03 040000 190000 616263"), None, id="empty Compressed block first"),
        pytest.param(bytes.fromhex("28b52ffd 20 00 050000"), None, id="declares 0, empty Compressed block"),
        pytest.param(bytes.fromhex("28b52ffd 00 58 050000"), None, id="unsized, empty Compressed block"),
        pytest.param(R200K + bytes.fromhex("050000"), None, id="200,000 bytes, empty Compressed block last"),
        pytest.param(bytes.fromhex("28b52ffd 00 58 010000") + R200K + bytes.fromhex("050000"), None,
                     id="an empty unsized frame, then 200,000 bytes, empty Compressed block last"),
        pytest.param(bytes.fromhex("28b52ffd 20 00 030000 61"), None, id="declares 0, empty RLE block"),
        pytest.param(WINDOW_1K_2000 + bytes.fromhex("813e00") + b"a" * 2000, None, id="window 1 KiB, Raw block of 2000"),
        pytest.param(WINDOW_1K_2000 + bytes.fromhex("833e00 61"), None, id="window 1 KiB, RLE block of 2000"),
        pytest.param(REGENERATES_1025, None, id="window 1 KiB, Compressed block regenerating 1025"),
        pytest.param(unsized_rle(130047) + REGENERATES_1025, None,
                     id="130,047 bytes unsized, then a Compressed block regenerating 1025"),
        pytest.param(unsized_rle(130048) + REGENERATES_1025, None,
                     id="130,048 bytes unsized, then a Compressed block regenerating 1025"),
        pytest.param(bytes.fromhex("28b52ffd 40 00 0003 4d0000 0861 01 54 01022d fc09"), b"a" * 1024,
                     id="window 1 KiB, Compressed block regenerating 1024"),
        pytest.param(bytes.fromhex("28b52ffd 20 03 180000 616263 010000"), b"abc", id="empty Raw block last"),
        pytest.param(bytes.fromhex("28b52ffd 20 03 020000 78 190000 616263"), b"abc", id="empty RLE block first"),
        pytest.param(bytes.fromhex("28b52ffd 20 00 010000"), b"", id="declares 0, empty Raw block"),
        pytest.param(bytes.fromhex("28b52ffd 00 58 030000 78"), b"", id="unsized, empty RLE block"),
        pytest.param(bytes.fromhex("28b52ffd 00 58 010000") + R200K + bytes.fromhex("010000"), b"r" * 200000,
                     id="an empty unsized frame, then 200,000 bytes, empty Raw block last"),
        pytest.param(WINDOW_1K_2000 + bytes.fromhex("002000") + b"a" * 1024 + bytes.fromhex("811e00") + b"b" * 976,
                     b"a" * 1024 + b"b" * 976, id="window 1 KiB, Raw blocks of 1 KiB and less"),
    ],
)
def test_zstd_block_rules_read_alike(frames, expected):
    read_alike(zstd_itp_wire(frames), expected, cuts=(1, 7, None), chunk_size=1 << 16)
    if expected is not None:  # the peer reads it alike
        assert zstandard.ZstdDecompressor().decompressobj(read_across_frames=True).decompress(frames) == expected


# A match may not reach further back than its frame's window; zstd does not
# check it. The frame: a 1 KiB window, three Raw blocks of 1 KiB, then a
# match of 1000 bytes 3000 back (no literals; codes in RLE modes). Every
# route reads the bytes at that distance, however a streamed body is cut:
# readers keeping only the frame's history keep at least two windows here.
@pytest.mark.parametrize("chunk_size", [5, 1 << 16])
def test_a_match_past_the_window_reads_alike_however_the_body_is_cut(chunk_size):
    raw = random.Random(5).randbytes(3072)
    frame = (bytes.fromhex("28b52ffd 00 00") + b"".join(bytes.fromhex("002000") + raw[at : at + 1024]
                                                        for at in range(0, 3072, 1024))
             + bytes.fromhex("4d0000 00 01 54 000b2d e57717"))
    read_alike(zstd_itp_wire(frame), raw + raw[72:1072], cuts=(1, 7, None), chunk_size=chunk_size)


# Frames of zstd's pre-1.0 formats are refused by every route, in chunks of
# any size, however a streamed body is cut and wherever they stand: zstd
# reads them by rules of their own, with no block maximum or window rule of
# the current format, and a match past the window as other bytes when it
# streams than when it decodes a body whole.
@pytest.mark.parametrize("chunk_size", [5, 1024, 1 << 16])
@pytest.mark.parametrize("frames", OLDER_ZSTD_FRAMES.values(), ids=list(OLDER_ZSTD_FRAMES))
def test_older_zstd_formats_are_refused_by_every_route(frames, chunk_size):
    read_alike(zstd_itp_wire(frames), None, cuts=(1, 7, None), chunk_size=chunk_size)


def test_zstd_streams_an_older_frame_reaching_past_its_window_as_other_bytes():
    streamed = zstandard.ZstdDecompressor().decompressobj().decompress(v07_match_past_the_window(True))
    assert streamed[:3072] == b"A" * 1024 + b"B" * 1024 + b"C" * 1024
    assert len(streamed) == 4072 and streamed[3072:] != b"A" * 952 + b"B" * 48


# A frame makes a streaming decoder keep its window, or its content size when
# it declares a smaller one; more than 2^27 is refused by every route alike.
@pytest.mark.parametrize("long_distance", [False, True])
@pytest.mark.parametrize("window_log", [23, 27, 28, 29])
def test_peer_frames_with_large_windows_read_alike(window_log, long_distance):
    body = peer_body(20000)
    params = zstandard.ZstdCompressionParameters.from_level(
        19, window_log=window_log, enable_ldm=long_distance, write_content_size=True)
    compressor = zstandard.ZstdCompressor(compression_params=params)
    read_alike(zstd_itp_wire(compressor.compress(body)), body, cuts=(7, None))  # window fitted to the body
    obj = compressor.compressobj()
    unsized = obj.compress(body) + obj.flush()
    assert zstandard.get_frame_parameters(unsized).window_size == 1 << window_log
    read_alike(zstd_itp_wire(unsized), body if window_log <= 27 else None, cuts=(7, None))
    read_alike(zstd_itp_wire(with_content_size(unsized, len(body))), body, cuts=(7, None))


def test_peer_body_past_the_one_shot_limit_streams_alike():
    body = peer_body((1 << 23) + 1)
    params = zstandard.ZstdCompressionParameters.from_level(3, window_log=28, enable_ldm=True)
    frame = zstandard.ZstdCompressor(compression_params=params).compress(body)
    assert zstandard.get_frame_parameters(frame).content_size == len(body)
    read_alike(zstd_itp_wire(frame), body, cuts=(65536, None), chunk_size=1 << 24)


# ---- a compressed body is decoded as its reader takes it ---------------------------

# Under AddressSanitizer the resident size counts shadow memory: no RSS bound.
SANITIZED = os.environ.get("QX_SANITIZED") == "1"

READ_A_BOMB = r"""
import json, resource, sys
sys.path.insert(0, sys.argv[1])
import qxpyobjects._qxobjects as qx
import qxpyobjects._qxobjects_testing as t

route, blocks, reads = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
# An ITP container whose zstd body is an unsized frame (window 128 KiB) of
# RLE blocks of 128 KiB: 4 bytes each.
frame = bytes.fromhex("28b52ffd 00 38") + bytes.fromhex("020010 72") * (blocks - 1) + bytes.fromhex("030010 72")
header = qx.ITPContainer("txt", b"", 0, (1, 0, 0, 0)).serialize()
wire = header[: qx.unpack_temp_data_header(header)[1]] + frame

def step(chunks):
    try:
        next(chunks.__anext__())
    except StopIteration as stop:
        return stop.value
    except StopAsyncIteration:
        return None

before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if route == "held":
    chunks = t.payload_iter(t.TempDataObject(wire)).payload(65536)
else:
    source = t.payload_source()
    chunks = source.iter().payload(65536)
    source.push(wire)
    source.finish()
total = 0
for _ in range(reads):
    chunk = step(chunks)
    if chunk is None:
        break
    assert chunk == b"r" * 65536
    total += len(chunk)
rss = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
print(json.dumps({"size": len(wire), "total": total, "end": step(chunks) is None, "rss": rss}))
"""


# A few dozen KB expanding to 768 MiB held whole, and 128 KiB expanding to
# 4 GiB received as one piece, read 64 KiB at a time: the whole held body,
# the first GiB of the received one. Each is decoded only as far as it is
# read, so memory stays flat, whatever the compression ratio.
@pytest.mark.parametrize("route, blocks, reads", [("held", 6144, 12289), ("received", 32768, 16384)])
def test_a_compressed_bomb_read_in_chunks_keeps_memory_flat(route, blocks, reads):
    done = subprocess.run([sys.executable, "-I", "-c", READ_A_BOMB, os.path.dirname(os.path.dirname(qx.__file__)),
                           route, str(blocks), str(reads)], capture_output=True, text=True, timeout=300,
                          env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    read = json.loads(done.stdout)
    assert read["size"] < blocks * 4 + 100
    expected = min(reads, blocks * 2) * 65536
    assert (read["total"], read["end"]) == (expected, reads > blocks * 2)
    if not SANITIZED:
        assert read["rss"] < 64 << 20


def test_materialize_of_a_source():
    source = t.payload_source()
    source.push(b"\x00\x02")
    assert source.materialize().is_empty  # still open: nothing taken
    source.push(b"\x00\x00")
    source.push(b"\xc0")
    source.finish()
    body = source.materialize()
    assert body.serialize() == STP_NIL and body.payload is None
    assert source.materialize().is_empty  # taken by the first
    claimed = t.payload_source()
    claimed.push(STP_NIL)
    chunks = claimed.iter().raw(5)
    assert run(wait(chunks.__anext__())) == STP_NIL
    claimed.finish()
    assert claimed.materialize().is_empty


def test_body_under_an_exclusive_borrow_cannot_be_copied():
    body = t.TempDataObject(STP_NIL)
    seen = []

    class Byte:
        def __index__(self):
            # setContainer holds the body's exclusive borrow while it reads
            # the new bytes: copying the body now is refused.
            try:
                t.to_payload(body)
            except BaseException as error:  # noqa: BLE001 - PanicException is a BaseException
                seen.append(error)
            return 0

    body.setContainer([Byte(), Byte()])
    assert len(seen) == 2 and all(type(e) is panic_type() for e in seen)
    assert str(seen[0]).startswith("Already mutably borrowed")
    assert body.serialize() == b"\x00\x00"


def declared_rle_frame(size, declared=True):
    """A frame (window 128 KiB) declaring `size` bytes "r", or no size, and
    holding them in RLE blocks of 128 KiB."""
    blocks = []
    for start in range(0, size, 1 << 17):
        n = min(1 << 17, size - start)
        blocks.append((n << 3 | 1 << 1 | (start + n == size)).to_bytes(3, "little") + b"r")
    if not declared:
        return bytes.fromhex("28b52ffd 00 38") + b"".join(blocks)
    return bytes.fromhex("28b52ffd c0 38") + size.to_bytes(8, "little") + b"".join(blocks)


# payload() over a body held whole refuses one that declares more than 1 GiB,
# or holds more in RLE blocks, at the first read, before any chunk; one at
# the limit gives its chunks.
@pytest.mark.parametrize("size, declared, first", [
    ((1 << 30) + (1 << 17), True, ("ValueError", "zstd decompression failed")),
    ((1 << 30) + (1 << 17), False, ("ValueError", "zstd decompression failed")),
    (1 << 30, True, ("ok", b"r" * 65536)),
    (1 << 30, False, ("ok", b"r" * 65536)),
])
def test_payload_refuses_a_declared_size_over_1_gib_at_the_first_read(size, declared, first):
    chunks = t.payload_iter(t.TempDataObject(zstd_itp_wire(declared_rle_frame(size, declared)))).payload(65536)
    try:
        got = ("ok", run(wait(chunks.__anext__())))
    except ValueError as error:
        got = ("ValueError", str(error))
    assert got == first
