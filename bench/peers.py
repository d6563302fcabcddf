"""The module beside the Python libraries a user would otherwise pick.

Each case times one call of ours and of each peer doing comparable work on
the same data, best of several runs, and prints nanoseconds per call and the
ratio ours / peer (below 1.0: we are faster). Run through scripts/bench, or:

    PYTHONPATH=build/release/python python3.14 bench/peers.py [filter]

With a filter only the cases, fresh-process rows and size or memory rows
whose names contain it (case-sensitive, a plain substring) run:
`msgpack_decode`, `Cookies.get`, `1 MiB`, `fresh process`. `scripts/bench
filter` hands it here as well.
"""

import sys
import timeit

# A run of a statement lasts about TARGET seconds (one call at least). A case
# takes at most RUNS runs of each statement and stops after MIN_RUNS once its
# runs add up to BUDGET seconds: a slow call's few long runs vary less than a
# fast call's many short ones.
RUNS = 15
MIN_RUNS = 5
TARGET = 0.05
BUDGET = 1.0


def per_call_ns(stmt, env, number):
    timer = timeit.Timer(stmt, globals=env)
    return min(timer.repeat(repeat=RUNS, number=number)) / number * 1e9


def interleaved_ns(stmts, env):
    """Best time per call of each statement, the runs taken in turns so that
    a change in the machine's load touches every statement alike. Each
    statement has its own calls per run: a peer ten times slower than ours
    does not run ten times as long."""
    timers = [timeit.Timer(stmt, globals=env) for stmt in stmts]
    numbers = [calibrate(timer) for timer in timers]
    best = [float("inf")] * len(stmts)
    spent = 0.0
    for run in range(1, RUNS + 1):
        for i, timer in enumerate(timers):
            total = timer.timeit(numbers[i])
            spent += total
            best[i] = min(best[i], total / numbers[i])
        if run >= MIN_RUNS and spent >= BUDGET:
            break
    return [t * 1e9 for t in best]


def calibrate(timer):
    """Calls per run for a run of about TARGET seconds."""
    number = 1
    while True:
        total = timer.timeit(number)
        if total >= TARGET:
            return max(number, int(number * TARGET / total))
        number *= 4


CASES = []


def case(name, ours, peer, setup, baseline="pass"):
    """Registers a case: statements timed in the namespace setup() returns.
    `peer` is one statement, or a dict of peer name -> statement. The net
    ratio takes the time of `baseline` (the empty loop of a statement that
    loops over a list, say) off both sides. Cases registered one after
    another with the same setup share one namespace, so a statement must
    leave it as the later cases expect it."""
    peers = peer if isinstance(peer, dict) else {"peer": peer}
    CASES.append((name, ours, peers, setup, baseline))


# ---- the cost of entering the module ------------------------------------------------


def binding_setup():
    import msgspec

    import qxpyobjects._qxobjects_testing as t

    return {
        "counter": t.Counter(1),
        "frozen": t.Frozen(1),
        "t": t,
        "d": {"k": 1},
        "encoder": msgspec.json.Encoder(),
        "decoder": msgspec.json.Decoder(),
        "small": b"1",
    }


# A trivial member: call guard, two arguments bound from the vectorcall array,
# shared borrow of the receiver; against a two-argument method of a builtin
# type implemented in C (dict.get), the cheapest comparable call there is.
case("method, 2 args + borrow / dict.get(k, d)", "counter.peek(1, 2)", "d.get('k', 2)", binding_setup)
# The same member of a frozen class (no borrow flag): what the borrow costs.
case("frozen method, 2 args / dict.get(k, d)", "frozen.peek(1, 2)", "d.get('k', 2)", binding_setup)
# The same against a mature C extension's method (msgspec decodes one byte).
case("method, 2 args + borrow / msgspec Decoder.decode(b'1')", "counter.peek(1, 2)", "decoder.decode(small)",
     binding_setup)
# A module function binding a keyword argument (bytes view, bool converter)
# against a builtin that binds one through Argument Clinic.
case("function, bytes + keyword / int.from_bytes(b, byteorder=)", "t.first(small, raw_str=True)",
     "int.from_bytes(small, byteorder='big')", binding_setup)
# A no-argument method: guard and shared borrow only.
case("no-arg method + borrow / {}.copy()", "counter.get()", "{}.copy()", binding_setup)


# ---- typed values ------------------------------------------------------------------


def typed_setup():
    from array import array

    import qxpyobjects._qxobjects as qx
    import qxpyobjects._qxobjects_testing as t

    small = list(range(1_000_000))
    # Beyond one 30-bit digit: no compact fast path on either side.
    wide = [i * 0x1_0000_0001 - 2**62 for i in range(1_000_000)]
    return {
        "qx": qx,
        "t": t,
        "array": array,
        "small": small,
        "wide": wide,
        "small_raw": array("q", small).tobytes(),
        "small_payload": b"\x07" + array("q", small).tobytes(),
        "floats": [i * 0.5 for i in range(1_000_000)],
    }


# Building: a list of Python ints packed into one typed extension value.
case("num_array i64, 1M small ints / array('q', lst).tobytes()", "qx.num_array(small, 'i64')",
     "array('q', small).tobytes()", typed_setup)
case("num_array i64, 1M wide ints / array('q', lst).tobytes()", "qx.num_array(wide, 'i64')",
     "array('q', wide).tobytes()", typed_setup)
case("num_array f64, 1M floats / array('d', lst).tobytes()", "qx.num_array(floats, 'f64')",
     "array('d', floats).tobytes()", typed_setup)
# Reading back: an ext-31 payload into a list of ints.
case("ext 31 i64 payload -> list, 1M / array.frombytes().tolist()", "t.typed_ext_to_py(31, small_payload)",
     "a = array('q'); a.frombytes(small_raw); a.tolist()", typed_setup)


# ---- m1 and base62 -----------------------------------------------------------------


# The peers: the same cipher composed in Python (cryptography's AESGCM and
# ChaCha20Poly1305). "kept" derives its subkeys once and keeps its cipher
# objects, as a service sealing many messages under one key would; "derived"
# (tests/m1_reference.py) derives them from the key on every call, as our
# functions are given the key.
M1_SEAL = "aes.encrypt(aes_nonce, chacha.encrypt(chacha_nonce, {}, aad), aad)"
M1_OPEN = "chacha.decrypt(chacha_nonce, aes.decrypt(aes_nonce, {}, aad), aad)"


def m1_setup():
    import os
    import sys

    import qxpyobjects._qxobjects as qx

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import m1_reference as ref

    from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

    key = bytes(range(32))
    k = ref.subkeys(key)
    env = {"qx": qx, "ref": ref, "key": key, "chacha": ChaCha20Poly1305(k["chacha_key"]),
           "aes": AESGCM(k["aes_key"]), "chacha_nonce": k["chacha_nonce"], "aes_nonce": k["aes_nonce"],
           "aad": k["aad"]}
    for name, size in (("p64", 64), ("p1m", 1 << 20)):
        plain = os.urandom(size)
        env[name] = plain
        env[name + "_blob"] = qx.m1_fast_encrypt(plain, key)
        assert eval(M1_SEAL.format(name), env) == env[name + "_blob"] == ref.m1_encrypt(plain, key)
        assert eval(M1_OPEN.format(name + "_blob"), env) == plain
    return env


for size, name in (("64 B", "p64"), ("1 MiB", "p1m")):
    case(f"m1 seal {size} / Python composition", f"qx.m1_fast_encrypt({name}, key)",
         {"kept": M1_SEAL.format(name), "derived": f"ref.m1_encrypt({name}, key)"}, m1_setup)
    case(f"m1 open {size} / Python composition", f"qx.m1_fast_decrypt({name}_blob, key)",
         {"kept": M1_OPEN.format(name + "_blob"), "derived": f"ref.m1_decrypt({name}_blob, key)"}, m1_setup)


def base62_setup(size):
    def setup():
        import os

        import gmpy2

        import qxpyobjects._qxobjects as qx

        data = b"\x01" + os.urandom(size - 1)
        return {
            "qx": qx,
            "gmpy2": gmpy2,
            "data": data,
            "size": size,
            "text": qx.user_friendly_encode(data),
            "g62": gmpy2.mpz(int.from_bytes(data, "big")).digits(62),
        }

    return setup


