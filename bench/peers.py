"""The module beside the Python libraries a user would otherwise pick.

Each case times one call of ours and one of a peer doing comparable work on
the same data, best of several runs, and prints nanoseconds per call and the
ratio ours / peer (below 1.0: we are faster). Run through scripts/bench, or:

    PYTHONPATH=build/release/python python3.14 bench/peers.py [filter]
"""

import sys
import timeit

RUNS = 7


def per_call_ns(stmt, env, number):
    timer = timeit.Timer(stmt, globals=env)
    return min(timer.repeat(repeat=RUNS, number=number)) / number * 1e9


def calibrate(stmt, env):
    number = 1
    while True:
        total = timeit.Timer(stmt, globals=env).timeit(number)
        if total >= 0.05:
            return max(number, int(number * 0.2 / total))
        number *= 4


CASES = []


def case(name, ours, peer, setup):
    """Registers a case: two statements timed in the namespace setup() returns."""
    CASES.append((name, ours, peer, setup))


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


def m1_setup():
    import os
    import sys

    import qxpyobjects._qxobjects as qx

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import m1_reference as ref

    key = bytes(range(32))
    env = {"qx": qx, "ref": ref, "key": key}
    for name, size in (("p64", 64), ("p1m", 1 << 20)):
        plain = os.urandom(size)
        env[name] = plain
        env[name + "_blob"] = qx.m1_fast_encrypt(plain, key)
    return env


# The peer: the same cipher composed in Python (cryptography's AESGCM and
# ChaCha20Poly1305, pycryptodomex's cSHAKE256 for KMAC256).
case("m1 seal 64 B / Python composition", "qx.m1_fast_encrypt(p64, key)", "ref.m1_encrypt(p64, key)", m1_setup)
case("m1 open 64 B / Python composition", "qx.m1_fast_decrypt(p64_blob, key)", "ref.m1_decrypt(p64_blob, key)",
     m1_setup)
case("m1 seal 1 MiB / Python composition", "qx.m1_fast_encrypt(p1m, key)", "ref.m1_encrypt(p1m, key)", m1_setup)
case("m1 open 1 MiB / Python composition", "qx.m1_fast_decrypt(p1m_blob, key)", "ref.m1_decrypt(p1m_blob, key)",
     m1_setup)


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
    case(f"base62 encode {size} B / gmpy2 mpz(int.from_bytes).digits(62)", "qx.user_friendly_encode(data)",
         "gmpy2.mpz(int.from_bytes(data, 'big')).digits(62)", base62_setup(size))
    case(f"base62 decode {size} B / int(gmpy2.mpz(s, 62)).to_bytes()", "qx.user_friendly_decode(text)",
         "int(gmpy2.mpz(g62, 62)).to_bytes(size, 'big')", base62_setup(size))


def main(argv):
    pattern = argv[1] if len(argv) > 1 else ""
    loop = per_call_ns("pass", {}, 1_000_000)
    print(f"{'case':66} {'ours ns':>9} {'peer ns':>9} {'ratio':>7} {'net ratio':>9}")
    for name, ours, peer, setup in CASES:
        if pattern not in name:
            continue
        env = setup()
        number = calibrate(ours, env)
        ours_ns = per_call_ns(ours, env, number)
        peer_ns = per_call_ns(peer, env, number)
        # "net": with the empty timing loop taken off both sides.
        net = (ours_ns - loop) / max(peer_ns - loop, 1e-9)
        print(f"{name:66} {ours_ns:9.1f} {peer_ns:9.1f} {ours_ns / peer_ns:7.2f} {net:9.2f}")


if __name__ == "__main__":
    main(sys.argv)
