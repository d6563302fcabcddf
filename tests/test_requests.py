"""QXRequest and _QXResponse: their frames byte for byte against a reference
writer and msgpack, the compact response forms, every error text and its
order, streams kept for the transport, identity views, forwarding without
decoding, and round trips."""

import asyncio
import gc
import random
import string
import weakref

import msgpack
import pytest
import zstandard
from hypothesis import given, settings
from hypothesis import strategies as st

import frames_reference as ref
from helpers import OLDER_ZSTD_FRAMES, raised
import qxpyobjects._qxobjects as qx

REFUSAL = ("streaming payload: send it via the transport (app.request / streaming response); direct "
           "serialize()/serializeHeader()/iter is not supported by the object layer")
URL = "qx://h/"


def stp(value):
    """An uncompressed STP container of `value`, as msgpack writes it."""
    return b"\x00\x02\x00\x00" + msgpack.packb(value)


def ready(awaitable):
    """The value of an awaitable that never suspends."""
    async def run():
        return await awaitable
    return asyncio.run(run())


async def agen():
    yield b"chunk"


def request(method="get", url=URL, **kwargs):
    return qx.QXRequest(method, qx.Url(url), **kwargs)


def blob(cookies):
    return qx.Cookies(cookies).wire_bytes()


# ---- classes ------------------------------------------------------------------------


def test_class_facts():
    assert qx.QXRequest.__module__ == qx._QXResponse.__module__ == "qxpyobjects.net.objects"
    assert qx.QXRequest.__text_signature__ == (
        "(method, url, payload=None, cookies=None, transport=None, route=None, origin=None, payloadSize=None)")
    assert qx._QXResponse.__text_signature__ == "(command, payload=None, cookies=None, payloadSize=None)"
    assert {n for n in vars(qx.QXRequest) if not n.startswith("__")} == {
        "method", "setMethod", "url", "setUrl", "route", "setRoute", "transport", "setTransport", "cookies",
        "setCookies", "origin", "hasPayload", "payloadSize", "is_streaming", "_stream_source", "client", "object",
        "assembly_server", "tdo", "payload", "iter", "client_identity", "serialize", "serializeHeader",
        "deserialize", "try_deserialize_header"}
    assert {n for n in vars(qx._QXResponse) if not n.startswith("__")} == {
        "command", "command_value", "cookies", "hasPayload", "payloadSize", "is_streaming", "_stream_source", "tdo",
        "payload", "iter", "_payload_now", "serialize", "serializeHeader", "deserialize", "try_deserialize_header"}
    with pytest.raises(TypeError):
        type("Sub", (qx.QXRequest,), {})
    r = request()
    with pytest.raises(AttributeError):
        r.extra = 1
    # No repr, comparison or hash of its own.
    assert qx._QXResponse.__repr__ is object.__repr__ and qx._QXResponse.__hash__ is object.__hash__


def test_response_subclass():
    class Response(qx._QXResponse):
        pass

    r = Response(200)
    assert type(r) is Response and r.command_value == 200
    assert type(Response.deserialize(b"\x15")) is qx._QXResponse
    assert Response.try_deserialize_header(b"\x1f\x00\xc8")[0].__class__ is qx._QXResponse


# ---- requests: bytes --------------------------------------------------------------------


def test_default_request():
    r = request()
    assert (r.hasPayload, r.payloadSize, r.is_streaming, r._stream_source()) == (True, 5, False, None)
    assert r.serialize() == r.serializeHeader() == ref.request_header(URL) == b"\x2a\x00\x07" + URL.encode()
    assert (r.method, r.transport, r.route, str(r.url), r.client_identity, r.origin) == (
        "get", "qx:quik:real", "api", URL, None, None)
    assert repr(r) == "<QXRequest [qx:quik:real]: [get qx://h/]>"


