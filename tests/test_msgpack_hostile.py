"""msgpack_decode on input made to hurt it: memory reserved ahead of the data,
Python code that runs in the middle of a decode, allocation failures. The
measurements run in fresh interpreters, so that nothing earlier in the test
session (caches, a loaded datetime module) hides a fault."""

import json
import os
import subprocess
import sys

import pytest

import qxpyobjects._qxobjects as qx

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(qx.__file__)))
# Under AddressSanitizer the process reserves terabytes of address space and
# its resident size counts shadow memory: no address-space limit, no RSS bound.
SANITIZED = os.environ.get("QX_SANITIZED") == "1"


def run_fresh(script, *args, timeout=120):
    """Runs `script` in a new isolated interpreter (python -I: no user site,
    no environment variables) that can import the module; returns its
    stdout. The interpreter is the one running the tests (debug or
    sanitized builds included)."""
    done = subprocess.run([sys.executable, "-I", "-c", script, PACKAGE_ROOT, *args], capture_output=True,
                          text=True, timeout=timeout, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    return done.stdout


# ---- memory reserved ahead of the data ----------------------------------------------

MEASURE = r"""
import json, resource, sys, time, tracemalloc
sys.path.insert(0, sys.argv[1])
import qxpyobjects._qxobjects as qx

kind, limit = sys.argv[2], int(sys.argv[3])

def nested_maps():
    # 1,024 maps open at once, each declaring 87,382 pairs: every count fits
    # the bytes left, their sum does not.
    return bytes.fromhex("df00015556a161") * 1024 + b"\xc0" * 175_000

def nested_arrays(size=1 << 20):
    # Array headers, each declaring every byte after it as an element.
    total = size - size % 5
    return b"".join(b"\xdd" + (total - at - 5).to_bytes(4, "big") for at in range(0, total, 5))

def normal(size):
    # Records of mixed scalars, as a service decodes them, about `size` bytes.
    one = {"id": 123456, "name": "user-000001", "ok": True, "score": 12.5, "tags": ["a", "b"]}
    count = max(1, size // len(qx.msgpack_encode(one)))
    return qx.msgpack_encode([dict(one, id=i) for i in range(count)])

data = nested_maps() if kind == "nested_maps" else nested_arrays() if kind == "nested_arrays" else normal(int(kind))

def decode():
    try:
        qx.msgpack_decode(data)
        return None
    except ValueError as error:
        return str(error)

if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
error = decode()
rss = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024
tracemalloc.start()
decode()
peak = tracemalloc.get_traced_memory()[1]
tracemalloc.stop()
# CPU time, which a busy machine stretches far less than wall time.
best = float("inf")
for _ in range(3):
    start = time.thread_time()
    decode()
    best = min(best, time.thread_time() - start)
print(json.dumps({"size": len(data), "error": error, "rss": rss, "peak": peak, "time": best}))
"""

# Far above what a correct decode of either input needs, far below what the
# amplification took (gigabytes): an unbounded decode fails with MemoryError
# instead of taking the machine's memory.
ADDRESS_LIMIT = 0 if SANITIZED else 2 << 30


def measure(kind):
    return json.loads(run_fresh(MEASURE, kind, str(ADDRESS_LIMIT)))


@pytest.mark.parametrize("kind, error", [
    ("nested_maps", "truncated msgpack data"),
    ("nested_arrays", "msgpack recursion limit exceeded"),
])
def test_memory_reserved_ahead_of_the_data_stays_within_the_input(kind, error):
    hostile = measure(kind)
    normal = measure(str(hostile["size"]))
    assert normal["error"] is None
    # The same error as ever, found without building what cannot complete.
    assert hostile["error"] == error
    assert hostile["peak"] <= 4 * normal["peak"] + (1 << 20), (hostile, normal)
    if not SANITIZED:
        assert hostile["rss"] <= 4 * normal["rss"] + (16 << 20), (hostile, normal)
    assert hostile["time"] <= 4 * normal["time"] + 0.05, (hostile, normal)


# ---- Python code running in the middle of a decode ------------------------------------

REENTRY = r"""
import sys
sys.path.insert(0, sys.argv[1])
import qxpyobjects._qxobjects as qx

assert "datetime" not in sys.modules and "_datetime" not in sys.modules
inner = qx.msgpack_encode({f"k{i:04d}": i for i in range(4096)})

class DecodeOnImport:
    # Runs while the first timestamp of the outer decode loads the datetime
    # C API: a decode of 4,096 distinct short keys takes over every slot of
    # this thread's key cache, the slot of the outer key in flight included.
    def find_spec(self, name, path=None, target=None):
        if name in ("datetime", "_datetime"):
            assert len(qx.msgpack_decode(inner)) == 4096
        return None

sys.meta_path.insert(0, DecodeOnImport())
keys = [f"key{i}" for i in range(40)]
epoch_plus_one = b"\xd6\xff\x00\x00\x00\x01"
data = b"\xde" + len(keys).to_bytes(2, "big") + b"".join(qx.msgpack_encode(k) + epoch_plus_one for k in keys)
result = qx.msgpack_decode(data)
assert "datetime" in sys.modules
print(repr(list(result)))
"""


def test_python_code_decoding_in_the_middle_of_a_decode_leaves_its_keys_alone():
    keys = [f"key{i}" for i in range(40)]
    assert run_fresh(REENTRY).strip() == repr(keys)


# ---- allocations that fail ---------------------------------------------------------------
#
# The test module's own copy of the codec, with its n-th C++ allocation
# failing (std::bad_alloc, MemoryError in Python), for n = 0, 1, ... until a
# call gets through: every path out of every allocation is taken once.

import gc
import threading

import qxpyobjects._qxobjects_testing as t


def sweep(call):
    for n in range(100_000):
        try:
            return n, call(n)
        except MemoryError:
            continue
    raise AssertionError("the call never succeeded")


def test_failed_allocations_while_encoding_leak_nothing():
    payload = bytes(range(256)) * 20  # long enough to be written straight from its object
    text = "é" * 3000
    obj = {"a": [1, 2, {"n": payload}], "s": text, "many": [payload, text] * 40, "deep": [[[[payload]]]]}
    before = sys.getrefcount(payload), sys.getrefcount(text)
    failures, result = sweep(lambda n: t.codec_encode(obj, n))
    assert failures >= 3 and result == qx.msgpack_encode(obj)
    del result
    assert (sys.getrefcount(payload), sys.getrefcount(text)) == before


def nest(depth, inner):
    for _ in range(depth):
        inner = [inner]
    return inner


def test_failed_allocations_while_decoding_leak_nothing():
    # Deep enough for the builder's open containers to move to the heap, and
    # enough distinct short keys to replace one another in the key cache.
    doc = {
        "deep": nest(40, {"x": 1}),
        "keys": {f"k{i}": i for i in range(1500)},
        "typed": [qx.num_array([1, 2, 3], "u16"), qx.typed_map(["a"], "str", [1], "u8")],
        "long": "x" * 100,
    }
    data = qx.msgpack_encode(doc)
    expected = qx.msgpack_decode(data)
    outcome = []

    def run():
        # A thread of its own: its key cache starts empty and is released
        # when it ends.
        failures, result = sweep(lambda n: t.codec_decode(data, n))
        outcome.append((failures, result == expected))

    def blocks_after_sweeps(count):
        for _ in range(count):
            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
        t.nothing()  # releases the references the finished threads parked
        gc.collect()
        return sys.getallocatedblocks()

    warm = blocks_after_sweeps(1)
    after = blocks_after_sweeps(3)
    assert all(failures >= 3 and same for failures, same in outcome)
    # A leak on any path shows once per sweep, three sweeps three times over
    # (before leaks were mended: 24 blocks); a thread's own coming and going
    # moves the count by a block or two.
    assert after - warm < 8, after - warm