# gmpy2 writes base 62 with its own alphabet (0-9A-Za-z): the same work.
for size in (16, 32, 64, 128, 256):
    setup = base62_setup(size)
    case(f"base62 encode {size} B / gmpy2 mpz(int.from_bytes).digits(62)", "qx.user_friendly_encode(data)",
         "gmpy2.mpz(int.from_bytes(data, 'big')).digits(62)", setup)
    case(f"base62 decode {size} B / int(gmpy2.mpz(s, 62)).to_bytes()", "qx.user_friendly_decode(text)",
         "int(gmpy2.mpz(g62, 62)).to_bytes(size, 'big')", setup)


# ---- domain patterns -----------------------------------------------------------------
#
# The peer of a pattern is the equivalent precompiled regular expression (*
# becomes [^.@~]+, ** becomes .*, re.S) with the '@' rule tested beside it;
# the peer of exact names is a frozenset.


def domain_regex(pattern):
    import re

    parts = re.split(r"(\*\*|\*)", pattern)
    return re.compile("".join({"**": ".*", "*": "[^.@~]+"}.get(p, re.escape(p)) for p in parts), re.S)


def domain_setup():
    import qxpyobjects._qxobjects as qx

    pattern = "*.api.**.example.com"
    name = "node-17.api.eu-west.prod.example.com"  # 36 bytes
    exact = [f"host{i}.svc.example.com" for i in range(1000)]
    patterns = [f"*.api{i}.**.example.com" for i in range(100)]
    matcher = qx.DomainMatcher()
    env = {
        "matcher": matcher, "compiled": matcher.compile(pattern), "pattern": pattern, "name": name,
        "rx": domain_regex(pattern),
        "lst": qx.DomainMatcherList(exact + patterns), "dct": qx.DomainMatcherDict(dict.fromkeys(exact, 1)),
        "contains": frozenset(exact).__contains__, "get": dict.fromkeys(exact, 1).get,
        "regexes": [domain_regex(p) for p in patterns], "hit": "host517.svc.example.com", "miss": name,
    }
    assert matcher.match(pattern, name) and env["compiled"].match(name) and env["rx"].fullmatch(name)
    assert env["lst"].match_any(env["hit"]) and not env["lst"].match_any(name)
    assert not any(r.fullmatch(name) for r in env["regexes"])
    return env


case("DomainMatcher.match (cached), 36 B / re fullmatch + '@' test", "matcher.match(pattern, name)",
     "not name.startswith('@') and rx.fullmatch(name) is not None", domain_setup)
case("CompiledDomainPattern.match, 36 B / re fullmatch + '@' test", "compiled.match(name)",
     "not name.startswith('@') and rx.fullmatch(name) is not None", domain_setup)
case("DomainMatcherList.match_any exact hit, 1000 + 100 / frozenset", "lst.match_any(hit)", "contains(hit)",
     domain_setup)
case("DomainMatcherList.match_any miss, 1000 + 100 / any(fullmatch)", "lst.match_any(miss)",
     "any(r.fullmatch(miss) for r in regexes)", domain_setup)
case("DomainMatcherDict.match exact hit, 1000 / dict.get", "dct.match(hit)", "get(hit)", domain_setup)


# ---- files: FileObject ---------------------------------------------------------------
#
# Reading a file that sits in the page cache: both sides copy it once out of
# the cache (open, fstat, read, close). bytes(memoryview(b)) is one memcpy of
# the same size, the floor for any read that hands out new bytes.


def files_setup():
    import atexit
    import os
    import shutil
    import tempfile

    import qxpyobjects._qxobjects as qx

    directory = tempfile.mkdtemp(prefix="qx-peers-")
    atexit.register(shutil.rmtree, directory, True)
    env = {"F": qx.FileObject}
    for label, size in (("4k", 4096), ("1m", 1 << 20)):
        path = os.path.join(directory, f"file-{label}.bin")
        with open(path, "wb") as out:
            out.write(os.urandom(size))
        env[f"p{label}"] = path
        env[f"b{label}"] = open(path, "rb").read()  # also warms the page cache
        env[f"f{label}"] = qx.FileObject.from_path(path)
        assert env[f"f{label}"].data == env[f"b{label}"]
    return env


case("FileObject.from_path 4 KiB, cached / open(p, 'rb').read()", "F.from_path(p4k)",
     "open(p4k, 'rb').read()", files_setup)
case("FileObject.from_path 1 MiB, cached / read(), memcpy", "F.from_path(p1m)",
     {"read()": "open(p1m, 'rb').read()", "memcpy": "bytes(memoryview(b1m))"}, files_setup)
case("FileObject.data 1 MiB / bytes(memoryview(b))", "f1m.data", "bytes(memoryview(b1m))", files_setup)


# ---- MessagePack: msgpack_encode / msgpack_decode ------------------------------------
#
# Against msgpack-python (a kept Packer with use_bin_type and datetime,
# unpackb with timestamp=3: aware UTC datetimes) and msgspec's schemaless
# Encoder and Decoder, kept as a caller keeps them, on the same objects and on
# the bytes each peer itself wrote.


def record(i):
    """A dict of mixed scalars, about 200 bytes of MessagePack."""
    return {
        "id": 1_000_000 + i,
        "name": f"user-{i:06d}",
        "email": f"user{i}@example.com",
        "active": i % 3 != 0,
        "score": 1234.5 + i / 7,
        "ratio": -0.125 * (i % 11),
        "level": i % 100,
        "balance": -(i * 7919) % 10_000_000,
        "country": "DE",
        "city": "Frankfurt am Main",
        "note": None,
        "tags": ["alpha", "beta"],
        "created": 1_700_000_000 + i * 37,
        "blob": b"\x00\x01\x02\x03\x04\x05\x06\x07",
    }


def msgpack_setup(make):
    def setup():
        import msgpack
        import msgspec

        import qxpyobjects._qxobjects as qx

        obj = make()
        ours = qx.msgpack_encode(obj)
        by_msgpack = msgpack.packb(obj, use_bin_type=True, datetime=True)
        by_msgspec = msgspec.msgpack.encode(obj)
        # Same value back from every encoding: the cases compare like with like.
        assert qx.msgpack_decode(by_msgpack) == qx.msgpack_decode(by_msgspec) == qx.msgpack_decode(ours) == obj
        # Equal encodings are decoded from one buffer: where a large payload
        # sits relative to cache lines changes the speed of copying it.
        by_msgpack = ours if by_msgpack == ours else by_msgpack
        by_msgspec = ours if by_msgspec == ours else by_msgspec
        return {
            "qx": qx, "msgpack": msgpack, "obj": obj, "ours": ours, "by_msgpack": by_msgpack, "by_msgspec": by_msgspec,
            "packer": msgpack.Packer(use_bin_type=True, datetime=True),
            "ms_encoder": msgspec.msgpack.Encoder(), "ms_decoder": msgspec.msgpack.Decoder(),
        }
    return setup


def msgpack_cases(label, make):
    setup = msgpack_setup(make)
    case(f"msgpack_encode {label}", "qx.msgpack_encode(obj)", {
        "msgpack": "packer.pack(obj)",
        "msgspec": "ms_encoder.encode(obj)",
    }, setup)
    case(f"msgpack_decode {label}", "qx.msgpack_decode(ours)", {
        "msgpack": "msgpack.unpackb(by_msgpack, timestamp=3)",
        "msgspec": "ms_decoder.decode(by_msgspec)",
    }, setup)


def datetimes():
    import datetime

    utc = datetime.timezone.utc
    start = datetime.datetime(2024, 1, 1, tzinfo=utc)
    return [start + datetime.timedelta(seconds=i * 3607, microseconds=i * 13) for i in range(1000)]


msgpack_cases("(a) dict of mixed scalars", lambda: record(1))
msgpack_cases("(b) list of 1,000 dicts", lambda: [record(i) for i in range(1000)])
msgpack_cases("(c) dict with 1 MiB bytes", lambda: {"name": "payload", "data": bytes(range(256)) * 4096})
msgpack_cases("(d) list of 1,000 UTC datetimes", datetimes)