@pytest.mark.parametrize("kwargs, head", [
    (dict(method="POST"), b"\x26\x02"),
    (dict(method="QX:SYS"), b"\x26\x08"),
    (dict(method="Options"), b"\x22\x07options"),
    (dict(transport="qx:raw:dev", route="qx:net"), b"\x19\x20\x01"),
    (dict(route="static"), b"\x28\x06static"),
    (dict(transport="QX:QUIK:REAL"), b"\x0a\x0cQX:QUIK:REAL"),
    (dict(transport=""), b"\x0a\x00"),
])
def test_request_header_forms(kwargs, head):
    kwargs = dict(kwargs)
    method = kwargs.pop("method", "get")
    r = request(method, **kwargs)
    assert r.serialize() == head + b"\x00\x07" + URL.encode()
    assert r.serialize() == ref.request_header(URL, method, **kwargs)


@pytest.mark.parametrize("value", [1, "text", [1, 2.5, None], {"id": 7, "tags": ["a", "b"]}, b"\x00\xff", 2**64 - 1])
def test_request_body_is_stp(value):
    r = request("post", "qx://shop.example/api?x=1", payload=value, cookies={"sid": "abc", "lang": "ru"})
    body = stp(value)
    cookies = blob({"sid": "abc", "lang": "ru"})
    assert r.payloadSize == len(body)
    assert r.serialize() == ref.request_header("qx://shop.example/api?x=1", "post", cookies=cookies,
                                               payload=len(body)) + body
    assert r.serializeHeader() == r.serialize()[:-len(body)]


@pytest.mark.parametrize("payload", [None, [], {}])
def test_effectively_empty_bodies_are_not_sent(payload):
    r = request(payload=payload)
    assert r.hasPayload and r.payloadSize == len(stp(payload))
    assert r.serialize() == ref.request_header(URL)


def test_url_text_lengths():
    for n, width in ((255, 1), (256, 2), (65536, 4)):
        url = "qx://h/" + "p" * (n - 7)
        frame = request(url=url).serialize()
        assert frame == ref.request_header(url)
        assert frame[1] >> 4 == {1: 0, 2: 1, 4: 2}[width]


def test_inline_text_limits():
    assert request("m" * 255).serialize() == ref.request_header(URL, "m" * 255)
    for kwargs, field in ((dict(transport="t" * 256), "transport"), (dict(route="r" * 256), "route")):
        error = raised(lambda: request(**kwargs).serialize(), ValueError)
        assert str(error) == field
    assert str(raised(lambda: request("m" * 256).serialize(), ValueError)) == "method"


def test_versions():
    r = request(payload={"a": 1})
    v1 = r.serialize(1)
    assert v1[0] >> 6 == 1 and v1[1:] == r.serialize()[1:]
    assert r.serialize()[0] >> 6 == 0  # the instance keeps version 0
    assert r.serializeHeader(3)[0] >> 6 == 3
    assert str(raised(lambda: r.serialize(4), ValueError)) == "version must be 0..3"
    assert str(raised(lambda: r.serializeHeader(4), ValueError)) == "version must be 0..3"
    error = raised(lambda: r.serialize(256), OverflowError)
    assert error.__notes__ == ["while processing 'version'"]
    assert str(raised(lambda: qx.QXRequest.deserialize(v1), ValueError)) == "Unsupported version"


# ---- requests: construction and fields ---------------------------------------------------


