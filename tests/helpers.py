"""Helpers shared by the test files: the exception a call raises, a call's
outcome, the integers on both sides of every power of two, a call made on
another thread, a test body run on several threads released at the same
moment, and a script run in a fresh interpreter."""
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


def run_script(script, *args, timeout=300):
    """The JSON that `script` prints, run in a fresh isolated interpreter with
    the module's package directory as sys.argv[1] and `args` after it."""
    import qxpyobjects._qxobjects as qx

    package_dir = os.path.dirname(os.path.dirname(qx.__file__))
    done = subprocess.run([sys.executable, "-I", "-c", script, package_dir, *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)