# ---- cookies -------------------------------------------------------------------------
#
# A request's cookie set of 3 cookies (about 120 bytes) and of 50 (about
# 1.3 KB). Ours keeps the set as its fdmap bytes and reads or edits one key
# in place; the peers keep a plain MessagePack map and go through a dict.


def cookie_dict(count):
    d = {
        "session": "s" * 40,
        "client": {"domain": "app.example.test", "remote_addr": ["192.0.2.10", 443]},
        "theme": "dark",
    }
    for i in range(3, count):
        d[f"cookie_{i:02d}"] = "value-of-cookie"
    return d


def cookies_setup(count):
    def setup():
        import msgpack
        import msgspec

        import qxpyobjects._qxobjects as qx

        d = cookie_dict(count)
        c = qx.Cookies(d)
        key = list(d)[-1]
        return {
            "qx": qx, "msgpack": msgpack, "d": d, "c": c, "key": key,
            "blob": msgspec.msgpack.encode(d), "ours": c.wire_bytes(), "packer": msgpack.Packer(),
            "decode": msgspec.msgpack.Decoder().decode, "encode": msgspec.msgpack.Encoder().encode,
        }
    return setup


def keys_setup(count):
    def setup():
        import msgspec

        import qxpyobjects._qxobjects as qx

        d = {f"k{i:06d}": i for i in range(count)}
        return {"c": qx.Cookies(d), "blob": msgspec.msgpack.encode(d), "decode": msgspec.msgpack.Decoder().decode}
    return setup


for count in (3, 50):
    setup = cookies_setup(count)
    case(f"Cookies.get, {count} cookies / msgspec decode(blob)[key]", "c.get(key)",
         "decode(blob)[key]", setup)
    case(f"Cookies(dict), {count} cookies / msgpack Packer.pack(dict)", "qx.Cookies(d)",
         "packer.pack(d)", setup)
    case(f"Cookies.to_dict, {count} cookies / msgpack.unpackb(blob)", "c.to_dict()",
         "msgpack.unpackb(blob)", setup)
    # Last of the four: it changes the value the others read.
    case(f"Cookies.set, {count} cookies / msgspec decode, set, encode", "c.set(key, 'light')",
         {"msgspec": "d2 = decode(blob); d2[key] = 'light'; encode(d2)"}, setup)

# The distinct-key walk behind len(), keys() and iter(): its cost per key at
# 100,000 keys stays within twice its cost at 1,000.
for count in (1_000, 100_000):
    case(f"len(Cookies), {count:,} keys / len(msgspec decode(blob))", "len(c)",
         "len(decode(blob))", keys_setup(count))

# ---- MessagePack on the shapes services send ----------------------------------------
#
# Fixed seeds: every run times the same data.

CYRILLIC = "абвгдеёжзийклмнопрстуфхцчшщъыьэюя"
CJK = "".join(chr(c) for c in range(0x4E00, 0x4E00 + 400))
FIRST_NAMES = {
    "cyrillic": ["Анна", "Иван", "Мария", "Пётр", "Ольга", "Дмитрий", "Елена", "Сергей"],
    "cjk": ["王伟", "李娜", "张敏", "刘洋", "陈杰", "杨静", "佐藤", "鈴木"],
    "latin": ["Anna", "John", "Maria", "Peter", "Olga", "David", "Elena", "Sergio"],
}
LAST_NAMES = {
    "cyrillic": ["Иванова", "Петров", "Смирнова", "Кузнецов", "Попова", "Соколов"],
    "cjk": ["建国", "秀英", "志强", "美玲", "太郎", "花子"],
    "latin": ["Smith", "Müller", "García", "Rossi", "Novak", "Dubois"],
}
ASCII_WORDS = ["engineer", "data", "coffee", "travel", "music", "open", "source", "team", "lead", "cloud",
               "rust", "python", "design", "runner", "photo", "books"]
OTHER_WORDS = ["инженер", "данные", "кофе", "путешествия", "музыка", "команда", "开发", "数据", "旅行",
               "音乐", "设计", "東京", "café", "naïve", "Zürich", "São"]
CITIES = ["Москва", "Санкт-Петербург", "北京", "上海", "東京", "Berlin", "München", "Paris", "Zürich", "Lisboa"]
STREETS = ["ул. Ленина", "Невский пр.", "长安街", "南京路", "Hauptstraße", "Rue de Rivoli", "Bahnhofstrasse"]
TAGS = ["vip", "beta", "new", "churn-risk", "newsletter", "mobile", "desktop", "eu", "asia", "trial", "paid"]


def service_record(rng, i):
    """One user record as a service sends it: about 550 bytes of MessagePack,
    13 keys, a nested address with geo floats, 0 to 4 order dicts, tag and
    float lists, a name in Cyrillic, CJK or Latin and a bio mixing ASCII and
    non-ASCII words."""
    script = rng.choice(("cyrillic", "cjk", "latin"))
    created = 1_700_000_000 + rng.randrange(50_000_000)
    return {
        "id": 1_000_000 + i,
        "account_id": rng.randrange(2**40, 2**48),
        "created_at": created,
        "updated_at": created + rng.randrange(10_000_000),
        "name": f"{rng.choice(FIRST_NAMES[script])} {rng.choice(LAST_NAMES[script])}",
        "email": f"user{i}@example.com",
        "active": rng.random() < 0.8,
        "score": round(rng.uniform(0, 100), 3),
        "address": {
            "street": f"{rng.choice(STREETS)} {rng.randrange(1, 200)}",
            "city": rng.choice(CITIES),
            "zip": f"{rng.randrange(10000, 99999)}",
            "geo": {"lat": rng.uniform(-90, 90), "lon": rng.uniform(-180, 180)},
        },
        "orders": [
            {
                "order_id": rng.randrange(10**9, 2 * 10**9),
                "amount": round(rng.uniform(1, 500), 2),
                "currency": rng.choice(("EUR", "USD", "RUB", "CNY")),
                "status": rng.choice(("paid", "shipped", "delivered", "returned")),
            }
            for _ in range(rng.randrange(5))
        ],
        "tags": rng.sample(TAGS, rng.randrange(1, 5)),
        "weights": [rng.random() for _ in range(rng.randrange(3, 7))],
        "bio": " ".join(rng.choice(ASCII_WORDS if rng.random() < 0.5 else OTHER_WORDS)
                        for _ in range(rng.randrange(12, 20))),
    }


def service_records(count=10_000):
    import random

    rng = random.Random(1955)
    return [service_record(rng, i) for i in range(count)]


def records_of_size(size):
    """The first of the 10,000 records, as many as fill `size` bytes."""
    def make():
        import msgspec

        records = service_records()
        encoded = 0
        for n, r in enumerate(records):
            encoded += len(msgspec.msgpack.encode(r))
            if encoded >= size:
                return records[:n + 1]
        return records
    return make


def random_ints(low, high, count, seed):
    def make():
        import random

        rng = random.Random(seed)
        return [rng.randrange(low, high) for _ in range(count)]
    return make


def short_texts():
    import random

    rng = random.Random(7)
    return ["".join(rng.choice(CYRILLIC if i % 2 else CJK) for _ in range(rng.randrange(2, 12)))
            for i in range(15_000)]


msgpack_cases("15,000 ints near 1e9 (unix times)", random_ints(1_500_000_000, 1_900_000_000, 15_000, 1))
msgpack_cases("1,000 ints in [2^31, 2^62)", random_ints(2**31, 2**62, 1000, 2))
msgpack_cases("1,000 ints in [2^63, 2^64)", random_ints(2**63, 2**64, 1000, 3))
msgpack_cases("15,000 ints in [0, 2^30)", random_ints(0, 2**30, 15_000, 4))
msgpack_cases("1,000 ints in [2^62, 2^63)", random_ints(2**62, 2**63, 1000, 5))
msgpack_cases("1,000 ints in [-2^63, -2^31)", random_ints(-(2**63), -(2**31), 1000, 6))
msgpack_cases("15,000 short non-ASCII strings", short_texts)
msgpack_cases("records, 100 KB", records_of_size(100_000))
msgpack_cases("records, 1 MB", records_of_size(1_000_000))
msgpack_cases("records, all 10,000 (5.5 MB)", service_records)


