"""VZISObject: object ids by type with their rules and messages, and the two
byte forms."""

import pytest
from hypothesis import given
from hypothesis import strategies as st

from helpers import raised, run_together
import qxpyobjects._qxobjects as qx

REGION_END = 2**32 + 100000
U64 = 2**64 - 1


def test_class():
    cls = qx.VZISObject
    assert cls.__module__ == "qxpyobjects.vzis.objects"
    assert cls.__text_signature__ == "(vzisid)"
    assert cls.objectId.__text_signature__ == "($self, object_type)"
    assert cls.fromObjectID.__text_signature__ == "(object_id, object_type)"
    assert cls.toBytes.__text_signature__ == "($self)"
    assert cls.fromBytes.__text_signature__ == "($self, data)"
    assert cls.toBytesMaxShort.__text_signature__ == "($self)"
    assert cls.fromBytesMaxShort.__text_signature__ == "(data)"
    raised(lambda: setattr(cls(1), "x", 1), AttributeError)


@pytest.mark.parametrize("vzisid", [0, 1, 2**63, U64])
def test_construct(vzisid):
    assert qx.VZISObject(vzisid).vzisid == vzisid
    assert qx.VZISObject(vzisid=vzisid).vzisid == vzisid


@pytest.mark.parametrize("vzisid, object_type, expect", [
    (2000, 8, 0),
    (2999, 8, 999),
    (100000, 9, 0),
    (REGION_END - 1, 9, 2**32 - 1),
])
def test_object_id(vzisid, object_type, expect):
    assert qx.VZISObject(vzisid).objectId(object_type) == expect
    assert qx.VZISObject(vzisid).objectId(object_type=object_type) == expect


@pytest.mark.parametrize("vzisid, object_type, message", [
    (3000, 8, "Invalid object_id 3000 for object type federation"),
    (1999, 8, "Invalid object_id 1999 for object type federation"),
    (5, 8, "Invalid object_id 5 for object type federation"),
    (REGION_END, 9, "Invalid object_id 4295067296 for object type region"),
    (U64, 9, "Invalid object_id 18446744073709551615 for object type region"),
    (2500, 7, "Object type doo has no supported object_id"),
    (2500, 0, "Object type zop has no supported object_id"),
    (2500, 255, "Object type freenet has no supported object_id"),
    (2500, 1, "Unknown object type 1"),
    (2500, -1, "Unknown object type -1"),
    (2500, 256, "Unknown object type 256"),
    (2500, -2**63, "Unknown object type -9223372036854775808"),
])
def test_object_id_rules(vzisid, object_type, message):
    error = raised(lambda: qx.VZISObject(vzisid).objectId(object_type))
    assert type(error) is Exception
    assert str(error) == message


def test_object_id_follows_the_vzisid():
    obj = qx.VZISObject(2500)
    assert obj.objectId(8) == 500
    # Another type is asked afresh, never answered from another type's id.
    assert str(raised(lambda: obj.objectId(9))) == "Invalid object_id 2500 for object type region"
    assert str(raised(lambda: obj.objectId(0))) == "Object type zop has no supported object_id"
    obj.vzisid = 2600
    assert obj.objectId(8) == 600
    obj.fromBytes(bytes([0, 0, 0, 0, 0, 0, 0, 0, 0x0B, 0xB8]))  # 3000
    assert obj.vzisid == 3000
    assert str(raised(lambda: obj.objectId(8))) == "Invalid object_id 3000 for object type federation"
    obj.fromBytes(bytes([0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0xD1]))  # 2001
    assert obj.objectId(8) == 1


@pytest.mark.parametrize("object_id, object_type, expect", [
    (5, 9, 100005),
    (0, 8, 2000),
    (999, 8, 2999),
    (2**32 - 1, 9, REGION_END - 1),
])
def test_from_object_id(object_id, object_type, expect):
    obj = qx.VZISObject.fromObjectID(object_id, object_type)
    assert type(obj) is qx.VZISObject and obj.vzisid == expect
    assert obj.objectId(object_type) == object_id
    assert qx.VZISObject.fromObjectID(object_id=object_id, object_type=object_type).vzisid == expect


@pytest.mark.parametrize("object_id, object_type, kind, message", [
    (5, 7, KeyError, "7"),
    (5, 0, KeyError, "0"),
    (5, -1, KeyError, "-1"),
    (-2001, 8, OverflowError, "vzisid out of u64 range"),
    (-2**63, 9, OverflowError, "vzisid out of u64 range"),
    # Past the range the sum would be another object's vzisid.
    (1000, 8, OverflowError, "object_id 1000 out of range for object type federation"),
    (-2000, 8, OverflowError, "object_id -2000 out of range for object type federation"),
    (-1, 8, OverflowError, "object_id -1 out of range for object type federation"),
    (2**32, 9, OverflowError, "object_id 4294967296 out of range for object type region"),
    (2**63 - 1, 9, OverflowError, "object_id 9223372036854775807 out of range for object type region"),
])
def test_from_object_id_rules(object_id, object_type, kind, message):
    error = raised(lambda: qx.VZISObject.fromObjectID(object_id, object_type))
    assert type(error) is kind
    assert str(error) == message
    if kind is KeyError:
        assert error.args == (object_type,)


