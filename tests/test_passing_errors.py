"""Exceptions raised by Python code that the module runs while it reads an
argument: an item's __index__, a sequence's __len__ or items, a keyword
name's __str__, an exception's add_note, ast.literal_eval, an import it
makes on first use. What must pass on
(the passing_error fixture: KeyboardInterrupt, SystemExit, MemoryError, ...)
comes out of the call as the very object raised; an ordinary error still
gives the documented result: passed on with the argument's note, or replaced
by the member's own error."""

import collections
import collections.abc
import sys

import pytest

from helpers import raised, run_script
import qxpyobjects._qxobjects as qx
import qxpyobjects._qxobjects_testing as t

EXPECTED_CONTAINER = "expected a QX container (STP/ITP/VFSD/FAT/DMP) or bytes"
U256_REFUSED = "u256 expects bytes/bytearray/list[int] of length 32"


class Byte:
    """A byte-string item whose __index__ raises."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class Items(collections.abc.Sequence):
    """A sequence whose __len__ or item reads raise."""

    def __init__(self, items, len_error=None, item_error=None):
        self.items, self.len_error, self.item_error = items, len_error, item_error

    def __len__(self):
        if self.len_error is not None:
            raise self.len_error
        return len(self.items)

    def __getitem__(self, index):
        if self.item_error is not None:
            raise self.item_error
        return self.items[index]


class Name(str):
    """A keyword name whose str() raises."""

    def __str__(self):
        raise self.error


def passes(note=None):
    """The ordinary error comes out as it is, with the note naming `note`."""
    return ("passes", note)


def replaced(text):
    """The ordinary error gives way to ValueError(text)."""
    return ("replaced", text)


def frame(abs_id=bytes(32), payload=None):
    return [(1, "a", abs_id, 0, payload)]


# Members reading a byte string, each with what an ordinary error gives.
BYTE_STRING_MEMBERS = [
    ("TempDataObject", lambda v: qx.TempDataObject(v), replaced(EXPECTED_CONTAINER)),
    ("setContainer", lambda v: qx.TempDataObject(b"x").setContainer(v), replaced(EXPECTED_CONTAINER)),
    ("u256", lambda v: qx.u256(v), replaced(U256_REFUSED)),
    ("ITPContainer", lambda v: qx.ITPContainer("txt", v, 0), passes("payload")),
    ("TempDataObject.ITP", lambda v: qx.TempDataObject.ITP("txt", v), passes("payload")),
    ("TempDataObject.deserialize", lambda v: qx.TempDataObject.deserialize(v), passes("data")),
    ("FileObject.from_bytes", lambda v: qx.FileObject.from_bytes(v, "txt"), passes("data")),
    ("FileObject.deserialize", lambda v: qx.FileObject.deserialize(v, "txt"), passes("data")),
    ("FAT-ids", lambda v: qx.FATManifestContainer(1024, 1024, 1, payload=v), passes("payload")),
    ("FAT-checksum", lambda v: qx.FATManifestContainer(1024, 1024, 1, checksum=v), passes("checksum")),
    ("TempDataObject.FATManifest", lambda v: qx.TempDataObject.FATManifest(1024, 1024, 1, v), passes("payload")),
    ("VFSD-abs_id", lambda v: qx.VFSDContainer("/p", frame(abs_id=v)), passes()),
    ("VFSD-payload", lambda v: qx.VFSDContainer("/p", frame(payload=v)), passes()),
    ("TempDataObject.VFSD", lambda v: qx.TempDataObject.VFSD("/p", frame(abs_id=v)), passes()),
]
BYTE_STRING_HOOKS = [
    ("__index__", lambda error: [0] * 31 + [Byte(error)]),
    ("__getitem__", lambda error: Items([0] * 32, item_error=error)),
]

# Members reading a sequence of str (its length is asked for first).
STR_SEQUENCE_MEMBERS = [
    ("Url.build", lambda v: qx.Url("qx://h/p").build(v), passes("parts")),
    ("CommandObject.is_", lambda v: qx.CommandObject("qx:app:404").is_(v), passes("path")),
    ("DomainMatcherList", lambda v: qx.DomainMatcherList(v), passes("patterns")),
]
STR_SEQUENCE_HOOKS = [
    ("__len__", lambda error: Items(["path"], len_error=error)),
    ("__getitem__", lambda error: Items(["path"], item_error=error)),
]

ARGUMENTS = [
    pytest.param(call, hook, ordinary, id=f"{member}-{hook_name}")
    for members, hooks in [(BYTE_STRING_MEMBERS, BYTE_STRING_HOOKS), (STR_SEQUENCE_MEMBERS, STR_SEQUENCE_HOOKS)]
    for member, call, ordinary in members
    for hook_name, hook in hooks
]


@pytest.mark.parametrize("call, hook, ordinary", ARGUMENTS)
def test_argument_hook_error_passes_unchanged(call, hook, ordinary, passing_error):
    assert raised(lambda: call(hook(passing_error))) is passing_error


@pytest.mark.parametrize("call, hook, ordinary", ARGUMENTS)
def test_argument_hook_ordinary_error(call, hook, ordinary):
    error = ValueError("refused by a hook")
    got = raised(lambda: call(hook(error)))
    kind, detail = ordinary
    if kind == "replaced":
        assert type(got) is ValueError and str(got) == detail
        assert got.__cause__ is None and got.__context__ is None
    else:
        assert got is error
        assert getattr(got, "__notes__", []) == ([f"while processing '{detail}'"] if detail else [])


@pytest.mark.parametrize("call", [pytest.param(call, id=member) for member, call, _ in STR_SEQUENCE_MEMBERS])
def test_length_hint_type_error_means_no_length(call):
    # No length, but the items are read all the same: the plain list's result.
    def summary(result):
        if isinstance(result, qx.DomainMatcherList):
            return result.match_any("path"), result.match_any("other")
        return str(result) if isinstance(result, qx.Url) else result

    assert summary(call(Items(["path"], len_error=TypeError("no length")))) == summary(call(["path"]))


# Keyword names that match nothing, match twice, or name a positional-only
# parameter: the message shows the name's str().
KEYWORD_NAMES = [
    pytest.param(lambda name: qx.msgpack_decode(b"\xc0", **{name("raw"): 1}),
                 "msgpack_decode() got an unexpected keyword argument '?'", id="unexpected"),
    pytest.param(lambda name: qx.msgpack_decode(b"\xc0", **{name("data"): b"\xc0"}),
                 "msgpack_decode() got multiple values for argument '?'", id="multiple"),
    pytest.param(lambda name: t.positional(1, **{name("b"): 2}),
                 "positional() got some positional-only arguments passed as keyword arguments: '?'",
                 id="positional-only"),
    pytest.param(lambda name: qx.Url(**{name("raw"): 1}), "Url.__new__() got an unexpected keyword argument '?'",
                 id="constructor"),
]


def raising_name(error):
    def make(text):
        name = Name(text)
        name.error = error
        return name

    return make


@pytest.mark.parametrize("call, text", KEYWORD_NAMES)
def test_keyword_name_error_passes_unchanged(call, text, passing_error):
    assert raised(lambda: call(raising_name(passing_error))) is passing_error


@pytest.mark.parametrize("call, text", KEYWORD_NAMES)
def test_keyword_name_ordinary_error(call, text):
    got = raised(lambda: call(raising_name(ValueError("no text"))))
    assert type(got) is TypeError and str(got) == text


def refusing_note(error):
    """An argument error whose add_note raises `error`."""

    class Refused(ValueError):
        def add_note(self, note):
            raise error

    return Refused("bad version")


def test_note_error_passes_in_place_of_the_argument_error(passing_error):
    refused = refusing_note(passing_error)
    got = raised(lambda: qx.STPContainer(None, version=Byte(refused)))
    assert got is passing_error and got.__context__ is refused


def test_note_ordinary_error_keeps_the_argument_error():
    refused = refusing_note(ValueError("no notes here"))
    got = raised(lambda: qx.STPContainer(None, version=Byte(refused)))
    assert got is refused and not hasattr(got, "__notes__")


class FakeAst:
    def __init__(self, error):
        self.error = error

    def literal_eval(self, text):
        raise self.error


def test_literal_eval_error_passes_unchanged(monkeypatch, passing_error):
    url = qx.Url("qx://h/?t=(1,)")
    monkeypatch.setitem(sys.modules, "ast", FakeAst(passing_error))
    assert raised(lambda: url.params["t"]) is passing_error


@pytest.mark.parametrize("args", [(), ("raised by a hook",), ("parser stack overflowed",), (b"Parser stack overflowed",)])
def test_literal_eval_memory_error_passes_unless_the_parsers_refusal(monkeypatch, args):
    url = qx.Url("qx://h/?t=(1,)")
    error = MemoryError(*args)
    monkeypatch.setitem(sys.modules, "ast", FakeAst(error))
    assert raised(lambda: url.params["t"]) is error
    # The parser's own word for a text too complex to parse: such a text
    # stays text (test_url has the real one).
    refusal = MemoryError("Parser stack overflowed - Python source too complex to parse")
    monkeypatch.setitem(sys.modules, "ast", FakeAst(refusal))
    assert url.params["t"] == "(1,)"


def test_literal_eval_ordinary_error_gives_the_text(monkeypatch):
    url = qx.Url("qx://h/?t=(1,)")
    monkeypatch.setitem(sys.modules, "ast", FakeAst(ValueError("not a literal")))
    assert url.params["t"] == "(1,)"


# The imports the module makes while it runs, each run where it is the
# first in its process: the import is made to fail in every way, and then to
# work. A failure is cached nowhere.
FIRST_IMPORTS = r"""
import json, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import collections
import qxpyobjects._qxobjects as qx

