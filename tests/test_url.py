"""Url and UrlParams: parsing and writing, typed parameters with Python as
the oracle (int(), float(), repr(), ast.literal_eval), interop with
urllib.parse and yarl, hostile inputs, borrows and threads."""

import ipaddress
import math
import os
import sys
import threading
import time
import urllib.parse

import pytest
import yarl
from hypothesis import event, given, settings
from hypothesis import strategies as st

from helpers import raised, run_together
import qxpyobjects._qxobjects as qx
from qxpyobjects._qxobjects import Url, UrlParams

I64 = 2**63
I128_MAX = 2**127 - 1


def panic_type():
    """The module's PanicException, met the way this file meets it: copying a
    Url while its params setter holds it."""
    url = Url("qx://h/")
    caught = []

    class CopiesUrl:
        def __repr__(self):
            caught.append(raised(lambda: Url(url)))
            return "0"

    url.params = {"a": CopiesUrl()}
    (panic,) = caught
    assert type(panic).__name__ == "PanicException" and not isinstance(panic, Exception)
    return type(panic)


def fields(url):
    return (url.transport, url.route, url.scheme, url.hostname, url.port, url.path, url.params.items(),
            url.fragment, url.isIp)


# ---- parsing and writing -----------------------------------------------------

PARSED = [
    # text, (transport, route, scheme, hostname, port, path, items, fragment, isIp), str()
    ("qx://h", (None, None, "qx", "h", None, "/", [], None, False), "qx://h/"),
    ("://h", (None, None, "qx", "h", None, "/", [], None, False), "qx://h/"),
    ("t~r~s://h:5/p?a=1#f", ("t", "r", "s", "[::ffff:h]:5", 5, "/p", [("a", 1)], "f", False),
     "t~r~s://[::ffff:h]:5/p?a=1#f"),
    ("r~s://h", (None, "r", "s", "h", None, "/", [], None, False), "r~s://h/"),
    ("t~~s~x://h", ("t", None, "s~x", "h", None, "/", [], None, False), "t~~s~x://h/"),
    ("~~x://h", ("", None, "x", "h", None, "/", [], None, False), "x://h/"),
    ("qx://127.0.0.1:8/", (None, None, "qx", "[::1]:8", 8, "/", [], None, False), "qx://[::1]:8/"),
    ("qx://[::1]/", (None, None, "qx", "::1", None, "/", [], None, True), "qx://[::1]/"),
    ("qx://[10.0.0.1]/", (None, None, "qx", "::ffff:10.0.0.1", None, "/", [], None, True),
     "qx://[::ffff:10.0.0.1]/"),
    ("qx://*.h/", (None, None, "qx", "*.h", None, "/", [], None, False), "qx://*.h/"),
    ("qx://h:18446744073709551615/", (None, None, "qx", "[::ffff:h]:18446744073709551615", 2**64 - 1, "/", [],
                                      None, False), "qx://[::ffff:h]:18446744073709551615/"),
    ("qx://h/p#", (None, None, "qx", "h", None, "/p", [], None, False), "qx://h/p"),
    ("qx://h/p#f?x=1", (None, None, "qx", "h", None, "/p", [], "f?x=1", False), "qx://h/p#f?x=1"),
    ("lib://math/sqrt?x=1", (None, None, "lib", "lib.qx", None, "math/sqrt", [("x", 1)], None, False),
     "lib://math/sqrt?x=1"),
    ("file:///p", (None, None, "file", None, None, "/p", [], None, False), "file:///p"),
    ("qx://h/?a&a=2&&b=", (None, None, "qx", "h", None, "/", [("a", 2), ("b", "")], None, False),
     "qx://h/?a=2&b="),
]


@pytest.mark.parametrize("text, expect, written", PARSED)
def test_parses_and_writes(text, expect, written):
    url = Url(text)
    assert fields(url) == expect
    assert str(url) == url.toString() == written
    assert str(Url(written)) == written


PARSE_ERRORS = [
    ("x", "Invalid URL: x"),
    ("h/p", "Invalid URL: h/p"),
    ("qx://", "Invalid URL: qx://"),
    ("a~b~c~d://h", "Invalid protocol chain: a~b~c~d"),
    ("qx:///p", "Missing hostname in URL: qx:///p"),
    ("qx://h:/", "Invalid hostname: h:"),
    ("qx://h:+1/", "Invalid hostname: h:+1"),
    ("qx://h:18446744073709551616/", "Invalid hostname: h:18446744073709551616"),
    ("qx://h x/", "Invalid hostname: h x"),
    ("qx://[]/", "Invalid hostname: []"),
    ("qx://\u00e9/", "Invalid hostname: \u00e9"),
    # "lib" with nothing after "://" once read: it would be written as "lib://".
    ("lib://?", "Invalid URL: lib://?"),
    ("lib://#", "Invalid URL: lib://#"),
    ("lib://?=None", "Invalid URL: lib://?=None"),
    # ... nor with only an empty key whose value reads as None, now or once
    # a later hop has taken off its quotes: it would be written as "=None".
    ("lib://?='None'", "Invalid URL: lib://?='None'"),
    ('lib://?="None"', 'Invalid URL: lib://?="None"'),
    ("lib://?=' None'", "Invalid URL: lib://?=' None'"),
    ("t~~lib://?='None'", "Invalid URL: t~~lib://?='None'"),
    ("lib://?=\"'None'\"", "Invalid URL: lib://?=\"'None'\""),
]


@pytest.mark.parametrize("text, message", PARSE_ERRORS)
def test_parse_errors(text, message):
    e = raised(lambda: Url(text))
    assert type(e) is ValueError and str(e) == message
    url = Url("t~r~s://[::1]:5/old?x=1#f")
    before = fields(url)
    e = raised(lambda: url.setUrl(text))
    assert type(e) is ValueError and str(e) == message
    assert fields(url) == before  # a failed setUrl changes nothing


# Texts the parser reads into parts that the plain way of writing them would
# change: an empty transport before a scheme holding '~' (written as "~~"),
# an address host that itself begins with '[' (bracketed all the same).
READ_BACK = [
    ("~~evil~admin~qx://h/p", "~~evil~admin~qx://h/p", ("", None, "evil~admin~qx")),
    ("~~a~~b://h/", "~~a~~b://h/", ("", None, "a~~b")),
    ("~~~://h", "~~~://h/", ("", None, "~")),
    ("~~x~y://h/p?q=1", "~~x~y://h/p?q=1", ("", None, "x~y")),
    ("qx://[[::1]/p", "qx://[[::1]/p", (None, None, "qx")),
    ("qx://[[a:b]/p?x=1", "qx://[[a:b]/p?x=1", (None, None, "qx")),
]


@pytest.mark.parametrize("text, written, chain", READ_BACK)
def test_written_text_reads_back_the_same_parts(text, written, chain):
    url = Url(text)
    assert (url.transport, url.route, url.scheme) == chain
    assert str(url) == written
    assert fields(Url(written)) == fields(url)


# Texts drawn from the URL grammar, every part made of pieces that are often
# separators: the parser refuses the text, or the text written for it parses
# to the same parts, up to what the formatter folds on purpose.
URL_PIECES = st.sampled_from(["~", "~~", ":", "/", "?", "#", "&", "=", "[", "]", "[[", "::1", "h", "lib", "file", "qx",
                              "80", " ", "a", "None", "'5'", "1e400", "[1, 2]", "\u00e9", "'None'", "' None '", '"',
                              "'"])
RUN = st.lists(URL_PIECES, max_size=4).map("".join)