def test_constructor_errors():
    error = raised(lambda: qx.QXRequest("get", URL), TypeError)
    assert str(error) == "url must be a Url" and not getattr(error, "__notes__", None)
    error = raised(lambda: qx.QXRequest(1, qx.Url(URL)), TypeError)
    assert error.__notes__ == ["while processing 'method'"]
    # Typed arguments first, in their order; then payload, url, cookies.
    error = raised(lambda: qx.QXRequest("get", URL, cookies=1, transport=1, route=1), TypeError)
    assert error.__notes__ == ["while processing 'transport'"]
    error = raised(lambda: qx.QXRequest("get", URL, cookies=1, origin=1, payloadSize="x"), TypeError)
    assert error.__notes__ == ["while processing 'origin'"]
    error = raised(lambda: qx.QXRequest("get", URL, payload=agen(), cookies=1, payloadSize=-1), ValueError)
    assert str(error) == "payloadSize must be >= 0 for a streaming (async-iterable) payload, got -1"
    assert str(raised(lambda: request(cookies=1), TypeError)) == "cookies must be a dict, Cookies or None"
    assert str(raised(lambda: qx.QXRequest("get", 1, cookies=1), TypeError)) == "url must be a Url"
    # A plain list with a negative payloadSize is a body, not a stream.
    r = request(payload=[1], payloadSize=-1)
    assert not r.is_streaming and ready(r.payload) == [1]


def test_url_is_copied():
    url = qx.Url(URL)
    r = qx.QXRequest("get", url)
    url.path = "/changed"
    assert str(r.url) == URL
    got = r.url
    got.path = "/other"
    assert str(r.url) == URL
    r.setUrl(qx.Url("qx://sub.example/x"))
    assert str(r.url) == "qx://sub.example/x" and type(r.url) is qx.Url
    assert str(raised(lambda: r.setUrl("qx://a/"), TypeError)) == "url must be a Url"


def test_setters():
    r = request()
    r.setMethod("POST")
    assert r.method == "POST" and r.serialize()[:2] == b"\x26\x02"
    r.setRoute("static")
    assert r.route == "static"
    r.setRoute()
    assert r.route == "api"
    r.setRoute(None)
    assert r.route == "api"
    r.setTransport("qx:quik:dev")
    assert r.transport == "qx:quik:dev"
    r.setTransport()
    assert r.transport == "qx:quik:real"
    assert raised(lambda: r.setMethod(1), TypeError).__notes__ == ["while processing 'method'"]
    assert r.method == "POST"


def test_cookies_are_replaced_not_shared():
    r = request(cookies={"a": 1})
    before = r.cookies
    r.cookies = {"b": 2}
    assert before.to_dict() == {"a": 1} and r.cookies.to_dict() == {"b": 2}
    r.setCookies(qx.Cookies({"c": 3}))
    assert r.cookies.to_dict() == {"c": 3}
    r.setCookies(None)
    assert r.cookies.to_dict() == {} and r.serialize() == ref.request_header(URL)
    r.cookies = {}
    assert r.serialize() == ref.request_header(URL)
    assert str(raised(lambda: setattr(r, "cookies", 5), TypeError)) == "cookies must be a dict, Cookies or None"
    with pytest.raises(AttributeError, match="property has no deleter"):
        del r.cookies


def test_origin_reads_the_cookies():
    assert request(origin="https://given.example").origin is None
    assert request(cookies={"qx": {"origin": "https://o.example"}}).origin == "https://o.example"
    assert request(cookies={"qx": "not a map"}).origin is None
    assert request(cookies={"qx": {"other": 1}}).origin is None
    assert raised(lambda: request(origin=1), TypeError).__notes__ == ["while processing 'origin'"]


def test_identity_views_and_assembly_server():
    r = request()
    error = raised(r.assembly_server, KeyError)
    assert error.args == ("domain",)
    c = r.client
    assert c is not r.client and c.domain is None and c.type == "net"
    c.domain = "a.core"
    assert r.cookies.to_dict() == {"client": {"domain": "a.core"}}
    r.assembly_server()
    assert (c.type_int, c.type) == (0, "qx")
    r2 = request(cookies={"client": {"domain": "x~vzis"}, "qx": {"vzis": {"name": "n", "object_type": 8}}})
    r2.assembly_server()
    assert r2.client.type == "client"
    assert (r2.object.name, r2.object.type) == ("n", "federation")
    assert r2.client_identity is None
    # The identity travels in the cookies.
    back = qx.QXRequest.deserialize(r2.serialize())
    assert back.client.domain == "x~vzis" and back.client.type_int == 4


