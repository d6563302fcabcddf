"""FileObject: a file read whole from a path (kind from the extension, name
from the path) or bytes with a kind, its getters, repr and errors."""

import errno
import contextlib
import os
import pathlib
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest
import zstandard

from helpers import raised, run_together
import qxpyobjects._qxobjects as qx

F = qx.FileObject
BYTES_NEED_KIND = "Для данных bytes требуется указать mime_type"


def outcome(call):
    """(type name, text, notes) of what call() raises."""
    error = raised(call)
    return type(error).__name__, str(error), getattr(error, "__notes__", [])


def write(directory, name, content=b"x"):
    path = directory / name
    path.write_bytes(content)
    return path


def test_declaration():
    assert F.__module__ == "qxpyobjects.net.objects"
    assert F.__name__ == "FileObject"
    assert F.__text_signature__ == "(path_or_data, mime_type=None, name=None)"
    assert F.from_path.__text_signature__ == "(path)"
    assert F.from_bytes.__text_signature__ == "(data, mime_type)"
    assert F.deserialize.__text_signature__ == "(data, mime_type)"
    assert F.to_tdo.__text_signature__ == "($self)"
    for getter in ("data", "name", "mime_type", "text"):
        assert any("\u0400" <= c <= "\u04ff" for c in getattr(F, getter).__doc__), getter
    with pytest.raises(TypeError):

        class Sub(F):
            pass

    f = F(b"abc", "txt")
    for attribute in ("data", "name", "mime_type", "text", "extra"):
        with pytest.raises(AttributeError):
            setattr(f, attribute, "x")


@pytest.mark.parametrize(
    "file_name, kind",
    [
        ("report.PDF", "pdf"),
        ("photo.JPEG", "jpg"),
        ("photo.JPG", "jpg"),
        ("main.CC", "cpp"),
        ("archive.tar.gz", "bin"),
        ("Makefile", "bin"),
        (".profile", "bin"),
        ("notes.", "bin"),
        ("png", "bin"),
        ("..png", "png"),
        ("x.none", "bin"),
        ("x.é", "bin"),
    ],
)
def test_name_and_kind_from_the_path(tmp_path, file_name, kind):
    path = write(tmp_path, file_name, b"content")
    for f in (F(str(path)), F(path), F.from_path(str(path)), F.from_path(path)):
        assert (f.name, f.mime_type, f.data) == (file_name, kind, b"content")


@pytest.mark.parametrize("case", [str.lower, str.upper], ids=["lower", "upper"])
def test_every_extension(tmp_path, case):
    table = qx._core_tables()["file_extension_to_intype"]
    assert len(table) == 84
    for extension, kind in table.items():
        file_name = "file." + case(extension)
        f = F(write(tmp_path, file_name))
        assert (f.name, f.mime_type) == (file_name, kind), extension


def test_name_that_is_not_utf8(tmp_path):
    raw = os.path.join(os.fsencode(tmp_path), b"caf\xe9.PNG")
    with open(raw, "wb") as out:
        out.write(b"\x89PNG")
    path = os.fsdecode(raw)  # surrogate-escaped: encoded back to the same bytes
    for f in (F(path), F(pathlib.Path(path)), F.from_path(path)):
        assert (f.name, f.mime_type, f.data) == (None, "png", b"\x89PNG")
        assert repr(f) == "<FileObject png (4 bytes)>"


def test_empty_file(tmp_path):
    f = F(write(tmp_path, "empty.txt", b""))
    assert (f.data, f.text, f.name, f.mime_type) == (b"", "", "empty.txt", "txt")
    assert repr(f) == "<FileObject empty.txt txt (0 bytes)>"


def test_proc_file_reports_no_size():
    assert os.stat("/proc/self/status").st_size == 0
    f = F("/proc/self/status")
    assert f.text.startswith("Name:") and f.text.endswith("\n")
    assert (f.name, f.mime_type) == ("status", "bin")


def test_large_file_every_byte(tmp_path):
    content = bytes(range(256)) * 4099 + b"tail"
    assert F(write(tmp_path, "big.bin", content)).data == content


