"""A child made by fork() can call the module, whatever the parent's other
threads were doing at the moment of the fork: no lock of the module is
copied into the child held by a thread the child does not have."""

import os
import signal
import threading
import time
import warnings

import qxpyobjects._qxobjects as qx
import qxpyobjects._qxobjects_testing as t

ENCODED = qx.msgpack_encode({"k": 1})


def child_finishes(work, timeout=30):
    """Forks; the child runs work() and exits with 0 if it returned true. True
    if the child did so within `timeout` seconds (a hung child is killed)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if work() else 1
        finally:
            os._exit(code)
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status) == 0
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return False
        time.sleep(0.0005)


def test_fork_while_threads_that_decoded_exit():
    # A thread that decoded keeps str caches of keys and values, which its
    # exit hands to the module's release pool one reference at a time,
    # without a thread state.
    payload = qx.msgpack_encode({f"key {i}": f"value {i}" for i in range(3000)})
    stop = threading.Event()

    def decode_on_new_threads():
        while not stop.is_set():
            workers = [threading.Thread(target=qx.msgpack_decode, args=(payload,)) for _ in range(4)]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()

    spawners = [threading.Thread(target=decode_on_new_threads) for _ in range(2)]
    for spawner in spawners:
        spawner.start()
    forks = 0
    try:
        end = time.monotonic() + 5
        while time.monotonic() < end:
            assert child_finishes(lambda: qx.msgpack_encode({"k": 1}) == ENCODED), f"child {forks} hung"
            forks += 1
    finally:
        stop.set()
        for spawner in spawners:
            spawner.join()
    assert forks > 0


class Box:
    """A plain Python object."""


def test_fork_while_a_thread_without_a_thread_state_holds_the_release_pool():
    # The moment the test above meets by chance, made certain: a thread with
    # no thread state has parked a reference and is inside the pool's lock
    # when the fork happens. The child's first call releases what is parked.
    t.hold_release_pool(Box(), 0.5)
    assert child_finishes(lambda: t.once_cell(lambda: "child", 3) == "child")


def test_fork_while_another_thread_fills_a_once_cell():
    entered = threading.Event()
    release = threading.Event()

    def slow_fill():
        entered.set()
        release.wait(30)
        return "parent"

    filler = threading.Thread(target=t.once_cell, args=(slow_fill, 2))
    filler.start()
    try:
        assert entered.wait(30)
        # The child has no filling thread: it makes the object itself.
        assert child_finishes(lambda: t.once_cell(lambda: "child", 2) == "child")
    finally:
        release.set()
        filler.join()
    assert t.once_cell(lambda: "late", 2) == "parent"