def tiny_setup():
    import msgpack
    import msgspec

    import qxpyobjects._qxobjects as qx

    tiny = [{"id": i, "ok": True} for i in range(100_000)]
    encoded = [qx.msgpack_encode(o) for o in tiny]
    assert encoded == [msgspec.msgpack.encode(o) for o in tiny] == [msgpack.packb(o) for o in tiny]
    return {
        "tiny": tiny, "encoded": encoded,
        "qx_encode": qx.msgpack_encode, "qx_decode": qx.msgpack_decode,
        "mp_pack": msgpack.Packer(use_bin_type=True, datetime=True).pack, "mp_unpackb": msgpack.unpackb,
        "ms_encode": msgspec.msgpack.Encoder().encode, "ms_decode": msgspec.msgpack.Decoder().decode,
    }


# One call per message: what a small message pays for entering the codec.
case("msgpack_encode 100,000 tiny dicts, one call each", "for o in tiny: qx_encode(o)", {
    "msgpack": "for o in tiny: mp_pack(o)",
    "msgspec": "for o in tiny: ms_encode(o)",
}, tiny_setup, baseline="for o in tiny: pass")
case("msgpack_decode 100,000 tiny dicts, one call each", "for b in encoded: qx_decode(b)", {
    "msgpack": "for b in encoded: mp_unpackb(b, timestamp=3)",
    "msgspec": "for b in encoded: ms_decode(b)",
}, tiny_setup, baseline="for b in encoded: pass")


def num_array_setup():
    import qxpyobjects._qxobjects as qx

    typed = qx.num_array([i * 0.25 for i in range(1_000_000)], "f64")
    encoded = qx.msgpack_encode(typed)
    # ext 32: 0xc9, a 4-byte length, the type byte, then the payload.
    payload = encoded[6:]
    assert qx.msgpack_encode(payload)[5:] == payload
    return {"qx": qx, "typed": typed, "payload": payload}


# A typed value's payload should cost what the same bytes cost as a bin value.
case("msgpack_encode num_array f64 1M (8 MB) / the same bytes as bin", "qx.msgpack_encode(typed)",
     {"as bin": "qx.msgpack_encode(payload)"}, num_array_setup)


# ---- msgpack_encode by output size, a fresh process each ------------------------------
#
# A service encodes in a process whose allocator state its own encoder's
# calls made: no other encoder frees its blocks there (msgspec's freed results
# raise glibc's mmap threshold for ours too, which hides what ours alone
# does), and no benchmark settled it. Each size runs in new interpreters that
# encode with one side only (ours, or msgspec's kept Encoder): one builds the
# first records of the service shape up to that many bytes, times its first
# call, warms up with a few calls and takes the best of several runs. The
# sides' interpreters run in turns, five each, and each side keeps its best:
# past the core's cache, one interpreter of either side may run a third
# slower than the next throughout, whatever its allocator does.

SIZE_SWEEP = (64_000, 128_000, 330_000, 512_000, 930_000, 990_000, 1_000_000, 1_020_000, 1_040_000, 1_100_000,
              1_200_000, 2_000_000, 5_000_000, 8_000_000, 16_000_000)
SIZE_SWEEP_RECORDS = 30_000  # about 16.5 MB
SIZE_SWEEP_ROUNDS = 5

SIZE_CHILD = r"""
import importlib.util, json, sys, time

spec = importlib.util.spec_from_file_location("peers", sys.argv[1])
peers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(peers)
count, side = int(sys.argv[2]), sys.argv[3]

if side == "ours":
    import qxpyobjects._qxobjects as qx

    encode = qx.msgpack_encode
else:
    import msgspec

    encode = msgspec.msgpack.Encoder().encode
obj = peers.service_records(count)


def per_call(number):
    start = time.perf_counter()
    for _ in range(number):
        encode(obj)
    return (time.perf_counter() - start) / number


first = per_call(1)
for _ in range(3):
    encode(obj)
# Short runs: on a busy machine a run that another process interrupts is
# dropped by the minimum, and short ones are seldom interrupted.
number = max(1, int(0.001 / per_call(1)))
best = float("inf")
spent = 0.0
runs = 0
while runs < peers.MIN_RUNS or spent < peers.BUDGET / 4:
    took = per_call(number)
    best = min(best, took)
    spent += took * number
    runs += 1
print(json.dumps({"first": first, "best": best}))
"""


def size_sweep_counts():
    """For each size of SIZE_SWEEP, how many records fill it (as measured
    by msgspec, as records_of_size does)."""
    import msgspec

    counts = []
    encoded = 0
    sizes = iter(SIZE_SWEEP)
    size = next(sizes)
    for n, r in enumerate(service_records(SIZE_SWEEP_RECORDS), 1):
        encoded += len(msgspec.msgpack.encode(r))
        while size is not None and encoded >= size:
            counts.append(n)
            size = next(sizes, None)
    return counts


def size_sweep_row(count):
    """{side: (first call, best call)}, in seconds, each the least of the
    side's interpreters."""
    import json
    import os
    import subprocess

    results = {"ours": [], "msgspec": []}
    for _ in range(SIZE_SWEEP_ROUNDS):
        for side, runs in results.items():
            out = subprocess.run([sys.executable, "-c", SIZE_CHILD, __file__, str(count), side], check=True,
                                 capture_output=True, text=True, env=os.environ)
            runs.append(json.loads(out.stdout))
    return {side: (min(r["first"] for r in runs), min(r["best"] for r in runs))
            for side, runs in results.items()}


def size_sweep(pattern, after_cases):
    """Prints the rows whose names contain `pattern`; False if none do."""
    names = [f"msgpack_encode records, {size / 1e6:.2f} MB, fresh process" for size in SIZE_SWEEP]
    chosen = [i for i, name in enumerate(names) if pattern in name]
    if not chosen:
        return False
    counts = size_sweep_counts()
    if after_cases:
        print()
    print(f"{'fresh process (us per call; first: the first call)':66} {'ours':>10} {'msgspec':>9} {'ratio':>7}"
          f" {'1st ours':>10} {'1st msgspec':>11} {'1st ratio':>9}")
    for i in chosen:
        row = size_sweep_row(counts[i])
        (first_ours, ours), (first_peer, peer) = row["ours"], row["msgspec"]
        print(f"{names[i]:66} {ours * 1e6:10.1f} {peer * 1e6:9.1f} {ours / peer:7.2f}"
              f" {first_ours * 1e6:10.1f} {first_peer * 1e6:11.1f} {first_ours / first_peer:9.2f}")
    return True


# ---- sizes and memory: not timings ---------------------------------------------------
#
# Each row prints ours beside each peer, with the difference ours - peer.

REPORTS = []


def report(name, unit, measure):
    """Registers a row: measure() returns (ours, {peer name: value})."""
    REPORTS.append((name, unit, measure))


def dict_display(items):
    """A dict built by a dict display {k0: v0, k1: v1, ...} of `items`, as
    Python code would write it."""
    names = {}
    parts = []
    for i, (k, v) in enumerate(items):
        names[f"k{i}"] = k
        names[f"v{i}"] = v
        parts.append(f"k{i}: v{i}")
    return eval("{" + ", ".join(parts) + "}", names)


def decoded_dict_size(size):
    def measure():
        import msgpack
        import msgspec

        import qxpyobjects._qxobjects as qx

        obj = {f"key_{i}": i for i in range(size)}
        data = msgspec.msgpack.encode(obj)
        literal = dict_display(obj.items())
        return sys.getsizeof(qx.msgpack_decode(data)), {
            "literal": sys.getsizeof(literal),
            "msgpack": sys.getsizeof(msgpack.unpackb(data)),
            "msgspec": sys.getsizeof(msgspec.msgpack.decode(data)),
        }
    return measure


for keys in (1, 5, 6, 13, 22, 100, 1000):
    report(f"sys.getsizeof of a decoded dict of {keys} str keys", "B", decoded_dict_size(keys))