# ---- requests: streams --------------------------------------------------------------------


def test_stream_source():
    gen = agen()
    r = request(payload=gen, payloadSize=10)
    assert (r.is_streaming, r.hasPayload, r.payloadSize) == (True, False, 10)
    assert r._stream_source() == (10, gen) and r._stream_source()[1] is gen
    for call in (r.serialize, lambda: r.iter):
        error = raised(call, ValueError)
        assert str(error) == REFUSAL and len(REFUSAL) == 159
    assert ready(r.tdo) is None and ready(r.payload) is None
    # The header declares the stream, as a response's does.
    header = r.serializeHeader()
    assert header == ref.request_header(URL, payload=10)
    assert qx.QXRequest.try_deserialize_header(header)[1:] == (len(header), 10)
    unsized = request(payload=agen())
    assert unsized.payloadSize is None and unsized._stream_source()[0] is None
    assert unsized.serializeHeader() == ref.request_header(URL, payload=ref.UNKNOWN)
    assert qx.QXRequest.try_deserialize_header(unsized.serializeHeader())[2] is None
    gen.aclose().close()


# ---- requests: reading ----------------------------------------------------------------------


def test_try_deserialize_header():
    frame = request("post", "qx://a.example/p?q=1", payload={"k": "v"}, cookies={"s": 1}).serialize()
    r, offset, length = qx.QXRequest.try_deserialize_header(frame + b"more")
    assert (offset + length, r.hasPayload, r.method, r.cookies.to_dict()) == (len(frame), False, "post", {"s": 1})
    for n in range(offset):
        assert qx.QXRequest.try_deserialize_header(frame[:n]) is None
    no_body = request().serialize()
    assert qx.QXRequest.try_deserialize_header(no_body)[1:] == (len(no_body), 0)
    unknown = ref.request_header(URL, payload=ref.UNKNOWN)
    assert qx.QXRequest.try_deserialize_header(unknown)[1:] == (len(unknown), None)
    assert str(raised(lambda: qx.QXRequest.try_deserialize_header(b"\x40"), ValueError)) == "Unsupported version"
    error = raised(lambda: qx.QXRequest.try_deserialize_header(bytearray(frame)), TypeError)
    assert error.__notes__ == ["while processing 'data'"]


@pytest.mark.parametrize("frame, error", [
    (b"", "truncated wire buffer"),
    (ref.request_header(URL) + b"\x00", "Trailing bytes"),
    (ref.request_header(URL, payload=10) + b"\x00" * 9, "truncated wire buffer"),
    (ref.request_header(URL, payload=10) + b"\x00" * 11, "Trailing bytes"),
    (b"\x2a\x00\x02\xc3\x28", "invalid utf-8 in url"),
    (ref.request_header("abc"), "invalid url"),
    (ref.request_header(URL, cookies=b""), "cookies must be a map"),
    (ref.request_header("abc") + b"\x00", "Trailing bytes"),
    (ref.request_header("abc", cookies=b""), "invalid url"),
    (b"\x26\x06", "method"),
    (b"\x18\x01\x00", "transport"),
    (b"\x21\x02\x00", "route"),
])
def test_read_errors_in_order(frame, error):
    assert str(raised(lambda: qx.QXRequest.deserialize(frame), ValueError)) == error


def test_declared_zero_is_a_present_empty_body():
    frame = ref.request_header(URL, payload=0)
    r = qx.QXRequest.deserialize(frame)
    assert (r.hasPayload, r.payloadSize) == (True, 0)
    assert r.serialize() == frame
    unknown = qx.QXRequest.deserialize(ref.request_header(URL, payload=ref.UNKNOWN) + b"abc")
    assert unknown.payloadSize == 3 and unknown.serialize() == ref.request_header(URL, payload=3) + b"abc"
    none = qx.QXRequest.deserialize(ref.request_header(URL))
    assert (none.hasPayload, none.payloadSize) == (False, None)
    assert ready(none.tdo) is None and ready(none.payload) is None


