"""Every public reader, given random bytes or valid input with bytes changed,
raises only exceptions of the set the README names for hostile input (the
`except` clause under "Errors from hostile bytes"), and each reader only
those of the set it can meet. Nothing else: no PanicException, no
AttributeError, no SystemError."""
import datetime
import pathlib
import re

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import qxpyobjects._qxobjects as qx

README = pathlib.Path(__file__).resolve().parent.parent / "README.md"

# The README's list, in its order.
HOSTILE = (ValueError, TypeError, NotImplementedError, OverflowError, OSError)


def test_the_readme_names_this_list():
    clauses = re.findall(r"except \(([A-Za-z, ]+)\) as error:", README.read_text())
    assert clauses == [", ".join(kind.__name__ for kind in HOSTILE)]


def now(awaitable):
    """The value of an awaitable that answers at once, as the module's do."""
    async def wait():
        return await awaitable

    step = wait()
    try:
        step.send(None)
    except StopIteration as done:
        return done.value
    step.close()
    raise AssertionError("suspended")


def chunks(iterator):
    async def take():
        return [piece async for piece in iterator]

    return now(take())


def read_body(message):
    """What a service does with a received body, every route."""
    now(message.payload)
    body = now(message.tdo)
    if body is not None:
        body.container_type_code
        body.payload
        body.container
    pieces = message.iter
    now(pieces.header)
    chunks(pieces.raw(chunk_size=64))
    chunks(pieces.payload(chunk_size=64))


def read_message(message):
    cookies = message.cookies
    cookies.to_dict()
    cookies.keys()
    cookies.get("session")
    view = cookies.view()
    view.to_value()
    view.get_path(["client", "domain"])
    view.get_map("client")
    if isinstance(message, qx.QXRequest):
        url = message.url
        url.params.items()
        str(url)
        message.origin
        message.client.domain
        message.client.remote_addr
        for name in ("vzisid", "sessionId", "typeInt", "type", "name", "owner", "officiallyConfirmed"):
            getattr(message.object, name)
    else:
        message.command_value
        message.command.ok
        message._payload_now()
    read_body(message)


def read_header(cls, data):
    head = cls.try_deserialize_header(data)
    if head is not None:
        read_message(head[0])


def read_tdo(data, unpack):
    body = qx.TempDataObject.deserialize(data, unpack_container=unpack)
    body.container_type_code
    body.payload
    body.container


def read_itp(data):
    itp = qx.ITPContainer.deserialize(data)
    return itp.payload, itp.interpreterType


VALUE = HOSTILE   # a decoded MessagePack value can raise any of them
WIRE = (ValueError,)   # headers, lengths, ids, text

READERS = {
    "msgpack_decode": (qx.msgpack_decode, VALUE),
    "msgpack_decode raw_str": (lambda data: qx.msgpack_decode(data, raw_str=True), VALUE),
    "unpack_temp_data_header": (qx.unpack_temp_data_header, WIRE),
    "TempDataObject": (lambda data: read_tdo(data, False), VALUE),
    "TempDataObject unpack_container": (lambda data: read_tdo(data, True), VALUE),
    "STPContainer": (lambda data: qx.STPContainer.deserialize(data).payload, VALUE),
    "DMPContainer": (lambda data: qx.DMPContainer.deserialize(data).payload, VALUE),
    "ITPContainer": (read_itp, WIRE),
    "VFSDContainer": (lambda data: qx.VFSDContainer.deserialize(data).frames, WIRE),
    "FATManifestContainer": (lambda data: qx.FATManifestContainer.deserialize(data).parts_abs_ids, WIRE),
    "QXRequest": (lambda data: read_message(qx.QXRequest.deserialize(data)), VALUE),
    "QXRequest header": (lambda data: read_header(qx.QXRequest, data), VALUE),
    "_QXResponse": (lambda data: read_message(qx._QXResponse.deserialize(data)), VALUE),
    "_QXResponse header": (lambda data: read_header(qx._QXResponse, data), VALUE),
    "m1_fast_decrypt": (lambda data: qx.m1_fast_decrypt(data, bytes(32)), WIRE),
    "user_friendly_decode": (lambda data: qx.user_friendly_decode(data.decode("latin-1")), WIRE),
    "Url": (lambda data: qx.Url(data.decode("utf-8", "replace")).params.items(), WIRE),
    "VZISObject.fromBytesMaxShort": (qx.VZISObject.fromBytesMaxShort, (OverflowError,)),
    "VZISObject.fromBytes": (lambda data: qx.VZISObject(1).fromBytes(data), ()),
    "FileObject.text": (lambda data: qx.FileObject.from_bytes(data, "txt").text, WIRE),
}


