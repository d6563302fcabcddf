"""A short tour of qxpyobjects._qxobjects on CPython 3.14."""
import datetime
import sys
import sysconfig

import qxpyobjects._qxobjects as qx


def show(label, value):
    print(f"  {label:<34} {value}")


print(f"Python {sys.version.split()[0]} (free-threaded build: {bool(sysconfig.get_config_var('Py_GIL_DISABLED'))})")
print(f"{qx.__name__}: {len(qx.__all__)} attributes so far")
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

print("\nm1 cipher and base62 codes")
key = b"demo key"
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
