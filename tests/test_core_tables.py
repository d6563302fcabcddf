"""_core_tables(): the canonical protocol tables, checked whole against an
independent transcription, and against the frame headers that use them."""

import pytest

from helpers import run_together
from qxpyobjects import _qxobjects as qx


KINDS = (
    "none unknown html css js ts tsx jsx svg txt xml log pdf wasm py c h cpp hpp rs go java kt swift cs php rb "
    "lua sh ps1 sql proto graphql asm bat cmd exe dll so dylib obj class jar apk png jpg webp avif tif ico wav "
    "flac aac m4a ogg opus mp4 mkv webm mov docx xlsx pptx ttf otf woff woff2 sqlite parquet npy npz pem"
).split()

ALIASES = {
    "html": ["htm"], "cpp": ["cc", "cxx"], "hpp": ["hh", "hxx"], "kt": ["kts"], "sh": ["bash"],
    "graphql": ["gql"], "asm": ["s"], "obj": ["o"], "jpg": ["jpeg", "jpe"], "tif": ["tiff"],
    "sqlite": ["sqlite3"],
}

MIMES = [  # kind, its MIME types in order; kinds in code order but "log" before "xml"
    ("html", ["text/html", "application/xhtml+xml"]), ("css", ["text/css"]),
    ("js", ["application/javascript", "text/javascript", "application/ecmascript", "text/ecmascript"]),
    ("ts", ["application/typescript", "text/typescript"]), ("tsx", ["text/tsx"]), ("jsx", ["text/jsx"]),
    ("svg", ["image/svg+xml"]), ("txt", ["text/plain"]), ("log", ["text/x-log"]),
    ("xml", ["application/xml", "text/xml"]), ("pdf", ["application/pdf"]), ("wasm", ["application/wasm"]),
    ("py", ["text/x-python", "application/x-python-code"]), ("c", ["text/x-c"]), ("h", ["text/x-chdr"]),
    ("cpp", ["text/x-c++"]), ("hpp", ["text/x-c++hdr"]), ("rs", ["text/x-rust"]), ("go", ["text/x-go"]),
    ("java", ["text/x-java-source"]), ("kt", ["text/x-kotlin"]), ("swift", ["text/x-swift"]),
    ("cs", ["text/x-csharp"]), ("php", ["application/x-httpd-php"]), ("rb", ["text/x-ruby"]),
    ("lua", ["text/x-lua"]), ("sh", ["application/x-sh", "text/x-shellscript"]),
    ("ps1", ["text/x-powershell"]), ("sql", ["application/sql"]), ("proto", ["application/x-protobuf"]),
    ("graphql", ["application/graphql"]), ("asm", ["text/x-asm"]), ("bat", ["application/x-bat"]),
    ("cmd", ["application/x-cmd"]), ("exe", ["application/vnd.microsoft.portable-executable"]),
    ("dll", ["application/x-msdownload"]), ("so", ["application/x-sharedlib"]),
    ("dylib", ["application/x-mach-binary"]), ("obj", ["application/x-object"]),
    ("class", ["application/java-vm"]), ("jar", ["application/java-archive"]),
    ("apk", ["application/vnd.android.package-archive"]), ("png", ["image/png"]), ("jpg", ["image/jpeg"]),
    ("webp", ["image/webp"]), ("avif", ["image/avif"]), ("tif", ["image/tiff"]),
    ("ico", ["image/x-icon", "image/vnd.microsoft.icon"]), ("wav", ["audio/wav", "audio/x-wav"]),
    ("flac", ["audio/flac"]), ("aac", ["audio/aac"]), ("m4a", ["audio/mp4"]), ("ogg", ["audio/ogg"]),
    ("opus", ["audio/opus"]), ("mp4", ["video/mp4"]), ("mkv", ["video/x-matroska"]), ("webm", ["video/webm"]),
    ("mov", ["video/quicktime"]),
    ("docx", ["application/vnd.openxmlformats-officedocument.wordprocessingml.document"]),
    ("xlsx", ["application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"]),
    ("pptx", ["application/vnd.openxmlformats-officedocument.presentationml.presentation"]),
    ("ttf", ["font/ttf"]), ("otf", ["font/otf"]), ("woff", ["font/woff"]), ("woff2", ["font/woff2"]),
    ("sqlite", ["application/vnd.sqlite3", "application/x-sqlite3"]),
    ("parquet", ["application/vnd.apache.parquet"]), ("npy", ["application/x-npy"]),
    ("npz", ["application/x-npz"]),
    ("pem", ["application/x-pem-file", "application/pem-certificate-chain", "text/x-pem-file"]),
]

STORED = set(
    "pdf jar apk png jpg webp avif tif ico flac aac m4a ogg opus mp4 mkv webm mov docx xlsx pptx woff woff2 "
    "parquet npz".split()
)


