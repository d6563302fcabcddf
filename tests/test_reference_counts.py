"""No reference is lost or kept per call, on the paths that succeed and on
those that raise. Only CPython's debug build counts every reference
(sys.gettotalrefcount); elsewhere these tests are skipped."""

import asyncio
import gc
import sys

import pytest

import qxpyobjects._qxobjects as qx

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs CPython's debug build")

URL = "qx:quik:real~api~qx://svc.example.com:8443/users/42?active=True&limit=10&ratio=0.5#top"
FRAME = qx.QXRequest(
    "get", qx.Url(URL), payload={"ids": [1, 2, 3]}, cookies={"session": "s", "client": {"domain": "a.example.com"}}
).serialize()
RESPONSE = qx._QXResponse("ok", payload=[1, "two", b"3"], cookies={"k": 1}).serialize()
STP = qx.TempDataObject(qx.STPContainer({"a": [1, 2.5, None]})).serialize()
ITP = qx.TempDataObject(qx.ITPContainer("txt", b"text " * 500, 0)).serialize()
M1_KEY = b"key"
M1_BLOB = qx.m1_fast_encrypt(b"plain text", M1_KEY)


def raises(call, error):
    def run():
        with pytest.raises(error):
            call()

    return run


def drain(payload_iter):
    async def main():
        return [chunk async for chunk in payload_iter]

    return asyncio.run(main())


def url_edits():
    u = qx.Url(URL)
    u.params["limit"] = 20
    u.params["new"] = [1, "x"]
    del u.params["active"]
    u.setUrl("qx://other.example.com/x")
    return str(u)


def cookie_edits():
    c = qx.Cookies({"a": 1})
    c.set("b", [1, 2])
    c.set_path(["m", "n"], "x")
    return c.to_dict(), c.get("a"), list(c.keys()), c.view().get_map("m")


def request_fields():
    r = qx.QXRequest.deserialize(FRAME)
    r.setRoute("api")
    r.cookies = {"x": 1}
    return r.method, r.url, r.cookies, r.origin, r.payloadSize, r.client_identity, r.serializeHeader(), repr(r)


CALLS = {
    "msgpack round trip": lambda: qx.msgpack_decode(
        qx.msgpack_encode({"a": [1, 2**70, "ж", b"b", 1.5, None], "t": qx.num_array([1, 2], "i32")})
    ),
    "msgpack decode error": raises(lambda: qx.msgpack_decode(b"\x92\x01"), ValueError),
    "msgpack encode error": raises(lambda: qx.msgpack_encode(object()), TypeError),
    "typed values": lambda: (qx.var_array(["a", "b"], "str"), qx.typed_map(["k"], "str", [1], "i64"), qx.u256(bytes(32))),
    "typed argument error": raises(lambda: qx.num_array([1, "x"], "i32"), TypeError),
    "m1 and base62": lambda: (
        qx.m1_fast_decrypt(M1_BLOB, M1_KEY),
        qx.user_friendly_decode(qx.user_friendly_encode(b"\x01\x02")),
    ),
    "m1 refused": raises(lambda: qx.m1_fast_decrypt(M1_BLOB[:-1], M1_KEY), ValueError),
    "url parse and write": lambda: (str(qx.Url(URL)), dict(qx.Url(URL).params.items())),
    "url edits": url_edits,
    "url error": raises(lambda: qx.Url("a~b~c~d://h"), ValueError),
    "url write refused": lambda: (
        raises(lambda: qx.Url(URL).params.__setitem__("q", ["a&b"]), ValueError)(),
        raises(lambda: setattr(qx.Url(URL), "params", {"a": 1, "b": "x#y"}), ValueError)(),
        raises(lambda: setattr(qx.Url(URL), "path", "/x?y"), ValueError)(),
    ),
    "cookies": cookie_edits,
    "cookies argument error": raises(lambda: qx.Cookies(1), TypeError),
    "containers": lambda: (
        qx.TempDataObject.deserialize(STP).payload,
        qx.TempDataObject.deserialize(ITP).payload,
        qx.ITPContainer.deserialize(ITP).payload,
        qx.unpack_temp_data_header(ITP),
    ),
    # A frame that announces 5 bytes and gives 3: refused after its block is made.
    "container refused": raises(
        lambda: qx.ITPContainer.deserialize(bytes.fromhex("0001 0009 00 80 28b52ffd 2005 180000 616263 010000")),
        ValueError,
    ),
    "container header cut": raises(lambda: qx.unpack_temp_data_header(ITP[:3]), qx.IncompleteQXFrameError),
    "payload iterator": lambda: drain(qx.QXRequest.deserialize(FRAME).iter.raw(7)),
    "request": request_fields,
    "request header": lambda: qx.QXRequest.try_deserialize_header(FRAME),
    "request refused": raises(lambda: qx.QXRequest.deserialize(FRAME[:-1]), ValueError),
    "response": lambda: (
        qx._QXResponse.deserialize(RESPONSE).serialize(),
        qx._QXResponse.deserialize(b"\x15").command,
        qx._QXResponse(200).serialize(),
    ),
    "domains": lambda: (
        qx.DomainMatcher().match("*.api.**.example.com", "eu.api.v2.example.com"),
        qx.DomainMatcherDict({"a.example.com": 1, "*.example.com": 2}).match("b.example.com"),
    ),
    "vzis": lambda: (qx.VZISObject(2600).objectId(8), qx.VZISObject.fromBytesMaxShort(b"\x01\x02")),
    "vzis error": raises(lambda: qx.VZISObject.fromObjectID(2**40, 8), OverflowError),
    "core tables": qx._core_tables,
    "file object": lambda: qx.FileObject(b"data", "txt").to_tdo().serialize(),
    "file error": raises(lambda: qx.FileObject("/nonexistent/qx-file"), OSError),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_no_reference_is_lost_or_kept(call):
    for _ in range(50):
        call()
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in range(200):
        call()
    gc.collect()
    # A handful of references may move into caches that fill once; a leak
    # shows as one or more per call.
    assert sys.gettotalrefcount() - before < 50