RSS_CHILD = r"""
import gc, sys

def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024

name, path = sys.argv[1], sys.argv[2]
if name == "ours":
    import qxpyobjects._qxobjects as qx
    decode = qx.msgpack_decode
elif name == "msgpack":
    import msgpack
    decode = lambda b: msgpack.unpackb(b, timestamp=3)
else:
    import msgspec
    decode = msgspec.msgpack.decode
with open(path, "rb") as f:
    data = f.read()
decode(data[:1] if data[:1] < b"\x80" else b"\x90")
gc.collect()
before = rss()
obj = decode(data)
del obj
gc.collect()
print(rss() - before)
"""


def rss_after_free():
    import os
    import subprocess
    import tempfile

    import msgspec

    # About 100 MB: the 10,000 records 19 times over.
    document = msgspec.msgpack.encode(service_records() * 19)
    with tempfile.NamedTemporaryFile(suffix=".msgpack", delete=False) as f:
        f.write(document)
        path = f.name
    try:
        def kept(name):
            out = subprocess.run([sys.executable, "-c", RSS_CHILD, name, path], check=True, capture_output=True,
                                 text=True, env=os.environ)
            return int(out.stdout) / 2**20
        return kept("ours"), {"msgpack": kept("msgpack"), "msgspec": kept("msgspec")}
    finally:
        os.unlink(path)


report("RSS kept after decoding and freeing a 100 MB document", "MiB", rss_after_free)


# ---- URLs: Url against yarl.URL and urllib.parse.urlsplit -----------------------------
#
# 4,096 distinct URLs from a fixed seed, timed as one loop over the list (the
# empty loop taken off in the net ratio): no peer's cache of recent URLs helps.


def sample_urls(count=4096, seed=2111):
    import random

    rng = random.Random(seed)
    words = ["api", "users", "accounts", "v2", "search", "orders", "reports", "profile"]
    names = ["svc.example.net", "node-7.cluster", "db-primary", "cache.local"]
    urls = {}  # insertion-ordered, without repeats
    while len(urls) < count:
        kind = rng.randrange(3)
        host = (rng.choice(names) if kind == 0
                else f"{rng.randrange(1, 256)}.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(1, 255)}"
                if kind == 1 else f"[fe80::{rng.randrange(1, 0xffff):x}]")
        url = f"qx://{host}"
        if rng.randrange(2):
            url += f":{rng.randrange(1000, 61000)}"
        url += "".join("/" + rng.choice(words) for _ in range(rng.randrange(1, 5)))
        params = []
        for _ in range(rng.randrange(4)):
            params.append(rng.choice([f"user_id={rng.randrange(100000)}", f"score={rng.randrange(1000)}.5", "flag=True",
                                      f"query={rng.choice(words)}"]))
        if params:
            url += "?" + "&".join(params)
        if rng.randrange(4) == 0:
            url += "#top"
        urls[url] = None
    return list(urls)


def url_setup():
    from urllib.parse import urlsplit

    from yarl import URL

    from qxpyobjects._qxobjects import Url

    return {"Url": Url, "URL": URL, "urlsplit": urlsplit, "urls": sample_urls()}


case("Url(s), 4,096 URLs (~57 B) / yarl.URL(s), urlsplit(s)", "for s in urls: Url(s)",
     {"yarl": "for s in urls: URL(s)", "urlsplit": "for s in urls: urlsplit(s)"}, url_setup,
     baseline="for s in urls: pass")
case("str(Url(s)), 4,096 URLs / str(yarl.URL(s))", "for s in urls: str(Url(s))",
     {"yarl": "for s in urls: str(URL(s))"}, url_setup, baseline="for s in urls: pass")


# Stripping keys from a long query, as a server drops the parameters it does
# not take: each call deletes the first key and appends it again, so the list
# keeps its size. The ratio against 2,000 keys is the cost of one deletion at
# 24,000 keys over its cost at 2,000 (1.0: constant per key; a list that
# moved or re-indexed every later key on each deletion would show about 12).
def url_strip_setup():
    from itertools import cycle

    from qxpyobjects._qxobjects import Url

    env = {}
    for label, count in (("2k", 2000), ("24k", 24000)):
        keys = [f"key{i}" for i in range(count)]
        env["p" + label] = Url("qx://h/?" + "&".join(f"{k}={i}" for i, k in enumerate(keys))).params
        env["c" + label] = cycle(keys)
    env.update(d=dict.fromkeys(keys), cd=cycle(keys), cb=cycle(keys))
    return env


case("del p[k]; p[k] = None, Url.params of 24,000 / of 2,000, dict", "k = next(c24k); del p24k[k]; p24k[k] = None",
     {"2,000": "k = next(c2k); del p2k[k]; p2k[k] = None", "dict": "k = next(cd); del d[k]; d[k] = None"},
     url_strip_setup, baseline="k = next(cb)")


# Writing parts of a URL: two parameters (a str, which is checked for the
# separators that would end it, and an int, which needs no check), the path
# and the fragment. Against the same four stores into a dict, and against
# yarl, whose URLs are immutable: each write there makes a new URL.
def url_write_setup():
    from yarl import URL

    from qxpyobjects._qxobjects import Url

    url = Url("qx://svc.example.com/a?x=1")
    env = {"u": url, "p": url.params, "d": {"x": 1}, "y": URL("qx://svc.example.com/a?x=1")}
    exec(URL_WRITES, env)
    assert str(url) == "qx://svc.example.com/a/b?x=1&q=text&n=5#f"
    assert str(eval(YARL_WRITES, env)) == "qx://svc.example.com/a/b?x=1&q=text&n=5#f"
    return env


URL_WRITES = "p['q'] = 'text'; p['n'] = 5; u.path = '/a/b'; u.fragment = 'f'"
YARL_WRITES = "y.with_path('/a/b', keep_query=True).extend_query(q='text', n=5).with_fragment('f')"
case("Url writes: params str, int, path, fragment / dict, yarl", URL_WRITES,
     {"dict": "d['q'] = 'text'; d['n'] = 5; d['path'] = '/a/b'; d['fragment'] = 'f'", "yarl": YARL_WRITES},
     url_write_setup)


# The same writes of 100,000-character values: the parameter value and the
# path are scanned for their separators, the fragment is only copied. Against
# the fragment write alone, the scan's cost per byte shows.
def url_long_write_setup():
    from qxpyobjects._qxobjects import Url

    url = Url("qx://svc.example.com/a?x=1")
    text = "a" * 100000
    return {"u": url, "p": url.params, "text": text, "path": "/" + text}


case("Url writes of 100,000 characters: param, path / fragment", "p['q'] = text; u.path = path",
     {"fragment x2": "u.fragment = text; u.fragment = path"}, url_long_write_setup)


# Parsing URLs of 100,000 characters in a parameter key, a value and an
# all-digit value: each is scanned for the bytes that end it, and a value is
# read as a literal too (digits tried as a number). Against as many URLs
# whose fragment of that length is only copied, the scans' and the
# reading's cost per byte shows.
def url_long_parse_setup():
    from qxpyobjects._qxobjects import Url

    text = "a" * 100000
    return {"Url": Url, "key": f"qx://h/p?{text}=1", "value": f"qx://h/p?q={text}",
            "digits": "qx://h/p?q=" + "7" * 100000, "fragment": f"qx://h/p#{text}"}


case("Url(s) of 100,000 characters: param key, value, digits / fragment", "Url(key); Url(value); Url(digits)",
     {"fragment x3": "Url(fragment); Url(fragment); Url(fragment)"}, url_long_parse_setup)


# ---- containers and zstd -------------------------------------------------------------
#
# Against a zstandard compressor and decompressor each made once and reused
# (the way a caller holds them), on text bodies; our calls also build and read
# the container around the zstd frame.