@st.composite
def url_texts(draw):
    chain = "".join(draw(RUN) + draw(st.sampled_from(["~", "~~"])) for _ in range(draw(st.integers(0, 3))))
    chain += draw(st.one_of(RUN, st.sampled_from(["lib", "file", "qx"])))
    host = draw(st.one_of(st.just(""), st.just("h"), RUN, RUN.map(lambda t: f"[{t}]")))
    port = draw(st.one_of(st.just(""), st.integers(0, 99).map(lambda p: f":{p}")))
    path = draw(st.one_of(st.just(""), RUN.map(lambda t: "/" + t)))
    query = draw(st.one_of(st.just(""), st.lists(RUN, max_size=4).map(lambda t: "?" + "".join(t))))
    fragment = draw(st.one_of(st.just(""), RUN.map(lambda t: "#" + t)))
    return chain + "://" + host + port + path + query + fragment


def folded_fields(url):
    """The parts `url` reads back with from its own text, by the folds kept on
    purpose: an empty route, and an empty transport unless it is written
    before a scheme's '~', and an empty fragment read as absent; an unset
    scheme as "qx"; a host written with a port reads as bracketed."""
    transport, route = url.transport, url.route or None
    if transport == "" and (route is not None or "~" not in (url.scheme or "")):
        transport = None
    return (transport, route, url.scheme or "qx", url.hostname, url.port, url.path, url.fragment or None,
            url.isIp or url.port is not None)


def written_params(url):
    """The entries of the query written for `url`, split at '&' and the first
    '=', each value read as its text parses (an empty key without a value is
    written as nothing)."""
    query = url.build(["params"])[1:]
    entries = []
    for piece in filter(None, query.split("&")):
        key, eq, text = piece.partition("=")
        entries.append((key, Url("qx://h/?v=" + text).params["v"] if eq else None))
    return entries


@settings(max_examples=3000)
@given(url_texts())
def test_parsed_texts_read_back_the_same(text):
    try:
        url = Url(text)
    except ValueError:
        event("refused")
        return
    event("parsed")
    written = str(url)
    again = Url(written)  # a text the parser accepted is written as one it accepts
    assert folded_fields(again) == folded_fields(url)
    entries = written_params(url)
    assert [key for key, _ in entries] == [key for key in url.params.keys() if key or url.params[key] is not None]
    assert again.params.items() == entries
    # Hop after hop: each hop may take off a pair of quotes, three settle it.
    hops = [written]
    for _ in range(3):
        hops.append(str(Url(hops[-1])))
    assert hops[-1] == hops[-2] and folded_fields(Url(hops[-1])) == folded_fields(url)

    # Every part written back as it is: accepted, nothing changes.
    before = fields(url)
    for name in ("transport", "route", "scheme", "path", "fragment", "isIp"):
        setattr(url, name, getattr(url, name))
    assert str(url) == written and fields(url) == before


def test_defaults_and_empty_text():
    for url in (Url(), Url(None), Url(""), Url(url="")):
        assert str(url) == "qx:///"
        assert fields(url) == (None, None, None, None, None, "/", [], None, False)
        for name in ("transport", "route", "scheme", "path", "fragment", "isIp"):
            setattr(url, name, getattr(url, name))  # nothing changes: accepted
        assert str(url) == "qx:///"
    e = raised(lambda: Url("qx://h").setUrl(""))
    assert type(e) is ValueError and str(e) == "Invalid URL: "


def test_requests_send_only_urls_that_read_back():
    request = qx.QXRequest("get", Url())
    for call in (request.serialize, request.serializeHeader):
        e = raised(call)
        assert type(e) is ValueError and str(e) == "url has no host"
    url = Url()
    url.scheme = "file"
    request.setUrl(url)
    assert str(qx.QXRequest.deserialize(request.serialize()).url) == "file:///"


def test_file_url_keeps_host_port_and_is_ip():
    url = Url("qx://[::1]:5/a?x=1#f")
    url.setUrl("file:///p")
    assert fields(url) == (None, None, "file", "[::1]:5", 5, "/p", [], None, True)
    url.setUrl("qx://h")
    assert (url.hostname, url.port, url.isIp) == ("h", None, False)


def test_copies_keep_everything_including_is_ip():
    source = Url("t~r~s://[::1]/p?a=1#f")
    copy = Url(source)
    assert fields(copy) == fields(source) and str(copy) == "t~r~s://[::1]/p?a=1#f"
    copy.params["b"] = 2
    assert "b" not in source.params  # a copy, not a view

    target = Url("qx://h:1/")
    target.setUrl(source)
    assert fields(target) == fields(source) and str(target) == str(source)
    target.setUrl(target)  # the same object: nothing to do
    assert fields(target) == fields(source)


@pytest.mark.parametrize("bad, message", [
    (None, "'None' is not an instance of 'str'"),
    (5, "'int' object is not an instance of 'str'"),
    (b"qx://h", "'bytes' object is not an instance of 'str'"),
    (["qx://h"], "'list' object is not an instance of 'str'"),
])
def test_url_argument_type_errors_have_no_note(bad, message):
    calls = [lambda: Url("qx://h").setUrl(bad)]
    if bad is not None:  # Url(None) is the default URL
        calls.append(lambda: Url(bad))
    for call in calls:
        e = raised(call)
        assert type(e) is TypeError and str(e) == message
        assert not hasattr(e, "__notes__")


def test_build_selects_parts():
    url = Url("t~r~s://h:1/p?x=1#f")
    assert url.build(["hostname", "path"]) == "[::ffff:h]:1/p"
    assert url.build(("scheme",)) == url.build(["transport"]) == url.build(["route"]) == "t~r~s://"
    assert url.build(["fragment", "params", "path"]) == "/p?x=1#f"
    assert url.build(["Path", "nothing"]) == ""
    assert url.build([]) == ""
    assert url.build(["transport", "route", "scheme", "hostname", "path", "params", "fragment"]) == str(url)
    e = raised(lambda: url.build("path"))
    assert type(e) is TypeError and str(e) == "Can't extract `str` to `Vec`"
    assert e.__notes__ == ["while processing 'parts'"]


def test_properties():
    url = Url("t~r~s://h:80/p?x=1#f")
    assert (url.hostname, url.port) == ("[::ffff:h]:80", 80)
    url.transport = None
    url.route = ""
    url.scheme = None
    assert url.scheme is None and str(url).startswith("qx://")
    url.scheme = ""
    assert url.scheme is None
    url.scheme = "s"
    url.path = "/rel"
    url.fragment = ""
    url.isIp = True  # with a port the host is written in brackets anyway
    assert str(url) == "s://[::ffff:h]:80/rel?x=1#"
    assert (url.transport, url.route, url.fragment, url.isIp) == (None, "", "", True)
    url.fragment = None
    assert Url("qx://[::1]/").hostname == "::1"
    a, b = Url("qx://h"), Url("qx://h")
    assert a != b and a == a and hash(a) != hash(b)  # identity: no equality of its own


# ---- writes that would move another part ---------------------------------------
#
# Nothing is escaped, so a value holding a separator would end its part early
# and the rest would read back as other parts. Such a write is refused.

GOOD = "qx:quik:real~api~qx://good.example/p?a=1#f"

