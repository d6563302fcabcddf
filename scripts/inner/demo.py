"""A short tour of qxpyobjects._qxobjects on CPython 3.14."""
import datetime
import hashlib
import hmac
import sys
import sysconfig

import qxpyobjects._qxobjects as qx


def show(label, value):
    print(f"  {label:<34} {value}")


print(f"Python {sys.version.split()[0]} (free-threaded build: {bool(sysconfig.get_config_var('Py_GIL_DISABLED'))})")
members = [getattr(qx, name) for name in qx.__all__]
exceptions = [m for m in members if isinstance(m, type) and issubclass(m, BaseException)]
classes = [m for m in members if isinstance(m, type) and m not in exceptions]
functions = [m for m in members if callable(m) and not isinstance(m, type)]
constants = len(members) - len(classes) - len(functions) - len(exceptions)
print(f"{qx.__name__}: {len(members)} attributes: {len(classes)} classes, {len(functions)} functions, "
      f"{len(exceptions)} exception, {constants} constant")
print(f"  {', '.join(qx.__all__)}")

print("\nMessagePack")
when = datetime.datetime(2026, 12, 12, 13, 35, 0, 123456, tzinfo=datetime.UTC)
frame = {"id": 7, "name": "qx", "tags": ["a", "b"], "blob": b"\x00\x01", "at": when, "big": 2**70}
wire = qx.msgpack_encode(frame)
show("msgpack_encode(frame)", f"{len(wire)} bytes: {wire[:24].hex()}...")
show("msgpack_decode(...) == frame", qx.msgpack_decode(wire) == frame)
try:
    qx.msgpack_decode(wire + b"\x00")
except ValueError as e:
    show("trailing byte", f"ValueError: {e}")

print("\nTyped extension values")
arr = qx.num_array([1, 2, 3, 40000], "u16")
show("num_array([1, 2, 3, 40000], 'u16')", repr(arr))
show("round trip", qx.msgpack_decode(qx.msgpack_encode({"xs": arr})))
tm = qx.typed_map(["a", "b"], "str", [1.5, 2.5], "f64")
show("typed_map(...) round trip", qx.msgpack_decode(qx.msgpack_encode(tm)))

print("\nURLs")
url = qx.Url("qx:quik:dev~api~qx://svc.example.com:8443/users/42?active=True&limit=10&ratio=0.5#top")
show("transport / route / scheme", f"{url.transport} / {url.route} / {url.scheme}")
show("hostname, port, path", f"{url.hostname}, {url.port}, {url.path}")
show("typed params", dict(url.params.items()))
url.params["limit"] = 20
show("after params['limit'] = 20", str(url))

print("\nCookies (kept as fdmap wire bytes)")
cookies = qx.Cookies({"session": "s3cr3t", "client": {"domain": "app.example.com", "client-type": 1}})
show("Cookies(dict).wire_bytes()", f"{len(cookies.wire_bytes())} bytes")
show("get('session')", cookies.get("session"))
cookies.set_path(["client", "domain"], "edge.example.com")
show("after set_path(client/domain)", cookies.view().get_map("client"))

print("\nContainers and bodies")
stp = qx.TempDataObject(qx.STPContainer({"ids": [1, 2, 3], "ok": True}))
wire = stp.serialize()
show("STP body", wire.hex())
show("unpack_temp_data_header", qx.unpack_temp_data_header(wire))
text = b"a line of log text\n" * 200
itp = qx.TempDataObject(qx.ITPContainer("txt", text, 0))
wire = itp.serialize()
show("ITP of 3,800 bytes of text", f"{len(wire)} bytes (zstd by the kind's default)")
show("read back", qx.TempDataObject.deserialize(wire).payload == text)
try:
    qx.unpack_temp_data_header(wire[:3])
except qx.IncompleteQXFrameError as e:
    show("header cut short", f"IncompleteQXFrameError: {e}")

print("\nRequests and responses")
request = qx.QXRequest(
    "GET",
    qx.Url("qx:quik:real~api~qx://svc.example.com/users/42?active=True"),
    payload={"fields": ["name", "email"]},
    cookies={"session": "s3cr3t"},
)
frame = request.serialize()
show("QXRequest(...).serialize()", f"{len(frame)} bytes: {frame[:24].hex()}...")
parsed = qx.QXRequest.deserialize(frame)
show("deserialize: method, url", f"{parsed.method}, {parsed.url}")
show("cookies['session']", parsed.cookies.get("session"))
show("try_deserialize_header(frame[:10])", qx.QXRequest.try_deserialize_header(frame[:10]))
header = qx.QXRequest.try_deserialize_header(frame)
show("header length, payload length", f"{header[1]}, {header[2]}")
response = qx._QXResponse(200)
show("_QXResponse(200).serialize()", response.serialize().hex())
reply = qx._QXResponse("ok", payload={"id": 42, "name": "qx"})
wire = reply.serialize()
show("a response with a body", f"{len(wire)} bytes, reads back: {qx._QXResponse.deserialize(wire).serialize() == wire}")

print("\nDomains and VZIS ids")
matcher = qx.DomainMatcher()
show("'*.api.**.example.com' ~ eu.api.v2.example.com", matcher.match("*.api.**.example.com", "eu.api.v2.example.com"))
show("'*.api.**.example.com' ~ api.example.com", matcher.match("*.api.**.example.com", "api.example.com"))
rules = qx.DomainMatcherDict({"static.example.com": 1, "*.example.com": 2})
show("DomainMatcherDict first match", rules.match("img.example.com"))
vzis = qx.VZISObject(2600)
show("VZISObject(2600).objectId(8)", vzis.objectId(8))
show("_core_tables() keys", len(qx._core_tables()))

print("\nm1 cipher and base62 codes")
# m1 is deterministic: one key per message, never two messages under one key.
key = hmac.new(b"demo master key", b"m1 message key\x00" + b"message 1", hashlib.sha256).digest()
blob = qx.m1_fast_encrypt(b"hello, qx", key)
show("m1_fast_encrypt(9 bytes)", f"{len(blob)} bytes: {blob.hex()[:32]}...")
show("m1_fast_decrypt", qx.m1_fast_decrypt(blob, key))
try:
    qx.m1_fast_decrypt(blob[:-1] + bytes([blob[-1] ^ 1]), key)
except ValueError as e:
    show("one flipped bit", f"ValueError: {e}")
code = qx.user_friendly_encode(b"\x01\x02\x03\x04")
show("user_friendly_encode(01020304)", code)
show("user_friendly_decode", qx.user_friendly_decode(code).hex())