def test_path_likes(tmp_path):
    path = write(tmp_path, "a.txt", b"hi")

    class Str:
        def __fspath__(self):
            return str(path)

    class Bytes:
        def __fspath__(self):
            return os.fsencode(path)

    class Broken:
        def __fspath__(self):
            raise LookupError("no path here")

    assert F(Str()).text == F.from_path(Str()).text == "hi"
    refused = "'bytes' object is not an instance of 'str'"
    assert outcome(lambda: F(Bytes())) == ("TypeError", refused, [])
    assert outcome(lambda: F.from_path(Bytes())) == ("TypeError", refused, ["while processing 'path'"])
    assert outcome(lambda: F.from_path(bytes(path))) == ("TypeError", refused, ["while processing 'path'"])
    not_path = "expected str, bytes or os.PathLike object, not int"
    assert outcome(lambda: F(5)) == ("TypeError", not_path, [])
    assert outcome(lambda: F.from_path(5)) == ("TypeError", not_path, ["while processing 'path'"])
    assert outcome(lambda: F(memoryview(b"abc"), "txt"))[:2] == (
        "TypeError", "expected str, bytes or os.PathLike object, not memoryview")
    assert outcome(lambda: F(Broken())) == ("LookupError", "no path here", [])


def test_bytes_are_data(tmp_path):
    path = write(tmp_path, "a.txt")

    class Blob(bytes):
        pass

    class Buffer(bytearray):
        pass

    assert outcome(lambda: F(b"abc")) == ("ValueError", BYTES_NEED_KIND, [])
    assert outcome(lambda: F(bytearray(b"abc"), None, "n")) == ("ValueError", BYTES_NEED_KIND, [])
    # A bytes holding a path is still data.
    f = F(os.fsencode(path), "txt")
    assert (f.data, f.name) == (os.fsencode(path), None)
    for data in (b"abc", bytearray(b"abc"), Blob(b"abc"), Buffer(b"abc")):
        f = F(data, "txt")
        assert (f.data, f.name, f.mime_type, f.text) == (b"abc", None, "txt", "abc")
        assert type(f.data) is bytes
        assert repr(f) == "<FileObject txt (3 bytes)>"
    assert repr(F(b"abc", "txt", "a.txt")) == "<FileObject a.txt txt (3 bytes)>"
    assert repr(F(path_or_data=b"abc", name="n", mime_type="txt")) == "<FileObject n txt (3 bytes)>"


@pytest.mark.parametrize(
    "mime_type, shown",
    [("txt", "txt"), ("png", "png"), ("none", "none"), ("unknown", "unknown"), ("image/png", "image/png"),
     ("PNG", "PNG"), ("", ""), ("bin", "bin")],
)
def test_mime_type_is_a_kind_name_taken_as_given(tmp_path, mime_type, shown):
    assert F(b"x", mime_type).mime_type == shown
    assert F.from_bytes(b"x", mime_type).mime_type == shown
    assert F(write(tmp_path, "a.jpg"), mime_type).mime_type == shown


def test_overrides_of_a_path(tmp_path):
    path = write(tmp_path, "photo.jpg", b"\xff\xd8")
    cases = [
        (F(path), ("photo.jpg", "jpg")),
        (F(path, "png"), ("photo.jpg", "png")),
        (F(path, name="other"), ("other", "jpg")),
        (F(path, "image/png", "other"), ("other", "image/png")),
        (F(path, None, None), ("photo.jpg", "jpg")),
    ]
    for f, expect in cases:
        assert (f.name, f.mime_type, f.data) == (*expect, b"\xff\xd8")
    assert repr(F(path, None, "n")) == "<FileObject n jpg (2 bytes)>"


def test_argument_errors(tmp_path):
    missing = tmp_path / "missing"
    # Arguments are converted before anything is read.
    assert outcome(lambda: F(missing, 5)) == (
        "TypeError", "'int' object is not an instance of 'str'", ["while processing 'mime_type'"])
    assert outcome(lambda: F(b"x", "txt", b"n")) == (
        "TypeError", "'bytes' object is not an instance of 'str'", ["while processing 'name'"])
    assert outcome(lambda: F(b"x", None, 5)) == (
        "TypeError", "'int' object is not an instance of 'str'", ["while processing 'name'"])
    assert outcome(lambda: F()) == (
        "TypeError", "FileObject.__new__() missing 1 required positional argument: 'path_or_data'", [])
    assert outcome(lambda: F.from_bytes(b"hi")) == (
        "TypeError", "FileObject.from_bytes() missing 1 required positional argument: 'mime_type'", [])