# base, statement, ValueError text or None, str(url) after it
WRITES = [
    (GOOD, "url.params['q'] = 'shoes&admin=True'", "URL parameter 'q' value cannot contain '&'", GOOD),
    (GOOD, "url.params['k&x'] = 1", "URL parameter key 'k&x' cannot contain '&'", GOOD),
    (GOOD, "url.params['k=x'] = 1", "URL parameter key 'k=x' cannot contain '='", GOOD),
    (GOOD, "url.params['k#x'] = 1", "URL parameter key 'k#x' cannot contain '#'", GOOD),
    (GOOD, "url.params['q'] = 'a#frag'", "URL parameter 'q' value cannot contain '#'", GOOD),
    (GOOD, "url.params['k'] = ['a&b']", "URL parameter 'k' value cannot contain '&'", GOOD),
    (GOOD, "url.params = {'a': '1&b=2'}", "URL parameter 'a' value cannot contain '&'", GOOD),
    (GOOD, "url.params = {'z': 2, 'k=x': 1}", "URL parameter key 'k=x' cannot contain '='", GOOD),
    (GOOD, "url.params = {'z': 'ok', 'q': 'é' * 1000 + '#'}", "URL parameter 'q' value cannot contain '#'", GOOD),
    (GOOD, "url.path = '/' + 'a' * 100000 + '?'", "URL path cannot contain '?'", GOOD),
    (GOOD, "url.path = 'nopath'", "URL path must begin with '/'", GOOD),
    (GOOD, "url.path = '/x?admin=True'", "URL path cannot contain '?'", GOOD),
    (GOOD, "url.path = '/a#b'", "URL path cannot contain '#'", GOOD),
    (GOOD, "url.scheme = 'qx://evil.example/x?'", "URL scheme cannot contain '://'", GOOD),
    (GOOD, "url.route = 'a~b'", "URL route cannot contain '~'", GOOD),
    (GOOD, "url.transport = 't~r~s://evil.example'", "URL transport cannot contain '://'", GOOD),
    (GOOD, "url.transport = 'a~b'", "URL transport cannot contain '~' before a route", GOOD),
    (GOOD, "url.scheme = 'x~y'", "URL scheme cannot contain '~' after a route", GOOD),
    ("t~~s://h/", "url.transport = 'a~~b'", "URL transport cannot contain '~~'", "t~~s://h/"),
    ("t~~s://h/", "url.transport = 'a~'", "URL transport cannot end with '~'", "t~~s://h/"),
    ("t~~s~x://h/", "url.route = 'r'", "URL route cannot precede a scheme holding '~'", "t~~s~x://h/"),
    ("a~b~~s://h/", "url.route = 'r'", "URL route cannot follow a transport holding '~'", "a~b~~s://h/"),
    ("t~~s~x://h/", "url.transport = None", "URL transport cannot be empty or absent before a scheme holding '~'",
     "t~~s~x://h/"),
    ("~~x~y://h/", "url.transport = None", "URL transport cannot be empty or absent before a scheme holding '~'",
     "~~x~y://h/"),
    ("file:///etc/hosts", "url.scheme = 'qx'", "URL scheme must be 'file' without a host", "file:///etc/hosts"),
    ("file:///etc/hosts", "url.scheme = 'https'", "URL scheme must be 'file' without a host", "file:///etc/hosts"),
    ("file:///etc/hosts", "url.scheme = None", "URL scheme must be 'file' without a host", "file:///etc/hosts"),
    ("file:///etc/hosts", "url.scheme = ''", "URL scheme must be 'file' without a host", "file:///etc/hosts"),
    ("file:///etc/hosts", "url.scheme = 'lib'", "URL scheme must be 'file' without a host", "file:///etc/hosts"),
    ("lib://m", "url.isIp = True", "URL scheme 'lib' never writes its host, so it cannot be in brackets", "lib://m"),
    ("qx://[[::1]/p", "url.isIp = False", "URL host cannot contain ':' without brackets", "qx://[[::1]/p"),
    ("qx://h/p", "url.scheme = 'lib'", "URL scheme 'lib' cannot have a host other than lib.qx", "qx://h/p"),
    ("lib://math/sqrt?x=1", "url.scheme = 'qx'", "URL scheme other than 'lib' needs a path beginning with '/'",
     "lib://math/sqrt?x=1"),
    ("qx://h/p", "url.isIp = True", "URL host in brackets must contain ':'", "qx://h/p"),
    ("qx://[::1]/p", "url.isIp = False", "URL host cannot contain ':' without brackets", "qx://[::1]/p"),
    ("lib://?x=1", "del url.params['x']", "URL parameter 'x' cannot leave nothing after '://'", "lib://?x=1"),
    ("lib://#f", "url.fragment = None", "URL fragment cannot leave nothing after '://'", "lib://#f"),
    ("lib://#f", "url.fragment = ''", "URL fragment cannot leave nothing after '://'", "lib://#f"),
    ("lib://?x=1", "url.params = {}", "URL parameters cannot leave nothing after '://'", "lib://?x=1"),
    ("lib://m", "url.path = ''", "URL path cannot leave nothing after '://'", "lib://m"),
    ("", "url.path = 'rel'", "URL path must begin with '/'", "qx:///"),
    # Refused: what would not read back, or read back otherwise.
    ("lib://?=1", "url.params[''] = 'None'", "URL parameter '' cannot leave nothing after '://'", "lib://?=1"),
    ("lib://?=1", "url.params[''] = ' None '", "URL parameter '' cannot leave nothing after '://'", "lib://?=1"),
    ("lib://?=1", "url.params[''] = \"'None'\"", "URL parameter '' cannot leave nothing after '://'", "lib://?=1"),
    ("lib://?=1", "url.params[''] = type('R', (), {'__repr__': lambda self: 'None'})()",
     "URL parameter '' cannot leave nothing after '://'", "lib://?=1"),
    ("lib://?x=1", "url.params = {'': 'None'}", "URL parameters cannot leave nothing after '://'", "lib://?x=1"),
    ("lib://?x=1&=' None '", "del url.params['x']", "URL parameter 'x' cannot leave nothing after '://'",
     "lib://?x=1&= None "),
    ("lib://?='None'#f", "url.fragment = None", "URL fragment cannot leave nothing after '://'", "lib://?=None#f"),
    ("lib://m?='None'", "url.path = ''", "URL path cannot leave nothing after '://'", "lib://m?=None"),
    ("file:///etc/hosts", "url.isIp = True", "URL without a host cannot have a host in brackets", "file:///etc/hosts"),
    ("", "url.isIp = True", "URL without a host cannot have a host in brackets", "qx:///"),
    ("", "url.scheme = 'https'", "URL scheme must be 'file' without a host", "qx:///"),
    ("", "url.scheme = 'qx'", "URL scheme must be 'file' without a host", "qx:///"),
    ("", "url.scheme = 'lib'", "URL scheme must be 'file' without a host", "qx:///"),
    # Accepted: ordinary values, and what the writer folds on purpose.
    (GOOD, "url.params['q'] = 'a b'", None, "qx:quik:real~api~qx://good.example/p?a=1&q=a b#f"),
    (GOOD, "url.params['q'] = 'a=b'", None, "qx:quik:real~api~qx://good.example/p?a=1&q=a=b#f"),
    (GOOD, "url.params['q'] = [1, 2]", None, "qx:quik:real~api~qx://good.example/p?a=1&q=[1, 2]#f"),
    (GOOD, "url.params['s'] = '1'", None, "qx:quik:real~api~qx://good.example/p?a=1&s=1#f"),
    (GOOD, "url.params['k?/:~'] = 'v?/:~'", None, "qx:quik:real~api~qx://good.example/p?a=1&k?/:~=v?/:~#f"),
    (GOOD, "url.params[''] = None", None, "qx:quik:real~api~qx://good.example/p?a=1&#f"),
    (GOOD, "url.params = {'b': 'x=y', 'c': 0.5}", None, "qx:quik:real~api~qx://good.example/p?b=x=y&c=0.5#f"),
    (GOOD, "url.path = '/a/b;c'", None, "qx:quik:real~api~qx://good.example/a/b;c?a=1#f"),
    (GOOD, "url.fragment = 'x?y#z'", None, "qx:quik:real~api~qx://good.example/p?a=1#x?y#z"),
    (GOOD, "url.fragment = ''", None, "qx:quik:real~api~qx://good.example/p?a=1#"),
    (GOOD, "url.transport = ''", None, "api~qx://good.example/p?a=1#f"),
    (GOOD, "url.route = None", None, "qx:quik:real~~qx://good.example/p?a=1#f"),
    (GOOD, "url.scheme = None", None, "qx:quik:real~api~://good.example/p?a=1#f"),
    ("t~~s://h/", "url.transport = 'a~b'", None, "a~b~~s://h/"),
    ("t~~s://h/", "url.scheme = '~x~~y'", None, "t~~~x~~y://h/"),
    ("qx://lib.qx/m", "url.scheme = 'lib'", None, "lib:///m"),
    ("lib:///m", "url.scheme = 'qx'", None, "qx://lib.qx/m"),
    ("qx://h:80/", "url.isIp = True", None, "qx://[::ffff:h]:80/"),
    ("~~x~y://h/", "url.route = None", None, "~~x~y://h/"),
    ("~~x~y://h/", "url.scheme = 'a~b'", None, "~~a~b://h/"),
    ("file:///etc/hosts", "url.scheme = 'file'", None, "file:///etc/hosts"),
    ("", "url.params['a'] = 'b'", None, "qx:///?a=b"),
    # Accepted: what reads back the same, a write that changes nothing first.
    ("~~x~y://h/", "url.transport = url.transport", None, "~~x~y://h/"),
    ("~~~://h/p", "url.transport = url.transport", None, "~~~://h/p"),
    ("~~evil~admin~qx://h/p", "url.transport = url.transport", None, "~~evil~admin~qx://h/p"),
    ("t~~s~x://h/", "url.transport = ''", None, "~~s~x://h/"),
    ("", "url.scheme = None", None, "qx:///"),
    ("", "url.scheme = 'file'", None, "file:///"),
    ("file:///etc/hosts", "url.isIp = False", None, "file:///etc/hosts"),
    ("lib://m", "url.isIp = False", None, "lib://m"),
    ("lib://m?x=1", "url.params[''] = 'None'", None, "lib://m?x=1&=None"),
    ("lib://#f", "url.params[''] = 'None'", None, "lib://?=None#f"),
    ("lib://?=1", "url.params[''] = \"'x'\"", None, "lib://?='x'"),
]