name = sys.argv[2]
USES = {
    "datetime": lambda: qx.msgpack_decode(bytes.fromhex("d6ff00000001")).isoformat(),
    "collections.abc": lambda: qx.Url("qx://h/p?x=1").build(collections.UserList(["hostname", "path"])),
    "ast": lambda: qx.Url("qx://h/?t=(1,)").params["t"],
}
assert name != "datetime" or name not in sys.modules


class Refuse:
    # First on sys.meta_path: importing `name` runs `hook`.
    def __init__(self, hook):
        self.hook = hook

    def find_spec(self, fullname, path=None, target=None):
        if fullname == name:
            self.hook()


def attempt(hook):
    # A module already loaded is put back afterwards: collections.abc is an
    # entry that importing collections makes, not a file to import again.
    loaded = sys.modules.pop(name, None)
    sys.meta_path.insert(0, Refuse(hook))
    try:
        USES[name]()
    except BaseException as error:
        return error
    finally:
        del sys.meta_path[0]
        if loaded is not None:
            sys.modules[name] = loaded


def throw(error):
    def hook():
        raise error
    return hook


def signalled(signum):
    # The signal arrives while the import sleeps; its handler raises.
    def hook():
        threading.Timer(0.05, os.kill, (os.getpid(), signum)).start()
        time.sleep(60)
    return hook


