"""The module beside the Python libraries a user would otherwise pick.

Each case times one call of ours and of each peer doing comparable work on
the same data, best of several runs, and prints nanoseconds per call and the
ratio ours / peer (below 1.0: we are faster). Run through scripts/bench, or:

    PYTHONPATH=build/release/python python3.14 bench/peers.py [filter]
"""

import sys
import timeit

RUNS = 15


def per_call_ns(stmt, env, number):
    timer = timeit.Timer(stmt, globals=env)
    return min(timer.repeat(repeat=RUNS, number=number)) / number * 1e9


def interleaved_ns(stmts, env, number):
    """Best time per call of each statement, the runs taken in turns so that
    a change in the machine's load touches every statement alike."""
    timers = [timeit.Timer(stmt, globals=env) for stmt in stmts]
    best = [float("inf")] * len(stmts)
    for _ in range(RUNS):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number))
    return [t / number * 1e9 for t in best]


def calibrate(stmt, env):
    number = 10
    while True:
        total = timeit.Timer(stmt, globals=env).timeit(number)
        if total >= 0.05:
            return max(number, int(number * 0.05 / total))
        number *= 4


CASES = []


def case(name, ours, peer, setup):
    """Registers a case: statements timed in the namespace setup() returns.
    `peer` is one statement, or a dict of peer name -> statement."""
    peers = peer if isinstance(peer, dict) else {"peer": peer}
    CASES.append((name, ours, peers, setup))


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


# ---- MessagePack: msgpack_encode / msgpack_decode ------------------------------------
#
# Against msgpack-python (packb with use_bin_type and datetime, unpackb with
# timestamp=3: aware UTC datetimes) and msgspec's schemaless functions, on the
# same objects and on the bytes each peer itself wrote.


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
        peer = msgpack.packb(obj, use_bin_type=True, datetime=True)
        spec = msgspec.msgpack.encode(obj)
        # Same value back from every encoding: the cases compare like with like.
        assert qx.msgpack_decode(peer) == qx.msgpack_decode(spec) == qx.msgpack_decode(ours) == obj
        # Equal encodings are decoded from one buffer: where a large payload
        # sits relative to cache lines changes the speed of copying it.
        peer = ours if peer == ours else peer
        spec = ours if spec == ours else spec
        return {
            "qx": qx, "msgpack": msgpack, "msgspec": msgspec, "obj": obj,
            "ours": ours, "peer": peer, "spec": spec,
        }
    return setup


def msgpack_cases(label, make):
    setup = msgpack_setup(make)
    case(f"msgpack_encode {label}", "qx.msgpack_encode(obj)", {
        "msgpack": "msgpack.packb(obj, use_bin_type=True, datetime=True)",
        "msgspec": "msgspec.msgpack.encode(obj)",
    }, setup)
    case(f"msgpack_decode {label}", "qx.msgpack_decode(ours)", {
        "msgpack": "msgpack.unpackb(peer, timestamp=3)",
        "msgspec": "msgspec.msgpack.decode(spec)",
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


def main(argv):
    pattern = argv[1] if len(argv) > 1 else ""
    loop = per_call_ns("pass", {}, 1_000_000)
    print(f"{'case':58} {'ours ns':>10} {'peer':>9} {'peer ns':>10} {'ratio':>7} {'net ratio':>9}")
    for name, ours, peers, setup in CASES:
        if pattern not in name:
            continue
        env = setup()
        number = calibrate(ours, env)
        ours_ns, *peers_ns = interleaved_ns([ours, *peers.values()], env, number)
        first = True
        for label, peer_ns in zip(peers, peers_ns):
            # "net": with the empty timing loop taken off both sides.
            net = (ours_ns - loop) / max(peer_ns - loop, 1e-9)
            shown = (name, f"{ours_ns:10.1f}") if first else ("", "")
            print(f"{shown[0]:58} {shown[1]:>10} {label:>9} {peer_ns:10.1f} {ours_ns / peer_ns:7.2f} {net:9.2f}")
            first = False


if __name__ == "__main__":
    main(sys.argv)