@pytest.mark.parametrize("base, statement, message, written", WRITES,
                         ids=[f"{w[0] or 'Url()'}: {w[1]}" for w in WRITES])
def test_writes_that_would_move_another_part_are_refused(base, statement, message, written):
    url = Url(base)
    before = fields(url)
    if message is None:
        exec(statement, {"url": url})
        assert str(url) == written
        if url.hostname is not None or url.scheme == "file":  # else a default Url, which does not parse
            Url(written)
        return
    e = raised(lambda: exec(statement, {"url": url}))
    assert type(e) is ValueError and str(e) == message
    assert str(url) == written and fields(url) == before  # the Url as it was


# An empty transport that the text stops carrying (a write of the scheme or
# route drops its "~~") does not come back through a later write: each write
# is judged by what the text reads back as, where the transport is absent.
@pytest.mark.parametrize("writes, message, written", [
    (["url.scheme = None", "url.scheme = '~'"], "URL scheme cannot contain '~' without a transport", "qx://h/p"),
    (["url.scheme = 'qx'", "url.scheme = 'a~b'"], "URL scheme cannot contain '~' without a transport", "qx://h/p"),
    (["url.scheme = 'qx'", "url.route = 'r'", "url.route = None", "url.scheme = 'a~b'"],
     "URL scheme cannot contain '~' without a transport", "qx://h/p"),
    (["url.scheme = 'a~b'", "url.route = ''", "url.transport = url.transport"], None, "~~a~b://h/p"),
])
def test_a_dropped_empty_transport_stays_dropped(writes, message, written):
    url = Url("~~x~y://h/p")
    *first, last = writes
    for statement in first:
        exec(statement, {"url": url})
    if message is None:
        exec(last, {"url": url})
    else:
        e = raised(lambda: exec(last, {"url": url}))
        assert type(e) is ValueError and str(e) == message
    assert str(url) == written and str(Url(written)) == written


# A refusal shows caller text quoted and escaped on one line, cut after 40
# characters, so that it cannot be read as part of the message; it names
# what was refused. A port that does not read keeps the parser's text and
# says so in a note.
LONG_KEY = "k" * 2**20
MESSAGES = [
    # base, statement, ValueError text, notes
    (GOOD, "url.params[\"a' value cannot contain '#\"] = 1",
     "URL parameter key 'a\\' value cannot contain \\'#' cannot contain '#'", None),
    (GOOD, "url.params['a\\nb&'] = 1", "URL parameter key 'a\\nb&' cannot contain '&'", None),
    (GOOD, "url.params['\\x00\\t\\r\\x1b\\x7f\\x85\\u2028\\\\='] = 1",
     "URL parameter key '\\0\\t\\r\\u{1b}\\u{7f}\\u{85}\\u{2028}\\\\=' cannot contain '='", None),
    (GOOD, "url.params['q\\n'] = 'a#b'", "URL parameter 'q\\n' value cannot contain '#'", None),
    (GOOD, "url.params[LONG_KEY + '='] = 1", f"URL parameter key '{'k' * 40}'... cannot contain '='", None),
    (GOOD, "url.params = {'z': 1, 'é' * 41: 'a&b'}", f"URL parameter '{'é' * 40}'... value cannot contain '&'",
     None),
    (GOOD, "url.params['k' * 40] = '&'", f"URL parameter '{'k' * 40}' value cannot contain '&'", None),
    ("lib://?\n=1", "del url.params['\\n']", "URL parameter '\\n' cannot leave nothing after '://'", None),
    ("lib://m", "url.isIp = True", "URL scheme 'lib' never writes its host, so it cannot be in brackets", None),
    ("file:///etc/hosts", "url.isIp = True", "URL without a host cannot have a host in brackets", None),
    (GOOD, "url.setUrl('http://example.com:/')", "Invalid hostname: example.com:", ["URL port after ':' is empty"]),
    (GOOD, "url.setUrl('qx://[::1]:/p')", "Invalid hostname: [::1]:", ["URL port after ':' is empty"]),
    (GOOD, "url.setUrl('qx://h:+1/')", "Invalid hostname: h:+1", ["URL port must be ASCII digits only"]),
    (GOOD, "url.setUrl('qx://h:8 0/')", "Invalid hostname: h:8 0", ["URL port must be ASCII digits only"]),
    (GOOD, "url.setUrl('qx://h:18446744073709551616/')", "Invalid hostname: h:18446744073709551616",
     ["URL port is above 18446744073709551615"]),
    (GOOD, "url.setUrl('qx://h x:80/')", "Invalid hostname: h x:80", None),
    (GOOD, "Url('qx://h:/')", "Invalid hostname: h:", ["URL port after ':' is empty"]),
]


@pytest.mark.parametrize("base, statement, message, notes", MESSAGES, ids=[m[1][:60] for m in MESSAGES])
def test_refusal_messages(base, statement, message, notes):
    url = Url(base)
    before = fields(url)
    e = raised(lambda: exec(statement, {"url": url, "Url": Url, "LONG_KEY": LONG_KEY}))
    assert type(e) is ValueError and str(e) == message
    assert getattr(e, "__notes__", None) == notes
    assert "\n" not in str(e) and fields(url) == before


# Random text written into every part, separators and non-ASCII text drawn
# often, a few writes in a row: each write is refused and changes nothing,
# or the URL's text reads back with every other part as it was and the
# written part as written, up to the folds the writers keep (an empty route
# or fragment reads back as absent, and so does an empty transport unless it
# is written before the scheme's '~'; an empty scheme as "qx", a parameter's
# text as the parser reads it, and an entry with an empty key and no value
# as no entry). Only a default Url, without a host, does not read back; a
# request refuses to send it, and sends every other.


class ReprNone:
    def __repr__(self):
        return "None"