def on_sigterm(signum, frame):
    raise SystemExit("terminated")


signal.signal(signal.SIGTERM, on_sigterm)
outcome = {}
for kind in (KeyboardInterrupt, SystemExit, MemoryError, GeneratorExit):
    error = kind("raised by an import hook")
    outcome[kind.__name__] = attempt(throw(error)) is error
for signum in (signal.SIGINT, signal.SIGTERM):
    got = attempt(signalled(signum))
    outcome[signal.Signals(signum).name] = [type(got).__name__, str(got)]
missing = ModuleNotFoundError(f"No module named {name!r}", name=name)
got = attempt(throw(missing))
outcome["missing"] = [type(got).__name__, str(got), got is missing, got.__cause__ is missing]
outcome["then"] = USES[name]()
print(json.dumps(outcome))
"""

PASSED_ON = {"KeyboardInterrupt": True, "SystemExit": True, "MemoryError": True, "GeneratorExit": True,
             "SIGINT": ["KeyboardInterrupt", ""], "SIGTERM": ["SystemExit", "terminated"]}


@pytest.mark.parametrize("name, missing, then", [
    # PyCapsule_Import's own error for a module that is not there.
    ("datetime", ["ImportError", 'PyCapsule_Import could not import module "datetime"', False, True],
     "1970-01-01T00:00:01+00:00"),
    ("collections.abc", ["ModuleNotFoundError", "No module named 'collections.abc'", True, False],
     qx.Url("qx://h/p?x=1").build(["hostname", "path"])),
    ("ast", ["ModuleNotFoundError", "No module named 'ast'", True, False], [1]),
])
def test_first_import_passes_what_interrupts_it_and_is_tried_again(name, missing, then):
    assert run_script(FIRST_IMPORTS, name, timeout=120) == {**PASSED_ON, "missing": missing, "then": then}