def test_byte_forms():
    assert qx.VZISObject(1).toBytes() == bytes(31) + b"\x01"
    assert qx.VZISObject(U64).toBytes() == bytes(24) + b"\xff" * 8
    assert qx.VZISObject(258).toBytesMaxShort() == bytes([0, 0, 0, 0, 0, 0, 1, 2])
    assert qx.VZISObject.fromBytesMaxShort(bytes([0, 0, 0, 0, 0, 0, 1, 2])).vzisid == 258
    assert qx.VZISObject.fromBytesMaxShort(b"").vzisid == 0
    assert qx.VZISObject.fromBytesMaxShort(bytes(20)).vzisid == 0
    assert qx.VZISObject.fromBytesMaxShort(bytes(12) + b"\xff" * 8).vzisid == U64
    assert qx.VZISObject.fromBytesMaxShort(data=b"\x01\x02").vzisid == 258


@pytest.mark.parametrize("data", [bytes([1]) + bytes(8), bytes([1]) + bytes(16), bytes(3) + b"\x01" + bytes(8)])
def test_short_form_too_large(data):
    error = raised(lambda: qx.VZISObject.fromBytesMaxShort(data))
    assert type(error) is OverflowError and str(error) == "vzisid out of u64 range"


@pytest.mark.parametrize("data, expect", [
    (bytes(31) + b"\x01", 0),
    (bytes([0, 0, 0, 0, 0, 0, 0, 0, 0, 7]), 7),
    (bytes([0, 0, 9]), 9),
    (bytes([5, 5]), 0),
    (b"", 0),
    (bytes([9, 9, 1, 2, 3]), 0x010203),
    (bytes([9, 9]) + bytes(range(1, 9)) + b"\xff" * 5, 0x0102030405060708),
    (bytes([0, 0]) + b"\xff" * 8, U64),
])
def test_from_bytes_window(data, expect):
    obj = qx.VZISObject(12345)
    assert obj.fromBytes(data) is None
    assert obj.vzisid == expect
    obj.fromBytes(data=data)
    assert obj.vzisid == expect


def test_from_bytes_takes_bytes_subclasses():
    class B(bytes):
        pass

    obj = qx.VZISObject(0)
    obj.fromBytes(B(bytes([0, 0, 7])))
    assert obj.vzisid == 7
    assert qx.VZISObject.fromBytesMaxShort(B(b"\x05")).vzisid == 5


@given(st.integers(0, U64))
def test_short_form_round_trip(vzisid):
    obj = qx.VZISObject(vzisid)
    short = obj.toBytesMaxShort()
    assert short == vzisid.to_bytes(8, "big")
    assert qx.VZISObject.fromBytesMaxShort(short).vzisid == vzisid
    assert obj.toBytes() == vzisid.to_bytes(32, "big")


ERRORS = [
    (lambda: qx.VZISObject(-1), OverflowError, "can't convert negative int to unsigned", "vzisid"),
    (lambda: qx.VZISObject(2**64), OverflowError, None, "vzisid"),
    (lambda: qx.VZISObject("1"), TypeError, "'str' object cannot be interpreted as an integer", "vzisid"),
    (lambda: qx.VZISObject(1.0), TypeError, "'float' object cannot be interpreted as an integer", "vzisid"),
    (lambda: setattr(qx.VZISObject(1), "vzisid", -1), OverflowError, "can't convert negative int to unsigned",
     "value"),
    (lambda: qx.VZISObject(1).objectId("8"), TypeError, "'str' object cannot be interpreted as an integer",
     "object_type"),
    (lambda: qx.VZISObject(1).objectId(2**63), OverflowError, "Python int too large to convert to C long",
     "object_type"),
    (lambda: qx.VZISObject.fromObjectID("1", 8), TypeError, "'str' object cannot be interpreted as an integer",
     "object_id"),
    (lambda: qx.VZISObject.fromObjectID(1, 8.0), TypeError, "'float' object cannot be interpreted as an integer",
     "object_type"),
    (lambda: qx.VZISObject(1).fromBytes(bytearray(3)), TypeError,
     "'bytearray' object is not an instance of 'bytes'", "data"),
    (lambda: qx.VZISObject(1).fromBytes("abc"), TypeError, "'str' object is not an instance of 'bytes'", "data"),
    (lambda: qx.VZISObject.fromBytesMaxShort(memoryview(b"1")), TypeError,
     "'memoryview' object is not an instance of 'bytes'", "data"),
]


@pytest.mark.parametrize("call, kind, message, argument", ERRORS)
def test_argument_errors(call, kind, message, argument):
    error = raised(call)
    assert type(error) is kind
    if message is not None:
        assert str(error) == message
    assert error.__notes__ == [f"while processing '{argument}'"]


def test_vzisid_cannot_be_deleted():
    error = raised(lambda: delattr(qx.VZISObject(1), "vzisid"))
    assert type(error) is AttributeError and str(error) == "property has no deleter"


def test_shared_object_answers_or_refuses():
    obj = qx.VZISObject(2500)
    refusals = []

    def work(slot):
        for _ in range(3000):
            try:
                assert obj.objectId(8) == 500
                assert obj.vzisid == 2500
                assert obj.toBytesMaxShort() == (2500).to_bytes(8, "big")
            except RuntimeError as e:
                refusals.append(str(e))

    run_together(work, 4)
    assert set(refusals) <= {"Already borrowed", "Already mutably borrowed"}