def test_from_bytes_and_deserialize():
    for make in (F.from_bytes, F.deserialize):
        assert make([104, 105], "txt").text == "hi"
        assert make((104, 105), "txt").data == b"hi"
        assert make(bytearray(b"hi"), mime_type="txt").name is None
        assert outcome(lambda: make("hi", "txt")) == (
            "TypeError", "Can't extract `str` to `Vec`", ["while processing 'data'"])
        assert outcome(lambda: make([256], "txt"))[2] == ["while processing 'data'"]
        assert outcome(lambda: make(b"hi", None)) == (
            "TypeError", "'None' is not an instance of 'str'", ["while processing 'mime_type'"])


def test_text_of_data_that_is_not_utf8():
    for data in (b"\xff", b"ab\xc3", b"\xed\xa0\x80"):
        assert outcome(lambda: F(data, "bin").text) == ("ValueError", "FileObject.text: data is not valid UTF-8", [])
    assert F("тест".encode(), "txt").text == "тест"


def test_results_are_copies():
    f = F(bytearray(b"abc"), "txt")
    data = f.data
    assert data == b"abc" and f.data is not data


def test_to_tdo_png_is_stored_as_is(tmp_path):
    data = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4
    f = F(write(tmp_path, "image.png", data))
    tdo = f.to_tdo()
    assert type(tdo) is qx.TempDataObject
    itp = tdo.container
    assert type(itp) is qx.ITPContainer
    assert (itp.interpreterType, itp.interpretatorVersion, itp.compression_info, itp.payload) == ("png", 0, None, data)
    # type 00 01 | interpreter 00 2c | version 00 | flags 00 | body
    assert tdo.serialize() == b"\x00\x01\x00\x2c\x00\x00" + data
    assert f.to_tdo() is not tdo and f.to_tdo().serialize() == tdo.serialize()


def test_to_tdo_txt_is_compressed(tmp_path):
    data = "".join(f"line {i}: текст\n" for i in range(2000)).encode()
    wire = F(write(tmp_path, "notes.TXT", data)).to_tdo().serialize()
    # flags 0x82: zstd, level code 2
    assert wire[:6] == b"\x00\x01\x00\x09\x00\x82"
    assert len(wire) < len(data) // 4
    assert zstandard.ZstdDecompressor().decompress(wire[6:]) == data


@pytest.mark.parametrize(
    "mime_type, header",
    [
        ("txt", b"\x00\x01\x00\x09\x00\x82"),
        ("png", b"\x00\x01\x00\x2c\x00\x00"),
        ("bin", b"\x00\x01\x00\x01\x03bin\x00\x00"),
        ("image/png", b"\x00\x01\x00\x01\x09image/png\x00\x00"),
        ("none", b"\x00\x01\x00\x01\x04none\x00\x00"),
    ],
)
def test_to_tdo_of_a_kind_given(tmp_path, mime_type, header):
    data = b"abc" * 100
    for f in (F(data, mime_type, "name.png"), F(write(tmp_path, "a.jpg", data), mime_type)):
        wire = f.to_tdo().serialize()
        assert wire.startswith(header)
        body = wire[len(header):]
        assert (zstandard.ZstdDecompressor().decompress(body) if header[-1] == 0x82 else body) == data


def test_to_tdo_result_is_independent(tmp_path):
    f = F(b"abc", "txt")
    tdo = f.to_tdo()
    tdo.setContainer(qx.ITPContainer("png", b"other", 0))
    assert f.data == b"abc" and f.to_tdo().container.payload == b"abc"
    assert tdo.container.payload == b"other"
    kept = f.to_tdo()
    del f
    assert kept.container.payload == b"abc"


def strerror_text(number):
    return f"{os.strerror(number)} (os error {number})"