def zstd_stp(value, level=3):
    """A compressed STP container written with zstandard (flags: on, level code 1)."""
    return b"\x00\x02\x00\x81" + zstandard.ZstdCompressor(level=level).compress(msgpack.packb(value))


FORWARDED = [
    ("zstd", zstd_stp({"rows": [list(range(20))] * 50})),
    ("no valid container", b"\xff\xff\x01\x02"),
    ("STP of nil, compressed", zstd_stp(None)),
    ("large random", b"\x00\x01\x02\x00\x00" + random.Random(3).randbytes(1 << 20)),
]


@pytest.mark.parametrize("name, body", FORWARDED, ids=[f[0] for f in FORWARDED])
def test_forwarding_is_byte_for_byte(name, body):
    cookies = blob({"client": {"domain": "a.example"}, "sid": "x"})
    req = ref.request_header("qx://api.example/v1/items?limit=20&x", "patch", route="static", cookies=cookies,
                             payload=len(body)) + body
    assert qx.QXRequest.deserialize(req).serialize() == req
    resp = ref.response_header("qx:app:404", cookies=cookies, payload=len(body)) + body
    assert qx._QXResponse.deserialize(resp).serialize() == resp
    tdo = ready(qx.QXRequest.deserialize(req).tdo)
    assert tdo.serialize() == body


def test_decoded_body_is_written_by_its_container():
    value = {"rows": [list(range(20))] * 50}
    body = zstd_stp(value)
    r = qx.QXRequest.deserialize(ref.request_header(URL, payload=len(body)) + body)
    assert ready(r.payload) == value
    again = qx.QXRequest.deserialize(r.serialize())
    assert ready(again.payload) == value


# A request's body in zstd's pre-1.0 formats is refused whole and in chunks.
@pytest.mark.parametrize("frames", OLDER_ZSTD_FRAMES.values(), ids=list(OLDER_ZSTD_FRAMES))
def test_older_zstd_formats_are_refused(frames):
    body = b"\x00\x01\x00\x09\x00\x80" + frames  # ITP "txt", zstd
    r = qx.QXRequest.deserialize(ref.request_header(URL, payload=len(body)) + body)
    assert str(raised(lambda: ready(r.payload), ValueError)) == "zstd decompression failed"
    for chunk_size in (1024, 1 << 16):
        chunks = r.iter.payload(chunk_size=chunk_size)
        assert str(raised(lambda: ready(anext(chunks)), ValueError)) == "zstd decompression failed"


EXT5 = msgpack.packb(msgpack.ExtType(5, b"ab"))
UNSUPPORTED_BODIES = {
    # Re-encoding would write the 5 in one byte.
    "non-minimal": b"\x00\x02\x00\x00\x92\xcc\x05" + EXT5,
    # Re-encoding would write a sized frame.
    "zstd": b"\x00\x02\x00\x80" + zstandard.ZstdCompressor(write_content_size=False).compress(b"\x92\x05" + EXT5),
}
PAYLOAD_READS = {
    "QXRequest.payload": (lambda n: ref.request_header(URL, payload=n), qx.QXRequest, lambda r: r.payload),
    "_QXResponse.payload": (lambda n: ref.response_header(200, payload=n), qx._QXResponse, lambda r: r.payload),
    "_QXResponse._payload_now": (lambda n: ref.response_header(200, payload=n), qx._QXResponse,
                                 lambda r: r._payload_now()),
}


@pytest.mark.parametrize("body", UNSUPPORTED_BODIES.values(), ids=list(UNSUPPORTED_BODIES))
@pytest.mark.parametrize("header, cls, read", PAYLOAD_READS.values(), ids=list(PAYLOAD_READS))
def test_failed_payload_read_leaves_the_frame_as_received(header, cls, read, body):
    frame = header(len(body)) + body
    r = cls.deserialize(frame)
    for _ in range(2):
        error = raised(lambda: read(r), NotImplementedError)
        assert str(error) == "msgpack ExtType payload not yet supported by qxpyobjects"
        assert r.serialize() == frame
        assert r.payloadSize == len(body)