def expected_tables():
    first_mime = {kind: mimes[0] for kind, mimes in MIMES}
    return {
        "qx_core_domains": ("core", "vz", "vzis", "abs"),
        "qx_sys_domains": ("qx", "sys"),
        "qx_domains": ("com", "net", "gov"),
        "base_transport": "qx:quik:real",
        "base_method": "get",
        "base_route": "api",
        "common_transports": {"qx:quik:dev": 0, "qx:raw:dev": 1, "qx:quik:net": 2},
        "common_methods": {"get": 0, "post": 1, "put": 2, "delete": 3, "patch": 4, "qx:sys": 7, "del": 8},
        "common_routes": {"qx:net": 0},
        "common_dataTypes": {"static": 1, "api": 2, "img": 3, "fat": 4, "stream": 5},
        "common_compressTypes": {"none": 0, "zstd": 1},
        "common_inTypes": {name: code for code, name in enumerate(KINDS)},
        "in_types_compression": {
            code: (0, 0, 0, 0) if KINDS[code] in STORED else (1, 0, 0, 2) for code in range(2, 72)
        },
        "legacy_mime_to_intype": {mime: kind for kind, mimes in MIMES for mime in mimes},
        "legacy_intype_to_mime": {kind: first_mime[kind] for kind in KINDS[2:]},
        "file_extension_to_intype": {
            ext: kind for kind in KINDS[2:] for ext in [kind, *ALIASES.get(kind, [])]
        },
        "vzis_object_types": {
            0: "zop", 2: "user", 3: "company", 4: "project", 5: "product", 6: "service", 7: "doo",
            8: "federation", 9: "region", 255: "freenet",
        },
        "vzis_ranges": {8: (2000, 3000), 9: (100000, 4295067296)},
        "vzis_object_id_start": 100000,
        "vzis_object_id_end": 2**48,
        "vzis_object_types_str_to_int": {
            "zop": 0, "user": 2, "company": 3, "project": 4, "product": 5, "service": 6, "doo": 7,
            "federation": 8, "region": 9, "freenet": 255,
        },
        "vzis_max_object_id": {9: 2**32},
    }


def typed(value):
    """The value with every container's type and order made visible."""
    if isinstance(value, dict):
        return ("dict", [(typed(k), typed(v)) for k, v in value.items()])
    if isinstance(value, (tuple, list)):
        return (type(value).__name__, [typed(v) for v in value])
    return (type(value).__name__, value)


def test_tables_whole_with_key_order_and_types():
    tables = qx._core_tables()
    expected = expected_tables()
    assert list(tables) == list(expected)
    for key in expected:
        assert typed(tables[key]) == typed(expected[key]), key
    sizes = {k: len(v) for k, v in tables.items() if isinstance(v, (dict, tuple))}
    assert sizes["common_inTypes"] == 72 and sizes["in_types_compression"] == 70
    assert sizes["legacy_mime_to_intype"] == 83 and sizes["legacy_intype_to_mime"] == 70
    assert sizes["file_extension_to_intype"] == 84


def test_every_call_builds_fresh_objects():
    first, second = qx._core_tables(), qx._core_tables()
    assert first == second and first is not second
    for key, value in first.items():
        if isinstance(value, (dict, tuple)):
            assert value is not second[key], key
    first["common_methods"]["get"] = 99
    first["vzis_ranges"].clear()
    del first["base_route"]
    assert qx._core_tables() == expected_tables()


def test_takes_no_arguments():
    assert qx._core_tables.__text_signature__ == "()"
    with pytest.raises(TypeError):
        qx._core_tables(1)
    with pytest.raises(TypeError):
        qx._core_tables(x=1)


def test_code_tables_match_the_request_header():
    """Each coded name is written as code + 1 and read back from code + 1;
    "get", the default, is never written coded."""
    if not hasattr(qx, "QXRequest"):
        pytest.skip("request frames not built")
    tables = qx._core_tables()
    url = qx.Url("qx://example.com/a")
    # Only the field under test is coded, so its code is frame[1] (the codes
    # byte's high or low nibble, or the route code byte).
    cases = [("transport", n, c, lambda b: b >> 4) for n, c in tables["common_transports"].items()]
    cases += [("method", n, c, lambda b: b & 0x0F) for n, c in tables["common_methods"].items()]
    cases += [("route", n, c, lambda b: b) for n, c in tables["common_routes"].items()]
    for field, name, code, read_code in cases:
        request = qx.QXRequest(name if field == "method" else "get", url, **({field: name} if field != "method" else {}))
        frame = request.serialize()
        assert getattr(qx.QXRequest.deserialize(frame), field) == name
        if name == "get":
            assert (frame[0] >> 2) & 3 == 2  # the default, not coded
            continue
        assert read_code(frame[1]) == code + 1, (field, name)
        # And the reader maps code + 1 back to the name.
        assert getattr(qx.QXRequest.deserialize(frame), field) == name


def test_threads_get_equal_tables():
    results = [None] * 8

    def work(slot):
        results[slot] = qx._core_tables()

    run_together(work, 8)
    assert all(r == expected_tables() for r in results)
