"""QxClientView and QxObjectView over a stand-in owner (what a request is to
them): live reads, write-through, the peer identity first, the client
classifier's rule order, the owner's borrows."""

import pytest

from helpers import raised
import qxpyobjects._qxobjects as qx
import qxpyobjects._qxobjects_testing as t

ZONE = t.shield_zone()


def is_panic(error, prefix):
    return type(error).__name__ == "PanicException" and not isinstance(error, Exception) and \
        str(error).startswith(prefix)


def owner(cookies=None, peer=None):
    return t.IdentityOwner(cookies, peer)


def test_class_facts():
    for cls in (qx.QxClientView, qx.QxObjectView):
        assert cls.__module__ == "qxpyobjects.net.objects"
        assert type(raised(cls)) is TypeError
        assert cls.__hash__ is object.__hash__
    assert [n for n in vars(qx.QxClientView) if not n.startswith("__")] == [
        "remote_addr", "ip", "port", "type", "type_int", "domain"]
    assert [n for n in vars(qx.QxObjectView) if not n.startswith("__")] == [
        "vzisid", "sessionId", "nickname", "typeInt", "type", "viewingType", "description", "name", "owner",
        "officiallyConfirmed"]


def test_no_cookies():
    o = owner()
    c, ob = o.client, o.object
    assert c.domain is None and c.remote_addr == () and c.type == "net"
    for attr, kind, text in (("ip", IndexError, "tuple index out of range"),
                             ("port", IndexError, "tuple index out of range"),
                             ("type_int", KeyError, "'client-type'")):
        error = raised(lambda: getattr(c, attr))
        assert type(error) is kind and error.args == (text,)
    assert (ob.name, ob.nickname, ob.description, ob.type) == ("", "", "", "zop")
    assert (ob.vzisid, ob.sessionId, ob.typeInt, ob.viewingType, ob.owner, ob.officiallyConfirmed) == (
        0, 0, 0, 0, None, False)


def test_views_are_new_and_live():
    o = owner()
    a, b = o.client, o.client
    assert a is not b and a != b and hash(a) != hash(b)
    a.domain = "d.org"
    assert b.domain == "d.org"
    assert o.cookies.to_dict() == {"client": {"domain": "d.org"}}


def test_write_through_keeps_earlier_cookies():
    o = owner({"s": 1})
    before = o.cookies
    o.client.domain = "d.org"
    assert before.to_dict() == {"s": 1}
    assert o.cookies.to_dict() == {"s": 1, "client": {"domain": "d.org"}}


def test_remote_addr():
    o = owner()
    c = o.client
    c.remote_addr = ("10.0.0.1", 443)
    assert (c.ip, c.port, c.remote_addr) == ("10.0.0.1", 443, ("10.0.0.1", 443))
    c.remote_addr = None
    assert c.remote_addr == () and o.cookies.to_dict() == {"client": {"remote_addr": None}}
    assert type(raised(lambda: c.ip)) is IndexError
    c.remote_addr = ("h", -(2**63))  # ports are not range-checked
    assert c.port == -(2**63)