PIECES = st.one_of(
    st.sampled_from(["~", "~", ":", "/", "/", "?", "#", "&", "=", "[", "]", "://", "~~", "a", " ", "lib", "file",
                     "None", "'", '"']),
    st.characters(exclude_categories=("Cs",)),
    st.characters(min_codepoint=0x80, exclude_categories=("Cs",)),
)
TEXT = st.lists(PIECES, max_size=8).map("".join)
PARAM_VALUES = st.one_of(TEXT, st.lists(TEXT, max_size=3), st.none(), st.booleans(), st.integers(),
                         st.floats(allow_nan=False), st.builds(ReprNone))
WRITE_BASES = [GOOD, "t~~s~x://h/p?a=1", "a~b~~s://h", "r~s://[::1]:5/p#f", "qx://[::1]/p?a=1", "qx://lib.qx/m",
               "file://h/p", "lib://math/sqrt?x=1", "lib://?x=1", "lib://#f", "~~x~y://h/p", "lib://?=1",
               "lib://?x=1&=' None '", "file:///etc/hosts", ""]


def reading(text):
    url = Url(text)
    return {"transport": url.transport, "route": url.route, "scheme": url.scheme, "hostname": url.hostname,
            "port": url.port, "path": url.path, "params": url.params.items(), "fragment": url.fragment,
            "isIp": url.isIp}


def value_read_back(value):
    """What the parser reads from the text the writer writes for `value`."""
    if value is None:
        return None
    text = value if isinstance(value, str) else repr(value) if isinstance(value, (list, float)) else str(value)
    return Url("qx://h/?v=" + text).params["v"]


def with_param(items, key, value):
    if key == "" and value is None:
        return [item for item in items if item[0] != ""]
    entry = (key, value_read_back(value))
    keys = [k for k, _ in items]
    return [entry if k == key else (k, v) for k, v in items] if key in keys else [*items, entry]


def draw_write(data):
    """(the part, the write, the reading expected after it from the reading
    before)."""
    part = data.draw(st.sampled_from(
        ["transport", "route", "scheme", "path", "fragment", "isIp", "item", "params"]))
    if part == "isIp":
        v = data.draw(st.booleans())
        return part, (lambda url: setattr(url, "isIp", v)), (lambda r: {**r, "isIp": v})
    if part == "item":
        key, value = data.draw(TEXT), data.draw(PARAM_VALUES)
        return (part, (lambda url: url.params.__setitem__(key, value)),
                (lambda r: {**r, "params": with_param(r["params"], key, value)}))
    if part == "params":
        d = data.draw(st.dictionaries(TEXT, PARAM_VALUES, max_size=3))

        def expect(r):
            items = []
            for key, value in d.items():
                items = with_param(items, key, value)
            return {**r, "params": items}
        return part, (lambda url: setattr(url, "params", d)), expect
    v = data.draw(TEXT if part == "path" else st.one_of(st.none(), TEXT))
    folded = {"transport": v, "route": v or None, "scheme": v or "qx", "path": v, "fragment": v or None}
    return part, (lambda url: setattr(url, part, v)), (lambda r: {**r, part: folded[part]})


def transport_folded(r):
    """A reading with its empty transport as it reads back: present only where
    it is written, as "~~" before the scheme's '~' without a route."""
    if r["transport"] == "" and (r["route"] is not None or "~" not in r["scheme"]):
        return {**r, "transport": None}
    return r


def reading_of(url):
    """What str(url) reads back as, or None when it does not parse."""
    try:
        return reading(str(url))
    except ValueError:
        return None


@settings(max_examples=2000)
@given(st.sampled_from(WRITE_BASES), st.data())
def test_random_writes_are_refused_or_read_back(base, data):
    url = Url(base)
    for _ in range(data.draw(st.integers(1, 3))):
        part, write, expect = draw_write(data)
        before_text, before_fields, before = str(url), fields(url), reading_of(url)
        try:
            write(url)
        except ValueError:
            assert str(url) == before_text and fields(url) == before_fields
            event(f"{part} refused")
            continue
        event(f"{part} accepted")
        after = reading_of(url)
        request = qx.QXRequest("get", url)
        if after is None:
            # A default Url: it did not read back before the write either,
            # and a request does not send it.
            assert before is None and url.hostname is None and url.scheme != "file"
            e = raised(request.serialize)
            assert type(e) is ValueError and str(e) == "url has no host"
            continue
        # The text carries what the Url holds, ...
        assert folded_fields(Url(str(url))) == folded_fields(url)
        assert after["params"] == written_params(url)
        assert str(qx.QXRequest.deserialize(request.serialize()).url) == str(Url(str(url)))
        # ... and the write changed its own part alone.
        if before is None:
            continue
        expected = transport_folded(expect(before))
        if after["isIp"] != expected["isIp"]:
            # Beside a port the host is written in brackets whatever isIp says.
            assert url.port is not None
            expected["isIp"] = after["isIp"]
        assert after == expected


PROPERTY_ERRORS = [
    ("path", None, TypeError, "'None' is not an instance of 'str'", ["while processing 'v'"]),
    ("transport", 5, TypeError, "'int' object is not an instance of 'str'", ["while processing 'v'"]),
    ("route", b"r", TypeError, "'bytes' object is not an instance of 'str'", ["while processing 'v'"]),
    ("scheme", 1.5, TypeError, "'float' object is not an instance of 'str'", ["while processing 'v'"]),
    ("fragment", [], TypeError, "'list' object is not an instance of 'str'", ["while processing 'v'"]),
    ("isIp", 1, TypeError, "'int' object is not an instance of 'bool'", ["while processing 'v'"]),
    ("params", [("a", 1)], TypeError, "'list' object is not an instance of 'dict'", ["while processing 'value'"]),
    ("hostname", "h", AttributeError, "attribute 'hostname' of 'qxpyobjects.net.objects.Url' objects is not writable",
     None),
    ("port", 1, AttributeError, "attribute 'port' of 'qxpyobjects.net.objects.Url' objects is not writable", None),
]


@pytest.mark.parametrize("name, value, error, message, notes", PROPERTY_ERRORS)
def test_property_errors(name, value, error, message, notes):
    url = Url("qx://h/p?a=1")
    before = fields(url)
    e = raised(lambda: setattr(url, name, value))
    assert type(e) is error and str(e) == message
    assert getattr(e, "__notes__", None) == notes
    assert fields(url) == before


def test_static_helpers():
    assert Url.ip_to_ipv6("10.0.0.1") == "::ffff:10.0.0.1"
    assert Url.ip_to_ipv6("127.0.0.1") == "::1"
    assert Url.ip_to_ipv6("fe80::1") == "fe80::1"
    assert Url.ip_to_ipv6("") == "::ffff:"
    assert Url.ip_and_port_to_ipv6_with_port("10.0.0.1", 80) == "[::ffff:10.0.0.1]:80"
    assert Url.ip_and_port_to_ipv6_with_port("127.0.0.1", 1) == "[::1]:1"
    assert Url.ip_and_port_to_ipv6_with_port("::1", 2**64 - 1) == "[::1]:18446744073709551615"
    assert Url.ipv6_with_port_to_ipv6_and_port("[::1]:80") == ("::1", 80)
    assert Url.ipv6_with_port_to_ipv6_and_port("[::1]:+80") == ("::1", 80)
    assert Url.ipv6_with_port_to_ipv6_and_port("]:7") == ("", 7)
    assert Url.ipv4_with_port_to_ipv6_with_port("10.0.0.1:80") == "[::ffff:10.0.0.1]:80"
    assert Url.ipv4_with_port_to_ipv6_with_port("127.0.0.1:9") == "[::1]:9"
    assert Url.ipv4_with_port_to_ipv6_with_port("h:") == "[::ffff:h]:"
    assert Url.ipv4_with_port_to_ipv6_with_port("::1") == "::1"
    for text in ("[a]:b]:1", "[::1]:", "[::1]:-1", "::1", "[::1]:18446744073709551616"):
        e = raised(lambda: Url.ipv6_with_port_to_ipv6_and_port(text))
        assert type(e) is ValueError and str(e) == "Invalid hostname: " + text
    for port, message in ((-1, "can't convert negative int to unsigned"), (2**64, "int too big to convert")):
        e = raised(lambda: Url.ip_and_port_to_ipv6_with_port("h", port))
        assert type(e) is OverflowError and str(e) == message
        assert e.__notes__ == ["while processing 'port'"]