def test_read_errors(tmp_path):
    cases = [
        (tmp_path / "missing.txt", errno.ENOENT),
        (tmp_path, errno.EISDIR),  # opens, fails in the read
        (str(write(tmp_path, "plain.txt")) + "/", errno.ENOTDIR),
        ("", errno.ENOENT),
    ]
    for path, number in cases:
        for call in (lambda: F(path), lambda: F.from_path(path), lambda: F(path, "txt", "n")):
            error = raised(call, OSError)
            # The text alone: errno stays None, so the subclasses do not match.
            assert type(error) is OSError
            assert error.args == (strerror_text(number),)
            assert error.errno is None


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_unreadable_file(tmp_path):
    path = write(tmp_path, "secret.txt")
    path.chmod(0)
    assert outcome(lambda: F(path)) == ("OSError", strerror_text(errno.EACCES), [])


def test_nul_in_the_path_opens_nothing(tmp_path):
    # Cut at the NUL the name would open plain.txt.
    path = str(write(tmp_path, "plain.txt", b"secret")) + "\0.png"
    assert outcome(lambda: F(path)) == ("ValueError", "embedded null byte", [])
    assert outcome(lambda: F(path, "png")) == ("ValueError", "embedded null byte", [])
    assert outcome(lambda: F(pathlib.PurePosixPath(path))) == ("ValueError", "embedded null byte", [])
    assert outcome(lambda: F.from_path(path)) == ("ValueError", "embedded null byte", ["while processing 'path'"])
    # The interpreter's own open() refuses it the same way.
    assert outcome(lambda: open(path, "rb"))[:2] == ("ValueError", "embedded null byte")


def test_lone_surrogate_outside_the_escape_range(tmp_path):
    kind, _, notes = outcome(lambda: F(str(tmp_path / "a\ud800.txt")))
    assert (kind, notes) == ("UnicodeEncodeError", [])


