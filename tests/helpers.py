"""Helpers shared by the test files: the exception a call raises, a call's
outcome, the integers on both sides of every power of two, a call made on
another thread, a test body run on several threads released at the same
moment, a script run in a fresh interpreter, and zstd frames of the
pre-1.0 formats."""
import json
import os
import subprocess
import sys
import threading

import pytest


def raised(call, kind=BaseException):
    """The exception that call() raises, which must be a `kind`."""
    with pytest.raises(kind) as info:
        call()
    return info.value


def outcome(call):
    """(type name, text) of what the call raises, or ("ok", result)."""
    try:
        return ("ok", call())
    except BaseException as e:  # noqa: BLE001 - PanicException is a BaseException
        return (type(e).__name__, str(e))


# Both sides of 2^k for every k up to 66: every form's limit, every digit
# count of CPython's ints (30 bits each) and both ends of the 64-bit ranges.
INT_BOUNDARIES = sorted({sign * (2**k + step) for k in range(67) for step in (-1, 0, 1) for sign in (1, -1)})


def run_in_thread(fn):
    """fn() on a new thread: ("ok", its result) or ("error", what it raised)."""
    out = []

    def target():
        try:
            out.append(("ok", fn()))
        except BaseException as error:  # noqa: BLE001 - carried back to the test
            out.append(("error", error))

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    return out[0]


def run_together(work, threads):
    """Calls work(slot) for slot in range(threads), each on its own thread,
    all released by one barrier; re-raises the first exception a thread hit."""
    barrier = threading.Barrier(threads)
    errors = []

    def body(slot):
        try:
            barrier.wait()
            work(slot)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    workers = [threading.Thread(target=body, args=(slot,)) for slot in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    if errors:
        raise errors[0]


# A v0.7 zstd frame, which zstd itself still reads: magic 27 b5 2f fd, a
# descriptor (content size field in bits 6-7: 2 bytes, less 256, for 1), a
# window byte (2^(10 + n >> 3)), the content size, then blocks behind 3-byte
# big-endian headers (type in the top 2 bits: Compressed 0, Raw 1, end 3;
# size below) and an end block. Raw literals under 32 bytes: 0x80 + n.
def v07_block(kind, size):
    return (kind << 22 | size).to_bytes(3, "big")


def v07_match_past_the_window(sized):
    """A 1 KiB window, 1 KiB Raw blocks of "A", "B" and "C", then a match of
    1000 bytes 3000 back (in RLE modes): 952 "A" and 48 "B" at that distance,
    "C" bytes in a 1 KiB ring buffer."""
    header = bytes.fromhex("27b52ffd 40 00") + (4072 - 256).to_bytes(2, "little") if sized else \
        bytes.fromhex("27b52ffd 00 00")
    blocks = b"".join(v07_block(1, 1024) + letter * 1024 for letter in (b"A", b"B", b"C"))
    return header + blocks + v07_block(0, 9) + bytes.fromhex("80 01 54 000b2d e57717") + v07_block(3, 0)


V07_ABC = bytes.fromhex("27b52ffd 00 10 400003 616263 c00000")  # a Raw block "abc"
CURRENT_DE = bytes.fromhex("28b52ffd 20 02 100000 6465 010000")  # the current format: "de"
# Bodies of zstd frames in a pre-1.0 format, which every reader refuses.
OLDER_ZSTD_FRAMES = {
    "v0.7, a match past its 1 KiB window, sized": v07_match_past_the_window(True),
    "v0.7, a match past its 1 KiB window, unsized": v07_match_past_the_window(False),
    # The literal "a" and a match one back, regenerating past the block
    # maximum: the window's 1 KiB, or 128 KiB.
    "v0.7, window 1 KiB, a block regenerating 1025":
        bytes.fromhex("27b52ffd 40 00 0103 000009 8161015401022dfd09 c00000"),
    "v0.7, a block regenerating 128 KiB and 1": bytes.fromhex("27b52ffd 00 38 00000a 81610154010234fdff04 c00000"),
    "v0.7, window 128 MiB, then a current frame": bytes.fromhex("27b52ffd 00 88 400003 616263 c00000") + CURRENT_DE,
    "a current frame, then v0.7": CURRENT_DE + V07_ABC,
    "a skippable frame, then v0.7": bytes.fromhex("502a4d18 02000000 eeee") + V07_ABC,
    **{f"magic {low:02x}b52ffd": bytes([low]) + V07_ABC[1:] for low in range(0x1E, 0x28)},
}


def run_script(script, *args, timeout=300):
    """The JSON that `script` prints, run in a fresh isolated interpreter with
    the module's package directory as sys.argv[1] and `args` after it."""
    import qxpyobjects._qxobjects as qx

    package_dir = os.path.dirname(os.path.dirname(qx.__file__))
    done = subprocess.run([sys.executable, "-I", "-c", script, package_dir, *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)