def test_text_signatures_and_module():
    assert Url.__module__ == UrlParams.__module__ == "qxpyobjects.net.objects"
    assert Url.__text_signature__ == "(url=None)"
    assert Url.setUrl.__text_signature__ == "($self, url)"
    assert Url.build.__text_signature__ == "($self, parts)"
    assert Url.toString.__text_signature__ == "($self)"
    assert Url.ip_and_port_to_ipv6_with_port.__text_signature__ == "(ip, port)"
    assert UrlParams.get.__text_signature__ == "($self, key, default=None)"
    assert "UrlParamsView" in UrlParams.__doc__
    e = raised(UrlParams)
    assert type(e) is TypeError
    assert qx.__all__.index("Url") + 1 == qx.__all__.index("UrlParams")


# ---- the live view -------------------------------------------------------------


def test_view_reads_and_writes_through():
    url = Url("qx://h/?a=1&b=x")
    view, other = url.params, url.params
    assert view is not other and isinstance(view, UrlParams)
    view["c"] = 2**70
    assert other["c"] == 2**70 and str(url) == "qx://h/?a=1&b=x&c=1180591620717411303424"
    view["a"] = [1, 2]
    assert url.params.items() == [("a", [1, 2]), ("b", "x"), ("c", 2**70)]
    view["s"] = "1"
    assert str(url).endswith("&s=1") and Url(str(url)).params["s"] == 1
    assert view.keys() == ["a", "b", "c", "s"] and len(view) == 4
    keys = iter(view)
    del view["b"]
    assert list(keys) == ["a", "b", "c", "s"]  # taken when the iterator was made
    assert list(view) == ["a", "c", "s"]
    assert "a" in view and "b" not in view
    assert view.get("b") is None and view.get("b", 7) == 7 and view.get("b", None) is None
    assert view.get("a", 7) == [1, 2]
    view["a"] = None
    assert str(url) == "qx://h/?a&c=1180591620717411303424&s=1"


def test_view_after_many_deletions_matches_a_dict():
    # A server stripping keys from a long query: order, lookups and text
    # stay those of a dict that saw the same deletions and insertions.
    import random

    rng = random.Random(5111)
    model = {f"k{i}": i for i in range(3000)}
    url = Url("qx://h/?" + "&".join(f"{k}={v}" for k, v in model.items()))
    view = url.params
    doomed = [k for k in model if int(k[1:]) % 3]
    rng.shuffle(doomed)
    for step, key in enumerate(doomed):
        del view[key], model[key]
        if step % 7 == 0:  # a few come back, at the end
            view[key] = model[key] = -step
        if step % 500 == 0:
            assert view.items() == list(model.items())
    assert view.items() == list(model.items()) and len(view) == len(model)
    assert str(url) == "qx://h/?" + "&".join(f"{k}={v}" for k, v in model.items())
    for key in ("k0", "k1", "k2", "k2999", "k3000"):
        assert (key in view, view.get(key)) == (key in model, model.get(key))
    for key in list(model):
        del view[key]
    assert len(view) == 0 and str(url) == "qx://h/"
    view["again"] = 1
    assert str(url) == "qx://h/?again=1"


def test_view_keeps_its_url_alive():
    view = Url("qx://h/?a=1").params
    assert view["a"] == 1


def test_view_errors():
    view = Url("qx://h/?a=1").params
    for call in (lambda: view[5], lambda: 5 in view, lambda: view.__setitem__(5, 1), lambda: view.get(5)):
        e = raised(call)
        assert type(e) is TypeError and str(e) == "'int' object is not an instance of 'str'"
        assert e.__notes__ == ["while processing 'key'"]
    for call in (lambda: view["missing"], lambda: view.__delitem__("missing")):
        e = raised(call)
        assert type(e) is KeyError and e.args == ("missing",)


def test_params_setter_replaces_all_or_nothing():
    url = Url("qx://h/?z=0")
    url.params = {"a": True}
    assert str(url) == "qx://h/?a=True"
    url.params = {}
    assert str(url) == "qx://h/"
    url.params = {"a": 1}
    e = raised(lambda: setattr(url, "params", {"b": 2, 3: 4}))
    assert type(e) is TypeError and str(e) == "'int' object is not an instance of 'str'"
    assert url.params.items() == [("a", 1)]

    class Unprintable:
        def __repr__(self):
            raise ZeroDivisionError("no repr")

    e = raised(lambda: setattr(url, "params", {"b": 2, "c": Unprintable()}))
    assert type(e) is ZeroDivisionError
    assert url.params.items() == [("a", 1)]


def test_params_setter_stops_on_a_dict_that_changes():
    url = Url("qx://h/?a=1")
    d = {}

    class Grows:
        def __repr__(self):
            d["later"] = 1
            return "x"

    d.update(b=Grows(), c=1)
    e = raised(lambda: setattr(url, "params", d))
    assert type(e) is panic_type() and str(e) == "dictionary changed size during iteration"
    assert url.params.items() == [("a", 1)]


def test_borrows():
    url = Url("qx://h/?a=1")
    seen = {}

    class Probe:
        def __init__(self, action):
            self.action = action

        def __repr__(self):
            try:
                self.action()
            except BaseException as e:  # noqa: BLE001 - recorded for the asserts
                seen[self.action] = e
            return "[0]"

    # The setter holds the Url exclusively while it converts: the Url's own
    # members are refused with RuntimeError, the view and a copy panic.
    view = url.params
    own_read, own_write = lambda: str(url), lambda: url.setUrl("qx://x")
    view_read, copy = lambda: view.keys(), lambda: Url(url)
    getter, request = lambda: url.path, lambda: qx.QXRequest("get", url)
    probes = [own_read, own_write, view_read, copy, getter, request]
    url.params = {f"p{i}": Probe(action) for i, action in enumerate(probes)}
    for action in (own_read, getter):
        assert (type(seen[action]), str(seen[action])) == (RuntimeError, "Already mutably borrowed")
    assert (type(seen[own_write]), str(seen[own_write])) == (RuntimeError, "Already borrowed")
    for action in (view_read, copy, request):
        assert type(seen[action]) is panic_type()
        assert str(seen[action]) == "Already mutably borrowed: PyBorrowError"
    assert str(url) == "qx://h/?" + "&".join(f"p{i}=[0]" for i in range(len(probes)))

    # __setitem__ converts before it holds the Url: the conversion may read it.
    seen.clear()
    url.params["e"] = Probe(view_read)
    assert view_read not in seen and url.params.keys()[-1] == "e"


def test_literal_goes_through_ast_imported_each_time(monkeypatch):
    url = Url("qx://h/?l=[1, 2]&t=(1,)&bad=[1, 2")
    assert url.params["l"] == [1, 2] and url.params["t"] == (1,) and url.params["bad"] == "[1, 2"
    calls = []

    class FakeAst:
        @staticmethod
        def literal_eval(text):
            calls.append(text)
            try:
                url.setUrl("qx://other")
            except RuntimeError as e:
                calls.append(str(e))  # a view's read holds the Url
            if text == "[1, 2]":
                raise ValueError("refused")
            raise KeyboardInterrupt

    monkeypatch.setitem(sys.modules, "ast", FakeAst)
    assert url.params["l"] == "[1, 2]"  # an Exception: the text itself
    assert calls == ["[1, 2]", "Already borrowed"]
    assert type(raised(lambda: url.params["t"])) is KeyboardInterrupt
    monkeypatch.setitem(sys.modules, "ast", None)
    assert type(raised(lambda: url.params.items())) is ModuleNotFoundError
    monkeypatch.undo()
    assert url.params["t"] == (1,) and str(url) == "qx://h/?l=[1, 2]&t=(1,)&bad=[1, 2"


