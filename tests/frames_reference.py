"""A reference writer of the request and response frame headers, written
from the format alone with struct, for checking the module's bytes."""

import struct

DEFAULT_TRANSPORT = "qx:quik:real"
DEFAULT_METHOD = "get"
DEFAULT_ROUTE = "api"
TRANSPORT_CODES = {"qx:quik:dev": 1, "qx:raw:dev": 2, "qx:quik:net": 3}
METHOD_CODES = {"get": 1, "post": 2, "put": 3, "delete": 4, "patch": 5, "qx:sys": 8, "del": 9}
ROUTE_CODE = "qx:net"

UNKNOWN = "unknown"  # a payload length the header does not give


def frame_varint(n, size=None):
    """2, 3, 5 or 8 bytes; the top two bits of the first byte say which."""
    if size is None:
        size = 2 if n < 1 << 14 else 3 if n < 1 << 22 else 5 if n < 1 << 38 else 8
    selector = {2: 0, 3: 1, 5: 2, 8: 3}[size]
    assert n < 1 << (size * 8 - 2)
    return (selector << (size * 8 - 2) | n).to_bytes(size, "big")


def _width(n):
    """(code, struct format) of a URL or cookie length field."""
    for code, fmt, limit in ((0, ">B", 1 << 8), (1, ">H", 1 << 16), (2, ">I", 1 << 32)):
        if n < limit:
            return code, fmt
    return 3, ">Q"


def _ascii_lower(text):
    return bytes(b + 32 if 65 <= b <= 90 else b for b in text.encode())


def request_header(url, method="get", transport=DEFAULT_TRANSPORT, route=DEFAULT_ROUTE, cookies=None,
                   payload=None, version=0):
    """The request header. `payload` is None (no payload), UNKNOWN, or the
    declared length; `cookies` is None or the blob."""
    method_b = _ascii_lower(method)
    transport_b, route_b = transport.encode(), route.encode()
    if transport == DEFAULT_TRANSPORT:
        t, t_code = 2, 0
    elif transport in TRANSPORT_CODES:
        t, t_code = 1, TRANSPORT_CODES[transport]
    else:
        t, t_code = 0, 0
    m_text = method_b.decode("utf-8", "surrogateescape")
    if m_text == DEFAULT_METHOD:
        m, m_code = 2, 0
    elif m_text in METHOD_CODES:
        m, m_code = 1, METHOD_CODES[m_text]
    else:
        m, m_code = 0, 0
    r = 2 if route == DEFAULT_ROUTE else 1 if route == ROUTE_CODE else 0

    out = bytearray(struct.pack(">B", version << 6 | t << 4 | m << 2 | r))
    if t == 1 or m == 1:
        out += struct.pack(">B", t_code << 4 | m_code)
    if r == 1:
        out += b"\x01"
    inline = [text for sel, text in ((t, transport_b), (m, method_b), (r, route_b)) if sel == 0]
    for text in inline:
        out += struct.pack(">B", len(text))
    for text in inline:
        out += text
    url_b = url.encode()
    url_code, url_fmt = _width(len(url_b))
    lengths = {None: 0x00, UNKNOWN: 0x81}.get(payload, 0x80) | url_code << 4
    if cookies is not None:
        cookie_code, cookie_fmt = _width(len(cookies))
        lengths |= 0x40 | cookie_code << 2
    out += struct.pack(">B", lengths) + struct.pack(url_fmt, len(url_b)) + url_b
    if cookies is not None:
        out += struct.pack(cookie_fmt, len(cookies)) + cookies
    if payload not in (None, UNKNOWN):
        out += frame_varint(payload)
    return bytes(out)


def response_header(command, cookies=None, payload=None, version=0):
    """The response header of a command (bool, int, str or bytes; the text
    "ok" goes as True). `payload` is None, UNKNOWN or the declared length. A
    general text or bytes frame that would be exactly n + 1 bytes long (n its
    low nibble) gets a wider command length; with UNKNOWN the header alone
    must be longer than n + 1 bytes (command length widened first, then the
    cookie length)."""
    if isinstance(command, str) and command == "ok":
        command = True
    flags = (0x08 if cookies is not None else 0) | {None: 0, UNKNOWN: 0x05}.get(payload, 0x04)
    compact = payload is None and cookies is None
    head = version << 6

    def tail(cookie_size=None):
        out = b""
        if cookies is not None:
            out += frame_varint(len(cookies), cookie_size) + cookies
        if payload not in (None, UNKNOWN):
            out += frame_varint(payload)
        return out

    if isinstance(command, bool):
        return struct.pack(">B", head | flags | command << 1) + tail()
    if isinstance(command, int):
        if compact:
            if command < 15:
                return struct.pack(">B", head | 0x10 | command)
            return struct.pack(">B", head | 0x1F) + frame_varint(command)
        return struct.pack(">B", head | 0x10 | flags) + frame_varint(command) + tail()
    data = command.encode() if isinstance(command, str) else bytes(command)
    kind = 0x20 if isinstance(command, str) else 0x30
    if compact:
        if len(data) <= 14:
            return struct.pack(">B", head | kind | len(data)) + data
        return struct.pack(">B", head | kind | 0x0F) + frame_varint(len(data)) + data
    limit = flags + 1
    sizes = [2, 3, 5, 8]

    def build(command_size, cookie_size=None):
        return (struct.pack(">B", head | kind | flags) + frame_varint(len(data), command_size) + data +
                tail(cookie_size))

    command_size = sizes[0] if len(data) < 1 << 14 else None
    header = build(command_size)
    if payload == UNKNOWN:
        cookie_size = None
        while len(header) <= limit:
            if command_size != 8:
                command_size = sizes[sizes.index(command_size) + 1]
            else:
                cookie_size = sizes[sizes.index(cookie_size or 2) + 1]
            header = build(command_size, cookie_size)
        return header
    body = payload or 0
    if command_size is not None and len(header) + body == limit:
        header = build(sizes[sizes.index(command_size) + 1])
    return header