def test_fifo_read_releases_the_thread_state(tmp_path):
    # The writer is another Python thread of the same process: it can only
    # run (and a collection, which stops the world, can only finish) while
    # the reader has released its thread state.
    fifo = tmp_path / "pipe.txt"
    os.mkfifo(fifo)
    script = textwrap.dedent(
        f"""
        import gc, threading
        import qxpyobjects._qxobjects as qx

        def writer():
            gc.collect()
            with open({str(fifo)!r}, "wb") as out:
                for i in range(1000):
                    out.write(b"line %d\\n" % i)
            gc.collect()

        thread = threading.Thread(target=writer)
        thread.start()
        f = qx.FileObject.from_path({str(fifo)!r})
        thread.join()
        assert f.data == b"".join(b"line %d\\n" % i for i in range(1000)), len(f.data)
        print(f.name, f.mime_type)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          env=child_env())
    assert done.returncode == 0, done.stderr
    assert done.stdout == "pipe.txt txt\n"


def child_env():
    """The environment of a child interpreter that imports this module."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


# Reads the FIFO given as its argument; its SIGUSR1 handler only records the
# call. "handled" and the final line go to stdout, flushed, for the parent.
FIFO_READER = """
import signal, sys
import qxpyobjects._qxobjects as qx

calls = []

def handler(number, frame):
    calls.append(number)
    print("handled", flush=True)

signal.signal(signal.SIGUSR1, handler)
print("reading", flush=True)
f = qx.FileObject.from_path(sys.argv[1])
print(f.data, len(calls), flush=True)
"""

# The bounds below only keep a regression from hanging the run; nothing is
# timed. The child starts an interpreter, slow under the sanitizers.
STARTUP_SECONDS = 60
WAIT_SECONDS = 20


@contextlib.contextmanager
def fifo_reader(fifo):
    """A child interpreter reading `fifo`, once it has said so; killed on the
    way out if it still runs."""
    child = subprocess.Popen([sys.executable, "-c", FIFO_READER, str(fifo)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=child_env())
    try:
        assert next_line(child, STARTUP_SECONDS) == "reading", child_stderr(child)
        yield child
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
        child.stdout.close()
        child.stderr.close()


def child_stderr(child):
    if child.poll() is None:
        return "(still running)"
    return child.stderr.read().decode(errors="replace")


def next_line(child, timeout=WAIT_SECONDS):
    """The child's next stdout line, read a byte at a time (nothing beyond it
    is taken); fails the test when none comes within `timeout` seconds."""
    line = b""
    deadline = time.monotonic() + timeout
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([child.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            pytest.fail(f"no line from the child within {timeout} s, got {line!r}")
        byte = os.read(child.stdout.fileno(), 1)
        if not byte:
            pytest.fail(f"the child closed its stdout after {line!r}: {child_stderr(child)}")
        line += byte
    return line.decode().rstrip("\n")


def wait_blocked(child, fifo, opened):
    """Waits until the child's main thread sleeps in the kernel: in open() of
    the FIFO while it holds no descriptor of it, in read() once it holds one
    (the descriptor exists only after open() returned)."""
    target = os.path.realpath(fifo)
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        with open(f"/proc/{child.pid}/stat") as stat:
            state = stat.read().rpartition(")")[2].split()[0]
        descriptors = os.listdir(f"/proc/{child.pid}/fd")
        holds = any(os.path.realpath(f"/proc/{child.pid}/fd/{fd}") == target for fd in descriptors)
        if state == "S" and holds == opened:
            return
        time.sleep(0.01)
    pytest.fail(f"the child did not block in {'read' if opened else 'open'}() within {WAIT_SECONDS} s")


def open_writer(fifo):
    """The FIFO's write end, once its reader has it open: without O_NONBLOCK
    the open would wait for ever for a reader that never came back."""
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > deadline:
                raise
        time.sleep(0.01)


@pytest.mark.parametrize("blocked_in", ["open", "read"])
def test_ctrl_c_interrupts_a_blocked_read(tmp_path, blocked_in):
    # The interpreter's SIGINT handler has no SA_RESTART, so the blocked call
    # fails with EINTR; the handler must then run and its KeyboardInterrupt
    # end the read, as it ends open(fifo).read().
    fifo = tmp_path / "pipe.txt"
    os.mkfifo(fifo)
    # O_RDWR on a FIFO opens at once and counts as a writer that never writes:
    # the reader's open() returns and its read() waits.
    writer = os.open(fifo, os.O_RDWR) if blocked_in == "read" else None
    try:
        with fifo_reader(fifo) as child:
            wait_blocked(child, fifo, opened=writer is not None)
            child.send_signal(signal.SIGINT)
            try:
                child.wait(WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                pytest.fail(f"SIGINT did not end the read blocked in {blocked_in}()")
            error = child_stderr(child)
            # An unhandled KeyboardInterrupt ends the interpreter through SIGINT.
            assert child.returncode == -signal.SIGINT, error
            assert error.splitlines()[-1] == "KeyboardInterrupt", error
            assert "qx.FileObject.from_path(sys.argv[1])" in error
    finally:
        if writer is not None:
            os.close(writer)


def test_signal_handler_runs_and_the_read_goes_on(tmp_path):
    # A handler that returns: the blocked call is retried and the file read
    # whole once a writer comes, once while waiting in open(), once in read().
    fifo = tmp_path / "pipe.txt"
    os.mkfifo(fifo)
    with fifo_reader(fifo) as child:
        wait_blocked(child, fifo, opened=False)
        child.send_signal(signal.SIGUSR1)
        assert next_line(child) == "handled"
        writer = open_writer(fifo)  # the reader's open() returns
        try:
            wait_blocked(child, fifo, opened=True)
            child.send_signal(signal.SIGUSR1)
            assert next_line(child) == "handled"
            os.write(writer, b"payload")
        finally:
            os.close(writer)
        assert next_line(child) == "b'payload' 2"
        assert child.wait(WAIT_SECONDS) == 0, child_stderr(child)


def test_threads_read_at_once(tmp_path):
    paths = [write(tmp_path, f"f{i}.txt", f"file {i} ".encode() * (1000 + i)) for i in range(8)]
    shared = F(paths[0])

    def work(slot):
        for _ in range(50):
            f = F.from_path(paths[slot])
            assert f.text == f"file {slot} " * (1000 + slot)
            assert f.name == f"f{slot}.txt"
            assert shared.data == paths[0].read_bytes()
            assert repr(shared) == f"<FileObject f0.txt txt ({len(shared.data)} bytes)>"
            assert shared.to_tdo().container.payload == shared.data

    run_together(work, len(paths))