def test_every_reader_allows_only_the_readme_list():
    assert all(set(allowed) <= set(HOSTILE) for _, allowed in READERS.values())


# ---- seeds: valid input of every reader -------------------------------------------

VALUES = [None, True, -5, 2**70, 1.5, "text", b"\x00\x01", [1, "a"], {"k": 1, 2: [3]}, {"a": {"b": b"x"}},
          datetime.datetime(2026, 1, 2, tzinfo=datetime.UTC), qx.num_array([1, 2, 3], "u16"),
          qx.var_array(["a", "bc"], "str"), qx.var_array([b"a"], "bin", "dir"),
          qx.typed_map(["a", "b"], "str", [1.5, 2.5], "f64"), qx.u256(bytes(32))]
URL = qx.Url("qx:quik:dev~api~qx://h.example.com:80/p/q?a=1&b='s'&c=[1, 2]#f")
COOKIES = {"session": "s", "client": {"domain": "d.example.com", "remote_addr": ["192.0.2.4", 5]},
           "qx": {"vzis": {"vzisid": 2600, "object_type": 8, "name": "n"}}}
CONTAINERS = [
    container
    for info in (None, (1, 0, 0, 0))
    for container in (
        qx.STPContainer(VALUES, compression_info=info).serialize(),
        qx.DMPContainer("schema", {"a": VALUES[:8]}, compression_info=info, schema_kind=3).serialize(),
        qx.ITPContainer("txt", b"a line of text\n" * 20, 0, compression_info=info).serialize(),
        qx.TempDataObject.VFSD("/p", [(1, "n", bytes(32), 5, b"data"), (2, "m", bytes(32), 6, None)],
                               compression_info=info).serialize(),
        qx.TempDataObject.FATManifest(5000, 1024, 2, bytes(64), checksum=bytes(16),
                                      compression_info=info).serialize(),
    )
]
REQUESTS = [qx.QXRequest("post", URL, payload=body, cookies=COOKIES).serialize()
            for body in (None, VALUES, *(qx.TempDataObject(c) for c in CONTAINERS[:3] + CONTAINERS[5:8]))]
RESPONSES = [qx._QXResponse(200, payload={"id": 4}, cookies={"a": [1]}).serialize(), qx._QXResponse("ok").serialize(),
             qx._QXResponse(b"xx", payload=qx.TempDataObject(CONTAINERS[5])).serialize(), b"\x15", b"\x25hello"]
# Values a service does not expect: an unhashable map key, an extension
# type without a reader, a typed array cut short, a timestamp past year 9999.
ODD_VALUES = [bytes.fromhex("81 91 01 02"), bytes.fromhex("d4 05 07"), bytes.fromhex("d4 1f 0a"),
              bytes.fromhex("c7 0c ff 00000000 0000010000000000")]
SEEDS = ([qx.msgpack_encode(v) for v in VALUES] + [qx.msgpack_encode(VALUES)] + ODD_VALUES + CONTAINERS + REQUESTS
         + RESPONSES + [qx.m1_fast_encrypt(b"hello", bytes(32)), b"BI6yw", str(URL).encode()])