def text_body(size):
    lines = b"".join(b"line %d: GET /api/v1/items?id=%d status=200 bytes=%d\n" % (i, i * 7919 % 10007, i * 31 % 4096)
                     for i in range(size // 40 + 1))
    return lines[:size]


def container_setup(size, level_code):
    def setup():
        import msgpack
        import zstandard

        import qxpyobjects._qxobjects as qx

        body = text_body(size)
        info = (1, 0, 0, level_code)
        cctx = zstandard.ZstdCompressor(level=(1, 6, 9, 19)[level_code])
        dctx = zstandard.ZstdDecompressor()
        wire = qx.ITPContainer("txt", body, 0, info).serialize()
        header, offset = qx.unpack_temp_data_header(wire)
        frame = cctx.compress(body)
        assert wire[offset:] == frame
        stp_wire = qx.STPContainer(body, 0, info).serialize()
        stp_frame = cctx.compress(msgpack.packb(body))
        assert stp_wire[4:] == stp_frame
        return {
            "qx": qx, "msgpack": msgpack, "body": body, "info": info, "cctx": cctx, "dctx": dctx,
            "packer": msgpack.Packer(), "wire": wire, "frame": frame, "stp_wire": stp_wire, "stp_frame": stp_frame,
        }
    return setup


for size, label in ((4096, "4 KiB"), (1 << 20, "1 MiB")):
    for level_code in range(4):
        setup = container_setup(size, level_code)
        case(f"ITPContainer.serialize {label} L{level_code} / ZstdCompressor.compress",
             "qx.ITPContainer('txt', body, 0, info).serialize()", "cctx.compress(body)", setup)
        case(f"ITPContainer.deserialize {label} L{level_code} / ZstdDecompressor.decompress",
             "qx.ITPContainer.deserialize(wire)", "dctx.decompress(frame)", setup)
    setup = container_setup(size, 0)
    case(f"STPContainer(bytes).serialize {label} L0 / compress(Packer.pack)",
         "qx.STPContainer(body, 0, info).serialize()", "cctx.compress(packer.pack(body))", setup)
    case(f"STPContainer.deserialize(w).payload {label} L0 / unpackb(decompress)",
         "qx.STPContainer.deserialize(stp_wire).payload",
         "msgpack.unpackb(dctx.decompress(stp_frame))", setup)


# A body read whole, 4 to 48 MiB, from a frame that declares its size and
# from one that does not (as streaming compressors write them), against
# zstandard's one-call decompress and its decompressobj. Text, and "mixed":
# the same text with a quarter of it random bytes, 16 KiB in every 64 KiB.


def mixed_body(size):
    import random

    draw = random.Random(7)
    out = bytearray(text_body(size))
    for at in range(0, size, 1 << 16):
        n = min(1 << 14, size - at)
        out[at : at + n] = draw.randbytes(n)
    return bytes(out)


def whole_body_setup(size):
    def setup():
        import zstandard

        import qxpyobjects._qxobjects as qx

        env = {"qx": qx, "dctx": zstandard.ZstdDecompressor()}
        unsized = zstandard.ZstdCompressor(level=1, write_content_size=False)
        for kind, make in (("text", text_body), ("mixed", mixed_body)):
            body = make(size)
            wire = qx.ITPContainer("txt", body, 0, (1, 0, 0, 0)).serialize()
            header, offset = qx.unpack_temp_data_header(wire)
            frame = unsized.compress(body)
            env[f"{kind}_sized"], env[f"{kind}_sized_frame"] = wire, wire[offset:]
            env[f"{kind}_unsized"], env[f"{kind}_unsized_frame"] = wire[:offset] + frame, frame
            assert qx.TempDataObject(wire[:offset] + frame).payload == body
        return env
    return setup


for size, label in ((4 << 20, "4 MiB"), (16 << 20, "16 MiB"), (48 << 20, "48 MiB")):
    setup = whole_body_setup(size)
    for kind in ("text", "mixed"):
        case(f"TempDataObject(w).payload {label} {kind}, sized / ZstdDecompressor.decompress",
             f"qx.TempDataObject({kind}_sized).payload", f"dctx.decompress({kind}_sized_frame)", setup)
        case(f"TempDataObject(w).payload {label} {kind}, unsized / decompressobj().decompress",
             f"qx.TempDataObject({kind}_unsized).payload", f"dctx.decompressobj().decompress({kind}_unsized_frame)",
             setup)


# Bodies read whole from frames that declare no size, as streaming
# compressors write them: one frame, a stream flushed every 1 or 64 KiB (a
# block at each flush), and one frame per record of about 1 KiB, at levels 1,
# 3 and 19, 64 KiB to 64 MiB. Text; mixed binary (stretches of 64 B to 4 KiB
# of random bytes, words, doubles, small ints and zeros, which zstd cuts
# into many small blocks); a tar archive of such files; long runs of one
# byte. Each against the same blocks in frames that declare their sizes
# ("sized"), zstandard's decompress given the size as max_output_size, and
# its decompressobj.


def mixed_binary_body(size):
    import random
    import struct

    draw = random.Random(13)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta"]
    out = bytearray()
    while len(out) < size:
        kind, n = draw.randrange(5), draw.randrange(64, 4096)
        if kind == 0:
            out += draw.randbytes(n)
        elif kind == 1:
            out += b" ".join(words[draw.randrange(8)] for _ in range(n // 6))
        elif kind == 2:
            out += struct.pack(f"<{n // 8}d", *(draw.random() for _ in range(n // 8)))
        elif kind == 3:
            out += struct.pack(f"<{n // 4}I", *(draw.randrange(1000) for _ in range(n // 4)))
        else:
            out += bytes(n)
    return bytes(out[:size])


def tar_body(size):
    import io
    import random
    import tarfile

    draw = random.Random(5)
    makers = (text_body, draw.randbytes, bytes, mixed_binary_body)
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        n = 0
        while out.tell() < size:
            data = makers[n % 4](draw.randrange(1, 200_000))
            info = tarfile.TarInfo(f"dir{n % 7}/file{n}")
            info.size, info.mtime = len(data), 1_700_000_000 + n
            tar.addfile(info, io.BytesIO(data))
            n += 1
    return out.getvalue()[:size]


def runs_body(size):
    import random

    draw = random.Random(3)
    out = bytearray()
    while len(out) < size:
        out += bytes([draw.randrange(256)]) * draw.randrange(1, 1 << 16)
    return bytes(out[:size])


WHOLE_BODIES = {"text": text_body, "mixed binary": mixed_binary_body, "tar": tar_body, "runs": runs_body}
WHOLE_SHAPES = ("one frame", "flushed 1 KiB", "flushed 64 KiB", "per record")
RECORD = 1200


def with_content_size(frame, size):
    """The same frame (one that declares no size and keeps a window
    descriptor) declaring `size` in an 8-byte field."""
    descriptor = frame[4]
    assert descriptor & 0xE0 == 0, "sized or single segment"
    after = 6 + (0, 1, 2, 4)[descriptor & 3]
    return frame[:4] + bytes([descriptor | 0xC0]) + frame[5:after] + size.to_bytes(8, "little") + frame[after:]


def unsized_frames(body, level, shape):
    """(frames declaring no size, the same blocks in frames declaring theirs)."""
    import zstandard

    # Level 19 in three threads, so that 64 MiB takes seconds, not minutes.
    threads = 3 if level == 19 and len(body) > 1 << 20 else 0
    if shape == "per record":
        cctx = zstandard.ZstdCompressor(level=level)

        def streamed(piece):
            obj = cctx.compressobj()
            return obj.compress(piece) + obj.flush()
        pieces = [body[at : at + RECORD] for at in range(0, len(body), RECORD)]
        frames = [streamed(piece) for piece in pieces]
        return b"".join(frames), b"".join(with_content_size(f, len(p)) for f, p in zip(frames, pieces))
    obj = zstandard.ZstdCompressor(level=level, threads=threads).compressobj()
    every = {"one frame": len(body) or 1, "flushed 1 KiB": 1 << 10, "flushed 64 KiB": 1 << 16}[shape]
    parts = []
    for at in range(0, len(body), every):
        parts.append(obj.compress(body[at : at + every]))
        if shape != "one frame":
            parts.append(obj.flush(zstandard.COMPRESSOBJ_FLUSH_BLOCK))
    frame = b"".join(parts) + obj.flush()
    return frame, with_content_size(frame, len(body))


def itp_wire(frame):
    return b"\x00\x01\x00\x2c\x00\x80" + frame  # an ITP "bin" body, zstd level code 0


def unsized_setup(size, body_name, level, shape):
    def setup():
        import zstandard

        import qxpyobjects._qxobjects as qx

        body = WHOLE_BODIES[body_name](size)
        unsized, sized = unsized_frames(body, level, shape)
        env = {"qx": qx, "dctx": zstandard.ZstdDecompressor(), "n": len(body), "frame": unsized,
               "unsized": itp_wire(unsized), "sized": itp_wire(sized)}
        assert qx.TempDataObject(env["unsized"]).payload == body == qx.TempDataObject(env["sized"]).payload
        assert env["dctx"].decompressobj(read_across_frames=True).decompress(unsized) == body
        return env
    return setup


# zstandard's decompress reads one frame only.
for size, label in ((64 << 10, "64 KiB"), (1 << 20, "1 MiB"), (16 << 20, "16 MiB"), (64 << 20, "64 MiB")):
    for body_name in WHOLE_BODIES:
        for level in (1, 3, 19):
            for shape in WHOLE_SHAPES:
                one_call = {} if shape == "per record" else {"max_out": "dctx.decompress(frame, max_output_size=n)"}
                case(f"payload {label} {body_name} L{level} {shape}, unsized / same sized, zstd",
                     "qx.TempDataObject(unsized).payload",
                     {"sized": "qx.TempDataObject(sized).payload", **one_call,
                      "dobj": "dctx.decompressobj(read_across_frames=True).decompress(frame)"},
                     unsized_setup(size, body_name, level, shape))


VMPEAK_CHILD = r"""
import sys

def vm(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith(field + ":"))

reader, path, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
if reader == "dobj" or reader == "max_out":
    import zstandard
    dctx = zstandard.ZstdDecompressor()
    if reader == "dobj":
        read = lambda frame: dctx.decompressobj(read_across_frames=True).decompress(frame)
    else:
        read = lambda frame: dctx.decompress(frame, max_output_size=n)
else:
    import qxpyobjects._qxobjects as qx
    read = lambda wire: qx.TempDataObject(wire).payload
with open(path, "rb") as f:
    data = f.read()
before = max(vm("VmPeak"), vm("VmSize"))
out = read(data)
assert len(out) == n
print(vm("VmPeak") - before)
"""


def vmpeak_growth(body_name, level, shape, size=64 << 20):
    """The growth of the address space's peak over one read of a `size`
    body, in a fresh process that holds only the frame: ours from frames
    declaring no size and from the same blocks declaring their sizes, and the
    peers."""
    def measure():
        import os
        import subprocess
        import tempfile

        body = WHOLE_BODIES[body_name](size)
        unsized, sized = unsized_frames(body, level, shape)
        paths = {}
        try:
            # Each child reads what it decodes as it stands, so that nothing
            # before the read raises the peak.
            for name, data in (("frame", unsized), ("unsized", itp_wire(unsized)), ("sized", itp_wire(sized))):
                with tempfile.NamedTemporaryFile(suffix=".zst", delete=False) as f:
                    f.write(data)
                    paths[name] = f.name

            def peak(reader, path):
                out = subprocess.run([sys.executable, "-c", VMPEAK_CHILD, reader, path, str(len(body))], check=True,
                                     capture_output=True, text=True, env=os.environ)
                return int(out.stdout) / 2**20
            peers = {"sized": peak("ours", paths["sized"])}
            if shape != "per record":
                peers["max_out"] = peak("max_out", paths["frame"])
            peers["dobj"] = peak("dobj", paths["frame"])
            return peak("ours", paths["unsized"]), peers
        finally:
            for path in paths.values():
                os.unlink(path)
    return measure


for body_name in WHOLE_BODIES:
    for shape in WHOLE_SHAPES:
        report(f"VmPeak growth, payload 64 MiB {body_name} L3 {shape}, unsized", "MiB",
               vmpeak_growth(body_name, 3, shape))


def probe_setup():
    import zstandard

    import qxpyobjects._qxobjects as qx

    frame = zstandard.ZstdCompressor(level=1).compress(b"x" * 100)
    return {"qx": qx, "zstandard": zstandard, "header": b"\x00\x02\x00\x80" + frame, "frame": frame}


case("unpack_temp_data_header(STP) / zstandard.get_frame_parameters", "qx.unpack_temp_data_header(header)",
     "zstandard.get_frame_parameters(frame)", probe_setup)


def raw_body_setup():
    import qxpyobjects._qxobjects as qx

    return {"qx": qx, "b": text_body(1 << 20)}


# Raw bytes are kept as given and handed back as the same object: no copy,
# against the one copy a caller holding the bytes would otherwise make.
case("TempDataObject(b).serialize() 1 MiB raw / bytes(memoryview(b))", "qx.TempDataObject(b).serialize()",
     "bytes(memoryview(b))", raw_body_setup)


# ---- payload streams -------------------------------------------------------------------


def run(coroutine):
    """The result of a coroutine that awaits only the module's awaitables,
    which never suspend: driven without an event loop."""
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("suspended")


def payload_setup():
    import zstandard

    import qxpyobjects._qxobjects_testing as t

    import random

    # Lines drawn at random from a small set: compresses about 15 to 1.
    lines = [f"line {i * 7919 % 100000}: the quick brown fox\n".encode() for i in range(512)]
    draw = random.Random(1)
    text = b"".join(lines[draw.randrange(512)] for _ in range(16 * 1024 * 1024 // 30))[: 16 * 1024 * 1024]
    # Bodies as received: raw container bytes, in the test-only module's own
    # TempDataObject (its hooks recognise their own type).
    stored = t.TempDataObject(t.TempDataObject.ITP("txt", text, compression_info=(0, 0, 0, 0)).serialize())
    wire = t.TempDataObject.ITP("txt", text, compression_info=(1, 0, 0, 0)).serialize()
    compressed = t.TempDataObject(wire)
    offset = 6  # the ITP header of a known kind
    frame = wire[offset:]

    async def drain(chunks):
        n = 0
        async for chunk in chunks:
            n += len(chunk)
        return n

    async def sliced(body, size):
        view = memoryview(body)
        for i in range(0, len(body), size):
            yield bytes(view[i : i + size])

    dctx = zstandard.ZstdDecompressor()

    def decompressobj_loop():
        d = dctx.decompressobj()
        n = 0
        for i in range(0, len(frame), 65536):
            n += len(d.decompress(frame[i : i + 65536]))
        return n

    def producer_inner():
        source = t.payload_source()
        chunks = source.iter().payload(65536)
        for i in range(0, len(wire), 65536):
            source.push(wire[i : i + 65536])
        source.finish()
        return run(drain(chunks))

    body = stored.serialize()
    assert run(drain(t.payload_iter(stored).raw(1024))) == len(body)
    assert decompressobj_loop() == producer_inner() == run(drain(t.payload_iter(compressed).payload(65536)))
    return {
        "run": run,
        "drain": drain,
        "sliced": sliced,
        "it": t.payload_iter(stored),
        "zit": t.payload_iter(compressed),
        "body": body,
        "decompressobj_loop": decompressobj_loop,
        "producer_inner": producer_inner,
    }


# Draining an Eager 16 MiB body in pieces (one copy into each bytes object)
# against an async generator slicing the same bytes.
for size in (65536, 1024):
    case(f"raw({size}) over an eager 16 MiB body / async gen of slices", f"run(drain(it.raw({size})))",
         f"run(drain(sliced(body, {size})))", payload_setup)
# The inner stream of a compressed 16 MiB ITP body, from an Eager body and
# from a source fed 64 KiB chunks by the test producer, against python-
# zstandard's decompressobj (of a kept decompressor) fed the frame in 64 KiB
# pieces.
case("payload(65536) over a compressed 16 MiB ITP body / zstd decompressobj", "run(drain(zit.payload(65536)))",
     "decompressobj_loop()", payload_setup)
case("payload(65536) of a source fed 64 KiB, same body / zstd decompressobj", "producer_inner()", "decompressobj_loop()",
     payload_setup)

# ---- payload chunks ------------------------------------------------------------------
#
# A 16 MiB body read in chunks through a request's PayloadIter, from the
# request's creation to the last chunk, against python-zstandard's
# stream_reader (of a kept decompressor) read in pieces of the same size. The
# frames are python-zstandard's at zstd levels 1, 3 and 19 (they declare
# their size), behind a container header that says compressed. Text and
# mixed bodies as above.


def payload_chunks_setup():
    import io

    import zstandard

    import qxpyobjects._qxobjects as qx

    url = qx.Url("qx://files.example.qx/upload")
    empty = qx.ITPContainer("txt", b"", 0, (1, 0, 0, 0)).serialize()
    prefix = empty[: qx.unpack_temp_data_header(empty)[1]]  # the header alone
    dctx = zstandard.ZstdDecompressor()

    async def drain(chunks, size):
        n = 0
        async for chunk in chunks:
            assert len(chunk) == size or n + len(chunk) == 16 << 20
            n += len(chunk)
        return n

    def ours(wire, size):
        request = qx.QXRequest("post", url, payload=qx.TempDataObject(wire))
        return run(drain(request.iter.payload(chunk_size=size), size))

    def peer(frame, size):
        reader = dctx.stream_reader(io.BytesIO(frame))
        n = 0
        while chunk := reader.read(size):
            n += len(chunk)
        return n

    env = {"ours": ours, "peer": peer}
    for kind, make in (("text", text_body), ("mixed", mixed_body)):
        body = make(16 << 20)
        for level in (1, 3, 19):
            frame = zstandard.ZstdCompressor(level=level).compress(body)
            wire = prefix + frame
            assert qx.TempDataObject(wire).payload == body
            assert ours(wire, 1 << 16) == peer(frame, 1 << 16) == len(body)
            env[f"{kind}{level}"], env[f"{kind}{level}_frame"] = wire, frame
    return env


for kind in ("text", "mixed"):
    for level in (1, 3, 19):
        for size, label in ((1 << 16, "64 KiB"), (1 << 18, "256 KiB"), (1 << 20, "1 MiB")):
            case(f"payload chunks {label}, 16 MiB {kind} zstd {level} / stream_reader().read",
                 f"ours({kind}{level}, {size})", f"peer({kind}{level}_frame, {size})", payload_chunks_setup)

# ---- requests and responses ------------------------------------------------------------
#
# A small request (a ~150-byte frame: coded method, URL with a query, two
# cookies, a small STP body) against msgspec on a dict envelope with the same
# fields (~180 B); our side parses the URL as well. The same with a 1 KiB
# body. A status-only response against one MessagePack integer. A 1 MiB body
# of zstd-compressed random bytes that is never decoded, against one copy of
# the frame: reading keeps a slice of the frame, writing copies the body once.


def request_setup(body_size):
    def setup():
        import msgspec

        import qxpyobjects._qxobjects as qx

        url = "qx://shop.example.qx/api/v2/orders?limit=20&offset=40"
        cookies = {"session": "3f2a9c0d5e7b", "lang": "ru"}
        body = {"id": 1234567, "qty": 2, "note": "leave at the door"}
        if body_size:
            body["blob"] = bytes(range(256)) * (body_size // 256)
        req = qx.QXRequest("POST", qx.Url(url), payload=body, cookies=cookies)
        envelope = {"method": "post", "transport": "qx:quik:real", "route": "api", "url": url,
                    "cookies": cookies, "payload": body}
        return {"QXRequest": qx.QXRequest, "req": req, "frame": req.serialize(), "envelope": envelope,
                "blob": msgspec.msgpack.encode(envelope), "encode": msgspec.msgpack.Encoder().encode,
                "decode": msgspec.msgpack.Decoder().decode}
    return setup


for body_size, label in ((0, "small (~150 B)"), (1024, "1 KiB body")):
    setup = request_setup(body_size)
    case(f"QXRequest.deserialize, {label} / msgspec decode(envelope)", "QXRequest.deserialize(frame)",
         "decode(blob)", setup)
    case(f"QXRequest.serialize(), {label} / msgspec encode(envelope)", "req.serialize()", "encode(envelope)",
         setup)


def status_setup():
    import msgspec

    import qxpyobjects._qxobjects as qx

    return {"R": qx._QXResponse, "r": qx._QXResponse(200), "encode": msgspec.msgpack.Encoder().encode,
            "decode": msgspec.msgpack.Decoder().decode}


case("_QXResponse.deserialize(b'\\x15') / msgspec decode(b'\\x05')", "R.deserialize(b'\\x15')",
     "decode(b'\\x05')", status_setup)
case("_QXResponse(200).serialize() / msgspec encode(200)", "r.serialize()", "encode(200)", status_setup)


def large_frame_setup():
    import os

    import zstandard

    import qxpyobjects._qxobjects as qx

    body = b"\x00\x01\x02\x00\x81" + zstandard.ZstdCompressor(level=1).compress(os.urandom(1 << 20))
    url = qx.Url("qx://files.example.qx/upload?part=1")
    req = qx.QXRequest("put", url, payload=qx.TempDataObject(body), cookies={"session": "3f2a9c0d5e7b"})
    frame = req.serialize()
    small = qx.QXRequest("put", url, cookies={"session": "3f2a9c0d5e7b"}).serialize()
    resp = qx._QXResponse(200, payload=qx.TempDataObject(body)).serialize()
    return {"Q": qx.QXRequest, "R": qx._QXResponse, "frame": frame, "small": small, "resp": resp,
            "req": qx.QXRequest.deserialize(frame), "r": qx._QXResponse.deserialize(resp)}


case("QXRequest.deserialize, 1 MiB zstd body / frame[1:]", "Q.deserialize(frame)", "frame[1:]",
     large_frame_setup)
case("QXRequest.serialize(), 1 MiB zstd body / frame[1:]", "req.serialize()", "frame[1:]", large_frame_setup)
case("_QXResponse.deserialize, 1 MiB zstd body / frame[1:]", "R.deserialize(resp)", "resp[1:]",
     large_frame_setup)
case("_QXResponse.serialize(), 1 MiB zstd body / frame[1:]", "r.serialize()", "resp[1:]", large_frame_setup)
case("QXRequest.try_deserialize_header, 1 MiB frame / small frame", "Q.try_deserialize_header(frame)",
     "Q.try_deserialize_header(small)", large_frame_setup)


def settle_allocator():
    """glibc maps each large block afresh (and trims its heap at each free)
    until the first large block is freed; from then on it keeps such blocks
    in its heap, as a long-running process does. Freeing one 16 MiB block
    puts this process in that state before the first case, so that a case
    times the same whether it runs alone or after the others."""
    bytearray(16 << 20)


def main(argv):
    pattern = argv[1] if len(argv) > 1 else ""
    settle_allocator()
    cases = [c for c in CASES if pattern in c[0]]
    if cases:
        loop = per_call_ns("pass", {}, 1_000_000)
        print(f"{'case':66} {'ours ns':>10} {'peer':>9} {'peer ns':>10} {'ratio':>7} {'net ratio':>9}")
    made = None, None  # the last setup and its namespace
    for name, ours, peers, setup, baseline in cases:
        if made[0] is not setup:
            made = setup, setup()
        env = made[1]
        if baseline == "pass":
            ours_ns, *peers_ns = interleaved_ns([ours, *peers.values()], env)
            empty = loop
        else:
            empty, ours_ns, *peers_ns = interleaved_ns([baseline, ours, *peers.values()], env)
        first = True
        for label, peer_ns in zip(peers, peers_ns):
            # "net": with the empty timing loop taken off both sides.
            net = (ours_ns - empty) / max(peer_ns - empty, 1e-9)
            shown = (name, f"{ours_ns:10.1f}") if first else ("", "")
            print(f"{shown[0]:66} {shown[1]:>10} {label:>9} {peer_ns:10.1f} {ours_ns / peer_ns:7.2f} {net:9.2f}")
            first = False
    swept = size_sweep(pattern, bool(cases))
    rows = [(name, unit, measure) for name, unit, measure in REPORTS if pattern in name]
    if rows:
        if cases or swept:
            print()
        print(f"{'size or memory':66} {'ours':>10} {'peer':>9} {'peer':>10} {'ours-peer':>17}")
        for name, unit, measure in rows:
            ours, peers = measure()
            first = True
            for label, value in peers.items():
                shown = (name, f"{ours:10.1f}") if first else ("", "")
                print(f"{shown[0]:66} {shown[1]:>10} {label:>9} {value:10.1f} {ours - value:+13.1f} {unit:>3}")
                first = False


if __name__ == "__main__":
    main(sys.argv)