# ---- responses ------------------------------------------------------------------------------


@pytest.mark.parametrize("command, frame", [
    (200, b"\x1f\x00\xc8"),
    (5, b"\x15"),
    (14, b"\x1e"),
    (15, b"\x1f\x00\x0f"),
    (404, b"\x1f\x01\x94"),
    (True, b"\x02"),
    (False, b"\x00"),
    ("ok", b"\x02"),
    (b"ab", b"\x32ab"),
    ("hello", b"\x25hello"),
    ("x" * 14, b"\x2e" + b"x" * 14),
    ("x" * 15, b"\x2f\x00\x0f" + b"x" * 15),
    ("", b"\x20"),
    (2**62 - 1, b"\x1f\xff\xff\xff\xff\xff\xff\xff\xff"),
])
def test_response_forms(command, frame):
    r = qx._QXResponse(command)
    assert (r.hasPayload, r.payloadSize) == (True, 5)
    assert r.serialize() == r.serializeHeader() == frame == ref.response_header(command)
    assert r.command_value == command and type(r.command_value) is type(command)
    assert r.command == qx.CommandObject(command)
    back = qx._QXResponse.deserialize(frame)
    assert back.command_value == (True if command == "ok" else command) and not back.hasPayload


def test_response_command_errors_in_order():
    assert str(raised(lambda: qx._QXResponse(1.5), TypeError)) == "Command must be str, int, bool or bytes"
    assert type(raised(lambda: qx._QXResponse(-1))) is OverflowError
    assert type(raised(lambda: qx._QXResponse(2**64))) is OverflowError
    assert str(raised(lambda: qx._QXResponse(2**62).serialize(), ValueError)) == "value too large for wire encoding"
    # payloadSize, payload, command, cookies.
    error = raised(lambda: qx._QXResponse(1.5, payload=object(), cookies=1, payloadSize="x"), TypeError)
    assert error.__notes__ == ["while processing 'payloadSize'"]
    error = raised(lambda: qx._QXResponse(1.5, payload=object(), cookies=1), TypeError)
    assert str(error).startswith("unsupported type for QX serialization")
    error = raised(lambda: qx._QXResponse(1.5, payload=agen(), cookies=1, payloadSize=-2), ValueError)
    assert str(error).endswith("got -2")
    assert str(raised(lambda: qx._QXResponse(1.5, cookies=1), TypeError)) == "Command must be str, int, bool or bytes"
    assert str(raised(lambda: qx._QXResponse(1, cookies=1), TypeError)) == "cookies must be a dict, Cookies or None"


def test_response_str_subclass_command():
    class Code(str):
        def __str__(self):
            raise RuntimeError("no text")

    assert str(raised(lambda: qx._QXResponse(Code("x")), RuntimeError)) == "no text"


def test_response_reading():
    assert qx._QXResponse.deserialize(b"\x15").command_value == 5
    assert qx._QXResponse.deserialize(b"\x30").command_value == b""
    for frame, error in ((b"\x40", "Unsupported version"), (b"\x55", "Unsupported version"),
                         (b"\x25\x68\x65\x6c\xff\x6f", "invalid utf-8 in command"),
                         (b"\x14\x00\x05\x00\x03ab", "truncated wire buffer"),
                         (b"\x14\x00\x05\x00\x03abcd", "Trailing bytes"),
                         (b"\x18\x00\x05\x00\x00", "cookies must be a map"),
                         (b"", "truncated wire buffer")):
        assert str(raised(lambda: qx._QXResponse.deserialize(frame), ValueError)) == error
    frame = ref.response_header(200, payload=7) + b"1234567"
    r, offset, length = qx._QXResponse.try_deserialize_header(frame)
    assert (offset, length, r.hasPayload, r.command_value) == (len(frame) - 7, 7, False, 200)
    for n in range(offset):
        assert qx._QXResponse.try_deserialize_header(frame[:n]) is None
    assert qx._QXResponse.try_deserialize_header(b"\x15\x00\xc8")[1:] == (3, None)
    assert qx._QXResponse.try_deserialize_header(b"\x1f\x00\xc8")[1:] == (3, 0)