@st.composite
def changed(draw):
    """A seed with bytes overwritten, flipped, inserted, removed, cut off or
    spliced in from another seed."""
    data = bytearray(draw(st.sampled_from(SEEDS)))
    for _ in range(draw(st.integers(1, 4))):
        op = draw(st.integers(0, 5))
        at = draw(st.integers(0, len(data)))
        if op == 0 and at < len(data):
            data[at] = draw(st.integers(0, 255))
        elif op == 1 and at < len(data):
            data[at] ^= 1 << draw(st.integers(0, 7))
        elif op == 2:
            data[at:at] = draw(st.binary(min_size=1, max_size=4))
        elif op == 3:
            del data[at:at + draw(st.integers(1, 4))]
        elif op == 4:
            del data[at:]
        else:
            other = draw(st.sampled_from(SEEDS))
            start = draw(st.integers(0, len(other)))
            data[at:] = other[start:start + draw(st.integers(0, 64))]
    return bytes(data)


@st.composite
def frames_with_a_part_replaced(draw):
    """A valid frame whose URL, cookies or body is overwritten in place, so that
    the frame's lengths still hold and the part's own reader meets it."""
    frame = draw(st.sampled_from(REQUESTS[1:] + RESPONSES[:1]))
    parts = [part for part in (str(URL).encode(), qx.Cookies(COOKIES).wire_bytes(), *CONTAINERS,
                               qx.STPContainer(VALUES).serialize(), qx.msgpack_encode({"id": 4}))
             if part in frame]
    part = draw(st.sampled_from(parts))
    at = frame.index(part)
    new = bytearray(part)
    for _ in range(draw(st.integers(1, 3))):
        spot = draw(st.integers(0, len(new) - 1))
        new[spot] = draw(st.integers(0, 255))
    return frame[:at] + bytes(new) + frame[at + len(part):]


HOSTILE_INPUT = st.binary(max_size=96) | changed() | frames_with_a_part_replaced()


@settings(max_examples=1000, suppress_health_check=[HealthCheck.too_slow])
@given(HOSTILE_INPUT)
def test_hostile_bytes_raise_only_the_listed_exceptions(data):
    for name, (read, allowed) in READERS.items():
        try:
            read(data)
        except allowed:
            pass
        except BaseException as error:  # noqa: BLE001 - the test's subject
            raise AssertionError(f"{name}({data!r}) raised {type(error).__qualname__}: {error}") from error


# One input for each exception outside ValueError, by the route a service meets it.
SERVICE_CASES = [
    ("an extension type without a reader", bytes.fromhex("d4 05 07"), NotImplementedError,
     "msgpack ExtType payload not yet supported by qxpyobjects"),
    ("a map key Python cannot hash", bytes.fromhex("81 91 01 02"), TypeError,
     "cannot use 'list' as a dict key (unhashable type: 'list')"),
    ("a timestamp past time_t", bytes.fromhex("c7 0c ff 00000000 7fffffffffffffff"), OverflowError,
     "timestamp out of range for platform time_t"),
    ("a timestamp past the C library's years", bytes.fromhex("c7 0c ff 00000000 8000000000000000"), OSError,
     "[Errno 75] Value too large for defined data type"),
    ("a timestamp past year 9999", bytes.fromhex("c7 0c ff 00000000 0000010000000000"), ValueError,
     "year must be in 1..9999, not 36812"),
]


@pytest.mark.parametrize("value, kind, text", [case[1:] for case in SERVICE_CASES], ids=[c[0] for c in SERVICE_CASES])
def test_a_request_body_raises_each_listed_kind(value, kind, text):
    frame = qx.QXRequest("post", qx.Url("qx://h/p"), payload=qx.TempDataObject(
        bytes.fromhex("0002 0000") + value)).serialize()
    request = qx.QXRequest.deserialize(frame)   # the body is read when it is awaited
    try:
        now(request.payload)
    except HOSTILE as error:
        assert (type(error), str(error)) == (kind, text)
    else:
        raise AssertionError("not raised")