@pytest.mark.parametrize("value, kind, text", [
    (["h", 1], TypeError, "'list' object is not an instance of 'tuple | None'"),
    (("h", 1, 2), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (("h", "1"), TypeError, "'str' object cannot be interpreted as an integer"),
    ((1, 1), TypeError, "'int' object is not an instance of 'str'"),
    (("h", 2**63), OverflowError, None),
])
def test_remote_addr_setter_converts_first(value, kind, text):
    o = owner({"client": {"remote_addr": ["a", 1]}})
    c = o.client
    error = raised(lambda: setattr(c, "remote_addr", value))
    assert type(error) is kind and error.__notes__ == ["while processing 'addr'"]
    if text is not None:
        assert str(error) == text
    assert c.remote_addr == ("a", 1)


def test_domain_setter():
    o = owner({"client": "str"})
    c = o.client
    c.domain = "x.org"
    assert o.cookies.to_dict() == {"client": {"domain": "x.org"}}
    error = raised(lambda: setattr(c, "domain", 5))
    assert type(error) is TypeError and error.__notes__ == ["while processing 'domain'"]
    error = raised(lambda: delattr(c, "domain"))
    assert type(error) is AttributeError
    for attr in ("ip", "port", "type", "type_int"):
        assert type(raised(lambda: setattr(c, attr, 1))) is AttributeError


@pytest.mark.parametrize("addr, ip, port, pair", [
    (["h", 443, "x"], "h", 443, ()),
    (["h"], "h", None, ()),
    (["h", "443"], "h", None, ()),
    ([1, 2], None, 2, ()),
    (["h", 2**64 - 1], "h", 2**64 - 1, ("h", 2**64 - 1)),
    ("h", None, None, ()),
])
def test_remote_addr_shapes(addr, ip, port, pair):
    c = owner({"client": {"remote_addr": addr}}).client
    assert c.remote_addr == pair
    assert (c.ip if ip is not None else type(raised(lambda: c.ip))) == (ip if ip is not None else IndexError)
    assert (c.port if port is not None else type(raised(lambda: c.port))) == (
        port if port is not None else IndexError)


@pytest.mark.parametrize("stored, name, code", [
    (None, "net", KeyError), ("1", "net", KeyError), (0, "qx", 0), (2, "server", 2), (3, KeyError, 3),
    (4, "client", 4), (5, "local", 5), (6, KeyError, 6), (-1, KeyError, -1), (2**64 - 1, KeyError, 2**64 - 1),
])
def test_client_type(stored, name, code):
    c = owner({"client": {} if stored is None else {"client-type": stored}}).client
    if name is KeyError:
        error = raised(lambda: c.type)
        assert type(error) is KeyError and error.args == ("unknown client-type",)
    else:
        assert c.type == name
    if code is KeyError:
        assert type(raised(lambda: c.type_int)) is KeyError
    else:
        assert c.type_int == code


def test_peer_identity_answers_first():
    cookies = {"client": {"domain": "c.org", "client-type": 4, "remote_addr": ["h", 1]}}
    o = owner(cookies, ("p.org", 0, ("::ffff:127.0.0.1", 8443)))
    c = o.client
    assert (c.domain, c.type, c.type_int, c.ip, c.port, c.remote_addr) == (
        "p.org", "qx", 0, "::ffff:127.0.0.1", 8443, ("::ffff:127.0.0.1", 8443))
    c.domain = "written.org"  # the cookies change, the peer still answers
    assert c.domain == "p.org" and o.cookies["client"]["domain"] == "written.org"
    bare = owner(cookies, ("p.org", 3, None)).client
    assert type(raised(lambda: bare.ip)) is IndexError and bare.remote_addr == ()
    assert type(raised(lambda: bare.type)) is KeyError and bare.type_int == 3
    assert owner(None, ("p", 1, ("2001:db8:0:0:1:0:0:1", 1))).client.ip == "2001:db8::1:0:0:1"


def vzis(**fields):
    return {"qx": {"vzis": fields}}


def test_object_view():
    ob = owner(vzis(name="Ann", nickname="A", description="d", vzisid=2**64 - 1, session_id=-5, object_type=8,
                    viewing_type=2, owner=7, of_conf=True)).object
    assert (ob.name, ob.nickname, ob.description, ob.vzisid, ob.sessionId, ob.typeInt, ob.type, ob.viewingType,
            ob.owner, ob.officiallyConfirmed) == ("Ann", "A", "d", 2**64 - 1, -5, 8, "federation", 2, 7, True)
    odd = owner(vzis(name=5, vzisid="1", session_id=2**70, object_type=2**32 + 8, owner=True, of_conf=1)).object
    assert (odd.name, odd.vzisid, odd.sessionId, odd.typeInt, odd.type, odd.owner, odd.officiallyConfirmed) == (
        "", 0, 0, 2**32 + 8, "zop", None, False)
    for code, name in ((1, "zop"), (256, "zop"), (255, "freenet"), (-1, "zop")):
        assert owner(vzis(object_type=code)).object.type == name
    # The object view reads the cookies only, never the peer.
    assert owner(vzis(name="n"), ("p", 0, None)).object.name == "n"
    with pytest.raises(AttributeError):
        ob.name = "x"


# ---- the classifier ---------------------------------------------------------------------


def classify(domain=None, ip=None, flag=None, peer=None):
    cookies = {"client": {}}
    if domain is not None:
        cookies["client"]["domain"] = domain
    if ip is not None:
        cookies["client"]["remote_addr"] = [ip, 80]
    if flag is not None:
        cookies["qx"] = {"net": {"qx": flag}}
    o = owner(cookies, peer)
    o.assembly_server()
    # Read from the cookies: with a peer identity the view answers from it.
    return o.cookies.view().get_path(["client", "client-type"])


@pytest.mark.parametrize("kwargs, expected", [
    ({"domain": "a.core"}, 0),
    ({"domain": "x~vzis"}, 4),
    ({"domain": "a.core~vzis"}, 4),
    ({"domain": "a.core", "ip": "127.0.0.1"}, 0),
    ({"domain": "a.CORE"}, 2),
    ({"domain": "e.org", "ip": "127.0.0.1"}, 5),
    ({"domain": "e.org", "ip": "::1"}, 5),
    ({"domain": "e.org", "ip": "localhost"}, 5),
    ({"domain": "e.org", "ip": "::ffff:127.0.0.1"}, 5),
    ({"domain": "e.org", "ip": "127.0.0.2"}, 2),
    ({"domain": "e.org"}, 2),
    ({"domain": "h." + ZONE, "flag": 1}, 1),
    ({"domain": "h~" + ZONE, "flag": "yes"}, 1),
    ({"domain": "a.core~vzis." + ZONE, "flag": True}, 1),
    ({"domain": "h." + ZONE, "flag": 0}, 2),
    ({"domain": "h." + ZONE, "flag": ""}, 2),
    ({"domain": "h." + ZONE}, 2),
    ({"domain": "h~" + ZONE, "flag": 0, "ip": "127.0.0.1"}, 5),
    ({"domain": ZONE, "flag": 1}, 2),
    ({"domain": "e.org", "flag": 1}, 2),
    ({"domain": "c.org", "peer": ("a.core", 2, None)}, 0),
    ({"domain": "a.core", "peer": ("e.org", 2, ("127.0.0.1", 1))}, 5),
])
def test_classifier_rules_in_order(kwargs, expected):
    assert classify(**kwargs) == expected


def test_classifier_records_the_type_and_keeps_the_rest():
    o = owner({"s": "tok", "client": {"domain": "e.org"}})
    before = o.cookies
    o.assembly_server()
    assert o.client.type == "server" and o.client.type_int == 2
    assert o.cookies.to_dict() == {"s": "tok", "client": {"domain": "e.org", "client-type": 2}}
    assert before.to_dict() == {"s": "tok", "client": {"domain": "e.org"}}
    none = owner({"s": 1})
    error = raised(none.assembly_server)
    assert type(error) is ValueError and str(error) == "client domain not set before assembly_server"
    assert none.cookies.wire_bytes() == qx.Cookies({"s": 1}).wire_bytes()


def test_writers_keep_a_nested_fdmap_client():
    inner = t.cookies_from_wire(qx.Cookies({"x": 1}).wire_bytes()).wire_bytes()
    import msgpack

    blob = msgpack.packb({"client": msgpack.ExtType(30, msgpack.unpackb(inner).data)})
    o = t.IdentityOwner(t.cookies_from_wire(blob))
    o.client.domain = "d.org"
    assert o.cookies.to_dict() == {"client": {"x": 1, "domain": "d.org"}}
    assert o.cookies.view().get_path(["client", "domain"]) == "d.org"


def test_writer_failures_change_nothing():
    broken = t.cookies_from_wire(bytes.fromhex("82a16101a1ff02"))  # a plain map whose second key is not UTF-8
    o = t.IdentityOwner(broken)
    for edit in (lambda: setattr(o.client, "domain", "d"), lambda: setattr(o.client, "remote_addr", None)):
        error = raised(edit)
        assert type(error) is ValueError and str(error) == "bad msgpack payload"
        assert o.cookies.wire_bytes() == bytes.fromhex("82a16101a1ff02")


# ---- borrows -------------------------------------------------------------------------------


def test_owner_borrows_are_assertions():
    o = owner({"client": {"domain": "d"}})
    c, ob = o.client, o.object
    # Reading while the owner is read is fine; writing is not.
    assert o.with_shared(lambda: (c.domain, ob.name)) == ("d", "")
    error = raised(lambda: o.with_shared(lambda: setattr(c, "domain", "x")))
    assert is_panic(error, "Already borrowed")
    error = raised(lambda: o.with_exclusive(lambda: c.domain))
    assert is_panic(error, "Already mutably borrowed")
    error = raised(lambda: o.with_exclusive(lambda: ob.vzisid))
    assert is_panic(error, "Already mutably borrowed")
    # A failed conversion never reaches the owner.
    error = raised(lambda: o.with_exclusive(lambda: setattr(c, "domain", 1)))
    assert type(error) is TypeError
    assert c.domain == "d"


def test_a_view_keeps_its_owner_alive():
    import gc
    import weakref

    c = owner({"client": {"domain": "d"}}).client
    gc.collect()
    assert c.domain == "d"
    assert gc.is_tracked(c)
    del weakref