def test_values_into_the_view():
    class MyInt(int):
        def __str__(self):
            return "mine"

    class MyStr(str):
        def __str__(self):
            return "shown"

    url = Url("qx://h/")
    values = [None, True, False, 0, -I64, I64 - 1, I64, MyInt(5), MyInt(2**80), 0.5, float("inf"), MyStr("x"),
              b"ab", {"k": (1, 2.5)}, object]
    for i, value in enumerate(values):
        url.params[f"k{i}"] = value
    written = str(url).split("?")[1].split("&")
    assert written == ["k0", "k1=True", "k2=False", "k3=0", f"k4={-I64}", f"k5={I64 - 1}", f"k6={I64}", "k7=5",
                       "k8=mine", "k9=0.5", "k10=inf", "k11=shown", "k12=b'ab'", "k13={'k': (1, 2.5)}",
                       "k14=<class 'object'>"]
    items = dict(url.params.items())
    assert items["k6"] == I64 and items["k8"] == "mine" and items["k12"] == b"ab" and items["k13"] == {"k": (1, 2.5)}
    assert items["k14"] == "<class 'object'>" and items["k10"] == math.inf


# ---- Python as the oracle -------------------------------------------------------


def read_back(text):
    """The value of parameter v written as `text`, and how the URL writes it."""
    url = Url("qx://h/?v=" + text)
    return url.params["v"], str(url)[len("qx://h/?v="):]


def oracle(t):
    """What Python's own grammar makes of t: ('int', n), ('float', x) or ('str',)."""
    try:
        n = int(t, 0)
        if abs(n) <= I128_MAX:
            return "int", n
    except ValueError:
        pass
    try:
        x = float(t)
        if "." in t or "e" in t.lower():
            return "float", x
    except ValueError:
        pass
    return ("str",)


LITERAL_TEXT = st.text(alphabet="0123456789_+-.eExXoObBaAfF", min_size=1, max_size=24)


@settings(max_examples=3000)
@given(LITERAL_TEXT)
def test_literals_follow_python(t):
    value, written = read_back(t)
    kind = oracle(t)
    if kind[0] == "int":
        assert type(value) is int and value == kind[1]
        assert written == (str(kind[1]) if -I64 <= kind[1] < I64 else t)
    elif kind[0] == "float":
        assert type(value) is float and repr(value) == repr(kind[1])
        assert written == repr(kind[1])
    else:
        assert value == t and written == t


# Long literals, whose runs of digits and quoted text are read 16 or 32 bytes
# at a time: the byte that ends a run on either side of each block's edge.
@pytest.mark.parametrize("size", [15, 16, 17, 31, 32, 33, 64, 65, 255, 256, 257, 4000])
def test_long_literals_follow_python(size):
    half = size // 2
    texts = ["0" * size, "-" + "0" * size, "0" * (size - 1) + "1", "1" + "0" * (size - 1), "7" * size,
             "7" * (size - 1) + ".", "." + "7" * size, "7" * half + "e" + "7" * (size - half), "7" * size + "x",
             "7" * (size - 1) + ":" + "7", "7" * (size - 1) + "/" + "7", "7" * (size - 1) + "_7"]
    for t in texts:
        value, written = read_back(t)
        kind = oracle(t)
        if kind[0] == "int":
            assert type(value) is int and value == kind[1], t
        elif kind[0] == "float":
            assert type(value) is float and repr(value) == repr(kind[1]), t
        else:
            assert value == t and written == t, t
    for quote in "'\"":
        for inner in ("a" * size, "a" * (size - 1) + "\\", "a" * (size - 1) + quote, "\xe9" * size + "'\""):
            t = quote + inner + quote
            plain = "\\" not in inner and quote not in inner
            assert read_back(t)[0] == (inner if plain else t)


@given(st.sampled_from(["5", "-0x_1F", "1e3", "-.5", "'x'", "[1, 2]", "None", "True", str(I64)]),
       st.text(alphabet="\t\n\f\r ", max_size=3), st.text(alphabet="\t\n\f\r ", max_size=3))
def test_literals_trim_only_the_python_blanks(t, left, right):
    assert read_back(left + t + right)[0] == read_back(t)[0]


def test_literals_do_not_trim_other_blanks():
    for blank in ("\v", "\u00a0", "\u2003"):
        assert read_back(blank + "5")[0] == blank + "5"


LITERAL_TABLE = [
    ("", ""), ("  ", "  "), ("None", None), ("True", True), ("False", False), ("true", "true"), ("007", "007"),
    ("0_0", 0), ("0x", "0x"), (str(-I64), -I64), (str(I128_MAX), I128_MAX), (str(-I128_MAX), -I128_MAX),
    (str(I128_MAX + 1), str(I128_MAX + 1)), (str(-I128_MAX - 1), str(-I128_MAX - 1)), ("inf", "inf"),
    ("nan", "nan"), ("1e400", math.inf), ("-1e-400", -0.0), ("'x'", "x"), ('"x"', "x"), ("''", ""),
    ("'a\\nb'", "'a\\nb'"), ("'a'b'", "'a'b'"), ("[1, 2]", [1, 2]), ("{'a': (1,)}", {"a": (1,)}),
    ("(1, 2", "(1, 2"), ("[x]", "[x]"), ("{1: 2]", "{1: 2]"),
    # Where int() and this grammar part: int() refuses a decimal text of more
    # than 4,300 digits (sys.int_info.str_digits_check_threshold), zeros alone
    # included; here only the value counts.
    ("0" * 4301, 0), ("-" + "0_" * 4400 + "0", 0),
]


@pytest.mark.parametrize("text, value", LITERAL_TABLE)
def test_literal_table(text, value):
    got = read_back(text)[0]
    assert type(got) is type(value) and got == value
    if isinstance(value, float):
        assert repr(got) == repr(value)


@settings(max_examples=2000)
@given(st.floats())
def test_floats_are_written_as_python_repr(x):
    url = Url("qx://h/")
    url.params["f"] = x
    assert str(url) == "qx://h/?f=" + repr(x)
    back = Url(str(url)).params["f"]
    if math.isfinite(x):
        assert repr(back) == repr(x)
    else:
        assert back == repr(x)  # inf and nan come back as text


KEYS = st.text(alphabet="abcdefghijklmnopqrstuvwxyz_0123456789", min_size=1, max_size=8)
VALUES = st.one_of(
    st.none(), st.booleans(), st.integers(-I128_MAX, I128_MAX),
    st.floats(allow_nan=False, allow_infinity=False), st.lists(st.integers(), max_size=5))


@given(st.dictionaries(KEYS, VALUES, max_size=8))
def test_typed_round_trip_through_text(d):
    url = Url("qx://h/p")
    url.params = d
    again = Url(str(url))
    assert [(k, type(v), v) for k, v in again.params.items()] == [(k, type(v), v) for k, v in d.items()]


# ---- interop with urllib.parse and yarl ---------------------------------------

HOSTS = st.one_of(st.ip_addresses(v=4), st.ip_addresses(v=6))
# No "." or ".." segments: yarl resolves them.
SEGMENTS = st.lists(st.text(alphabet="abcxyz019-_~", min_size=1, max_size=6), min_size=1, max_size=4)


@given(HOSTS, st.one_of(st.none(), st.integers(0, 65535)), SEGMENTS,
       st.dictionaries(KEYS, st.integers(-1000, 1000), max_size=3), st.one_of(st.none(), KEYS))