def test_response_stream_source():
    gen = agen()
    r = qx._QXResponse(200, payload=gen, payloadSize=10)
    assert r.serializeHeader() == b"\x14\x00\xc8\x00\x0a"
    assert qx._QXResponse(200, payload=agen()).serializeHeader() == b"\x15\x00\xc8"
    assert (r.payloadSize, r.hasPayload, r.is_streaming, r._payload_now()) == (10, False, True, None)
    assert r._stream_source() == (10, gen)
    for call in (r.serialize, lambda: r.iter):
        assert str(raised(call, ValueError)) == REFUSAL
    assert qx._QXResponse(200, payload=agen()).payloadSize is None
    gen.aclose().close()


class Source:
    """An async-iterable payload: kept as the stream source."""

    def __aiter__(self):
        return self

    async def __anext__(self):
        raise StopAsyncIteration


def test_only_objects_holding_a_stream_source_join_the_collector():
    class Derived(qx._QXResponse):
        pass

    frame = request(payload=[1]).serialize()
    for plain in (qx._QXResponse.deserialize(b"\x15"), qx._QXResponse(200), qx.QXRequest.deserialize(frame),
                  request()):
        assert not gc.is_tracked(plain)
    assert gc.is_tracked(Derived(200))
    for make in (lambda source: qx._QXResponse(200, payload=source), lambda source: request(payload=source)):
        source = Source()
        source.owner = make(source)
        assert gc.is_tracked(source.owner) and source.owner._stream_source()[1] is source
        alive = weakref.ref(source)
        del source
        gc.collect()
        assert alive() is None


def test_response_body():
    value = {"a": [1, 2], "b": "x"}
    r = qx._QXResponse(200, payload=value, cookies={"s": "t"})
    assert ready(r.payload) == value and r._payload_now() == value
    tdo = ready(r.tdo)
    assert type(tdo) is qx.TempDataObject and tdo.serialize() == stp(value)
    assert r.serialize() == ref.response_header(200, cookies=blob({"s": "t"}), payload=len(stp(value))) + stp(value)
    it = r.iter
    assert type(it) is qx.PayloadIter


# A general bytes or text frame of exactly n + 1 bytes would read back as a
# compact one: the command length is written one size wider.
def test_no_general_frame_reads_back_as_compact():
    r = qx._QXResponse(b"", qx.TempDataObject(b""))
    assert r.serialize() == b"\x34\x40\x00\x00\x00\x00" == ref.response_header(b"", payload=0)
    back = qx._QXResponse.deserialize(r.serialize())
    assert back.command_value == b"" and back.hasPayload and back.payloadSize == 0
    s = qx._QXResponse("", qx.TempDataObject(b""))
    assert qx._QXResponse.deserialize(s.serialize()).command_value == ""


# ---- properties -------------------------------------------------------------------------------

URLS = ["qx://h/", "qx://shop.example/api/v2?x=1&y=two", "qx:quik~api~qx://10.0.0.1:8080/a#frag",
        "qx://[fe80::1]/p", "file:///tmp/x"]
texts = st.text(st.characters(codec="utf-8", exclude_categories=["Cs"]), max_size=40)
inline = st.one_of(st.sampled_from(["", "x", "static", "QX:QUIK:REAL"]),
                   st.text(alphabet=string.ascii_letters + "é:~", min_size=1, max_size=255).filter(
                       lambda s: len(s.encode()) <= 255))
methods = st.one_of(st.sampled_from(["get", "GET", "post", "Put", "delete", "PATCH", "qx:sys", "del", "options",
                                     "получить", "Ünïcode"]), inline)
