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
    number = 1000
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


def main(argv):
    pattern = argv[1] if len(argv) > 1 else ""
    loop = per_call_ns("pass", {}, 1_000_000)
    print(f"{'case':58} {'ours ns':>9} {'peer ns':>9} {'ratio':>7} {'net ratio':>9}")
    for name, ours, peer, setup in CASES:
        if pattern not in name:
            continue
        env = setup()
        number = calibrate(ours, env)
        ours_ns = per_call_ns(ours, env, number)
        peer_ns = per_call_ns(peer, env, number)
        # "net": with the empty timing loop taken off both sides.
        net = (ours_ns - loop) / max(peer_ns - loop, 1e-9)
        print(f"{name:58} {ours_ns:9.1f} {peer_ns:9.1f} {ours_ns / peer_ns:7.2f} {net:9.2f}")


if __name__ == "__main__":
    main(sys.argv)