def test_rendered_urls_read_back_by_urlsplit_and_yarl(ip, port, segments, query, fragment):
    host = str(ip) if ip.version == 4 else f"[{ip}]"
    text = f"qx://{host}" + ("" if port is None else f":{port}") + "/" + "/".join(segments)
    text += ("?" + "&".join(f"{k}={v}" for k, v in query.items())) if query else ""
    text += "" if fragment is None else "#" + fragment
    rendered = str(Url(text))

    # A port maps the host to IPv6 ("::1" for 127.0.0.1, else "::ffff:" in front).
    if port is not None and ip.version == 4:
        expect_ip = ipaddress.ip_address("::1" if str(ip) == "127.0.0.1" else f"::ffff:{ip}")
    else:
        expect_ip = ip
    split = urllib.parse.urlsplit(rendered)
    y = yarl.URL(rendered)
    for hostname, got_port, path, q, frag in (
            (split.hostname, split.port, split.path, split.query, split.fragment),
            (y.host, y.port, y.path, y.query_string, y.fragment)):
        assert ipaddress.ip_address(hostname) == expect_ip
        assert got_port == port
        assert path == "/" + "/".join(segments)
        assert dict(urllib.parse.parse_qsl(q)) == {k: str(v) for k, v in query.items()}
        assert (frag or None) == fragment
    assert split.scheme == y.scheme == "qx"


def test_mapped_names_are_the_protocols_own():
    rendered = str(Url("qx://name:80/"))
    assert rendered == "qx://[::ffff:name]:80/"
    assert type(raised(lambda: urllib.parse.urlsplit(rendered))) is ValueError
    # yarl takes the bracketed text as it stands; it is no address.
    host = yarl.URL(rendered).host
    assert host == "::ffff:name" and type(raised(lambda: ipaddress.ip_address(host))) is ValueError


@given(st.ip_addresses(v=4), st.integers(0, 2**64 - 1))
def test_helpers_agree_with_ipaddress_and_each_other(ip, port):
    v6 = Url.ip_to_ipv6(str(ip))
    if str(ip) == "127.0.0.1":
        assert v6 == "::1"
    else:
        assert ipaddress.IPv6Address(v6).ipv4_mapped == ip
    with_port = Url.ip_and_port_to_ipv6_with_port(str(ip), port)
    assert with_port == f"[{v6}]:{port}"
    assert Url.ipv4_with_port_to_ipv6_with_port(f"{ip}:{port}") == with_port
    assert Url.ipv6_with_port_to_ipv6_and_port(with_port) == (v6, port)


@given(st.ip_addresses(v=6), st.integers(0, 65535))
def test_ipv6_helpers_keep_ipv6_text(ip, port):
    assert Url.ip_to_ipv6(str(ip)) == str(ip)
    with_port = Url.ip_and_port_to_ipv6_with_port(str(ip), port)
    assert urllib.parse.urlsplit("qx://" + with_port).port == port
    assert ipaddress.ip_address(urllib.parse.urlsplit("qx://" + with_port).hostname) == ip
    assert Url.ipv6_with_port_to_ipv6_and_port(with_port) == (str(ip), port)


# ---- hostile input ----------------------------------------------------------------


def best_time(call, runs=5):
    # The thread's CPU time: on a busy machine the wall time of the longer
    # parse takes in more of the time its thread waits to run.
    best = math.inf
    for _ in range(runs):
        start = time.thread_time()
        call()
        best = min(best, time.thread_time() - start)
    return best


def grows_linearly(make, check):
    """Parsing 16x the input takes well under 256x the time (a quadratic
    parser would): compared with itself, never with a clock. The margin is
    wide so that a busy machine cannot make a linear parser fail."""
    small, large = make(1 << 16), make(1 << 20)
    check(Url(large))
    if os.environ.get("QX_SANITIZED") == "1":
        return  # the sanitizer's allocator does not scale linearly itself
    ratio = best_time(lambda: Url(large)) / best_time(lambda: Url(small))
    assert ratio < 64, ratio


def query_of(pieces):
    def make(size):
        parts, length, i = [], 0, 0
        while length < size:
            parts.append(pieces(i))
            length += len(parts[-1]) + 1
            i += 1
        return "qx://h/?" + "&".join(parts)
    return make


def test_distinct_keys_are_linear():
    def check(url):
        view = url.params
        assert len(view) > 70000 and view["k70000"] == 70000
    grows_linearly(query_of(lambda i: f"k{i}={i}"), check)


def test_repeated_key_is_linear():
    def check(url):
        assert url.params.items() == [("k", "v")]
    grows_linearly(query_of(lambda i: "k=v"), check)


def test_long_literals_are_linear():
    def make(size):
        return "qx://h/?i=" + "7" * size + "&f=0." + "7" * size + "&x=0x" + "f" * size

    def check(url):
        assert url.params["i"] == "7" * (1 << 20)
        assert url.params["f"] == float("0." + "7" * 40)
        assert url.params["x"] == "0x" + "f" * (1 << 20)
    grows_linearly(make, check)


# The parser refuses the first with SyntaxError, the second with MemoryError
# ("Parser stack overflowed"): both stay text.
@pytest.mark.parametrize("nested", ["[" * 100000 + "]" * 100000, "-" * 100000 + "1"], ids=["brackets", "unary"])
def test_deeply_nested_literal_is_text(nested):
    url = Url("qx://h/?n=" + nested)
    assert url.params["n"] == nested
    assert str(url) == "qx://h/?n=" + nested


# ---- threads ------------------------------------------------------------------------


def test_threads_set_url_against_view_reads():
    url = Url("qx://a/?x=1&y=2")
    texts = ["qx://a/?x=1&y=2", "qx://b/?x=3&y=[4]"]
    states = ([("x", 1), ("y", 2)], [("x", 3), ("y", [4])])
    panic = panic_type()
    readers_done = []
    outcomes = {}

    def work(slot):
        try:
            read_or_write(slot)
        finally:
            if slot != 0:
                readers_done.append(slot)  # even after a failure: slot 0 must stop

    # What each side meets depends on the scheduler alone: the readers may
    # run all their tries before the writer starts, their shared borrows can
    # keep setUrl out for all its tries, and a reader can be refused in all
    # of its 1,000. So the readers start once the writer has, a reader goes on
    # until it has read once, and the writer until it has set once (at the
    # latest once the readers are done). The deadline only keeps a reader
    # that never reads from hanging the run; the assertions below then fail.
    writing = threading.Event()
    deadline = time.monotonic() + 300

    def more(slot, i, seen):
        if slot == 0:
            return len(readers_done) < 3 or "set" not in seen
        return i < 1000 or ("read" not in seen and time.monotonic() < deadline)

    def read_or_write(slot):
        seen = set()
        i = 0
        if slot == 0:
            writing.set()
        else:
            assert writing.wait(deadline - time.monotonic())
        while more(slot, i, seen):
            i += 1
            try:
                if slot == 0:
                    url.setUrl(texts[i % 2])
                    seen.add("set")
                else:
                    assert url.params.items() in states  # a whole URL, never half of one
                    seen.add("read")
            except RuntimeError as e:
                # setUrl while a view reads, or the params getter's own shared
                # borrow refused while setUrl holds the Url.
                assert str(e) == ("Already borrowed" if slot == 0 else "Already mutably borrowed")
                seen.add("refused")
            except panic as e:
                assert slot != 0 and str(e) == "Already mutably borrowed: PyBorrowError"  # a read during setUrl
                seen.add("panic")
        outcomes[slot] = seen

    # With the GIL, threads take turns only between bytecodes (the
    # literal_eval of "[4]" inside a view's read is one such place): switch
    # as often as the interpreter allows, so the conflicts really happen.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        run_together(work, 4)
    finally:
        sys.setswitchinterval(interval)
    assert "set" in outcomes[0] and all("read" in outcomes[slot] for slot in (1, 2, 3)), outcomes
    assert str(url) in ("qx://a/?x=1&y=2", "qx://b/?x=3&y=[4]")