transports = st.one_of(st.sampled_from(["qx:quik:real", "qx:quik:dev", "qx:raw:dev", "qx:quik:net"]), inline)
routes = st.one_of(st.sampled_from(["api", "qx:net"]), inline)
scalars = st.one_of(st.none(), st.booleans(), st.integers(-2**63, 2**64 - 1), st.floats(allow_nan=False),
                    texts, st.binary(max_size=40))
values = st.recursive(scalars, lambda inner: st.one_of(st.lists(inner, max_size=4),
                                                       st.dictionaries(texts, inner, max_size=4)), max_leaves=12)
cookie_dicts = st.dictionaries(st.text(string.ascii_lowercase, min_size=1, max_size=8),
                               st.one_of(st.integers(-1000, 1000), texts), max_size=3)


def ascii_lower(text):
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in text)


@settings(max_examples=200)
@given(method=methods, transport=transports, route=routes, url=st.sampled_from(URLS), cookies=cookie_dicts,
       payload=values)
def test_request_round_trip(method, transport, route, url, cookies, payload):
    r = request(method, url, payload=payload, cookies=cookies, transport=transport, route=route)
    frame = r.serialize()
    empty = payload is None or payload == [] or payload == {}
    body = b"" if empty else stp(payload)
    assert frame == ref.request_header(str(qx.Url(url)), method, transport, route,
                                       cookies=blob(cookies) if cookies else None,
                                       payload=None if empty else len(body)) + body
    back = qx.QXRequest.deserialize(frame)
    assert (back.method, back.transport, back.route, str(back.url)) == (
        ascii_lower(method), transport, route, str(r.url))
    assert back.cookies.to_dict() == r.cookies.to_dict()
    assert back.hasPayload is not empty
    if not empty:
        assert ready(back.payload) == payload
    assert back.serialize() == frame


commands = st.one_of(st.booleans(), st.integers(0, 2**62 - 1), texts, st.binary(max_size=30))


@settings(max_examples=300)
@given(command=commands, cookies=st.one_of(st.none(), cookie_dicts.filter(bool)),
       body=st.one_of(st.none(), st.just(b""), st.binary(max_size=19).map(lambda b: b"\x01" + b)),
       stream=st.one_of(st.none(), st.integers(0, 20)), tail=st.integers(0, 20))
def test_response_round_trip(command, cookies, body, stream, tail):
    blob_bytes = blob(cookies) if cookies else None
    if stream is not None:
        # A stream header followed by body bytes as the transport sends them.
        sized = stream % 2 == 0
        r = qx._QXResponse(command, payload=agen(), cookies=cookies, payloadSize=tail if sized else None)
        header = r.serializeHeader()
        assert header == ref.response_header(command, blob_bytes, tail if sized else ref.UNKNOWN)
        frame = header + bytes(range(tail))
        back = qx._QXResponse.deserialize(frame)
        assert ready(back.tdo).serialize() == bytes(range(tail))
        r._stream_source()[1].aclose().close()
    else:
        tdo = None if body is None else qx.TempDataObject(body)
        r = qx._QXResponse(command, payload=tdo, cookies=cookies)
        frame = r.serialize()
        sent = None if body is None else body
        assert frame == ref.response_header(command, blob_bytes, None if sent is None else len(sent)) + (sent or b"")
        back = qx._QXResponse.deserialize(frame)
        assert back.hasPayload is (body is not None)
        assert back.serialize() == frame
    expected = True if command == "ok" else command
    assert back.command_value == expected and type(back.command_value) is type(expected)
    assert back.cookies.to_dict() == (cookies or {})


@settings(max_examples=200)
@given(value=values.filter(lambda v: v is not None and v != [] and v != {}))
def test_response_stp_body_matches_msgpack(value):
    r = qx._QXResponse(200, payload=value)
    assert r.serialize() == ref.response_header(200, payload=len(stp(value))) + stp(value)
