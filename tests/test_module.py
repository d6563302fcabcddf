"""The module object: registration order, __all__, docstring, re-import."""

import importlib
import os
import re
import subprocess
import sys

import pytest

import qxpyobjects._qxobjects as qx
from helpers import run_script

MODULE = "qxpyobjects._qxobjects"

# Every attribute of the module in the order it is added; names whose code has
# not landed yet are simply absent, and __all__ keeps the others in this order.
ORDER = [
    "QXDomain",
    "CompiledDomainPattern",
    "DomainMatcher",
    "DomainMatcherList",
    "DomainMatcherDict",
    "VZISObject",
    "Url",
    "UrlParams",
    "CommandObject",
    "Cookies",
    "DictView",
    "_PayloadAwaitable",
    "ContainerInfo",
    "_ChunkAsyncIter",
    "PayloadIter",
    "STPContainer",
    "ITPContainer",
    "VFSDContainer",
    "FATManifestContainer",
    "DMPContainer",
    "TempDataObject",
    "QxClientView",
    "QxObjectView",
    "QXRequest",
    "_QXResponse",
    "_core_tables",
    "unpack_temp_data_header",
    "IncompleteQXFrameError",
    "DMP_CONTAINER_TYPE",
    "m1_fast_decrypt",
    "m1_fast_encrypt",
    "user_friendly_encode",
    "user_friendly_decode",
    "msgpack_decode",
    "msgpack_encode",
    "TypedValue",
    "num_array",
    "var_array",
    "typed_map",
    "u256",
    "FileObject",
]


def test_order_lists_41_distinct_names():
    assert len(ORDER) == 41
    assert len(set(ORDER)) == 41


def test_all_follows_the_registration_order():
    assert qx.__all__ == [name for name in ORDER if hasattr(qx, name)]


def test_module_adds_nothing_outside_all():
    # No method table: every function comes through the registration order.
    public = sorted(name for name in vars(qx) if not (name.startswith("__") and name.endswith("__")))
    assert public == sorted(qx.__all__)


def test_dmp_container_type():
    assert type(qx.DMP_CONTAINER_TYPE) is int
    assert qx.DMP_CONTAINER_TYPE == 5


def test_docstring_is_the_russian_module_text():
    assert qx.__name__ == MODULE
    doc = qx.__doc__
    assert doc.startswith("Нативный модуль пакета qxpyobjects")
    assert "PyInit__qxobjects" in doc
    assert "GIL" in doc and "потокобезопасность" in doc


def test_functions_belong_to_the_module():
    for name in qx.__all__:
        obj = getattr(qx, name)
        if type(obj).__name__ == "builtin_function_or_method":
            assert obj.__module__ == MODULE
            assert obj.__self__ is qx
            # The docstring's first line "name(...)" became the text signature.
            assert obj.__text_signature__.startswith("(")


def reimport(name):
    old = sys.modules.pop(name)
    try:
        return old, importlib.import_module(name)
    finally:
        sys.modules[name] = old


def test_second_import_makes_a_new_module_sharing_classes():
    old, new = reimport(MODULE)
    assert new is not old
    assert new.__all__ == old.__all__
    assert new.__all__ is not old.__all__
    assert new.DMP_CONTAINER_TYPE == 5
    for name in old.__all__:
        if isinstance(getattr(old, name), type):
            assert getattr(new, name) is getattr(old, name)
        elif callable(getattr(old, name)):
            assert getattr(new, name) is not getattr(old, name)
            assert getattr(new, name).__self__ is new


def test_second_import_of_the_test_module_shares_its_classes():
    # The same machinery with classes present (the module above may have none
    # yet): type objects are made once per process and reused.
    name = "qxpyobjects._qxobjects_testing"
    importlib.import_module(name)
    old, new = reimport(name)
    assert new is not old
    assert new.__all__ == old.__all__
    for attr in ("Counter", "Frozen", "Holder", "Base", "Sealed", "Unsendable"):
        assert getattr(new, attr) is getattr(old, attr)
    assert new.three is not old.three
    assert new.Counter(2).add(1) == 3


def test_own_interpreter_refuses_the_module():
    interpreters = pytest.importorskip("concurrent.interpreters")
    interp = interpreters.create()
    try:
        with pytest.raises(interpreters.ExecutionFailed, match="ImportError"):
            interp.exec(f"import sys; sys.path[:0] = {sys.path!r}; import {MODULE}")
    finally:
        interp.close()


# Type objects, exception classes, interned names and the codec's key caches
# are process-wide and hold objects of the interpreter that made them.
SUBINTERPRETERS = r"""
import sys
sys.path.insert(0, sys.argv[1])
import _interpreters
import qxpyobjects._qxobjects
import qxpyobjects._qxobjects_testing

code = "import sys; sys.path.insert(0, %r); import qxpyobjects.%s"
for config in ("legacy", "isolated"):
    for name in ("_qxobjects", "_qxobjects_testing"):
        interp = _interpreters.create(config)
        try:
            error = _interpreters.exec(interp, code % (sys.argv[1], name))
        finally:
            _interpreters.destroy(interp)
        print(config, name, error.type.__name__, error.msg, sep="|")
"""


def test_only_the_first_interpreter_may_import_the_module():
    root = os.path.dirname(os.path.dirname(os.path.abspath(qx.__file__)))
    done = subprocess.run([sys.executable, "-I", "-c", SUBINTERPRETERS, root], capture_output=True, text=True,
                          timeout=120, env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    seen = {}
    for line in done.stdout.splitlines():
        config, name, kind, message = line.split("|")
        seen[config, name] = (kind, message)
    for name in ("_qxobjects", "_qxobjects_testing"):
        # A legacy sub-interpreter passes the import machinery's own check:
        # the module refuses it itself.
        kind, message = seen["legacy", name]
        assert kind == "ImportError"
        assert re.fullmatch(rf"qxpyobjects\.{name} can only be imported in one interpreter per process: "
                            r"it is already loaded in interpreter 0, this is interpreter \d+", message), message
        assert seen["isolated", name] == (
            "ImportError", f"module qxpyobjects.{name} does not support loading in subinterpreters")


# A legacy sub-interpreter imports the module before the main interpreter
# does; then the main interpreter imports it.
LEGACY_FIRST = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import _interpreters

interp = _interpreters.create(_interpreters.new_config("legacy", gil=sys.argv[2]))
try:
    error = _interpreters.exec(interp, "import sys; sys.path.insert(0, %r); import qxpyobjects._qxobjects"
                               % sys.argv[1])
finally:
    _interpreters.destroy(interp)
outcome = [error and f"{error.type.__name__}: {error.msg}"]
try:
    import qxpyobjects._qxobjects as qx
except ImportError as main_error:
    outcome.append(f"ImportError: {main_error}")
else:
    outcome.append(qx.msgpack_decode(qx.msgpack_encode({"a": [1, "b"]})))
print(json.dumps(outcome))
"""

OWN_GIL_REFUSED = ("ImportError: qxpyobjects._qxobjects cannot be imported in a sub-interpreter with its own GIL: "
                   "it does not support a per-interpreter GIL; import it in the main interpreter")
HOME_GONE = ("ImportError: qxpyobjects._qxobjects cannot be imported again in this process: the interpreter that "
             "first imported it has been finalized, and its type objects and caches belonged to that interpreter")


@pytest.mark.parametrize("gil, outcome", [
    # Refused before it claims the module: the main interpreter still can.
    ("own", [OWN_GIL_REFUSED, {"a": [1, "b"]}]),
    # Sharing the main interpreter's GIL, it imports the module and keeps it.
    ("shared", [None, HOME_GONE]),
    ("default", [None, HOME_GONE]),
])
def test_legacy_subinterpreter_importing_first(gil, outcome):
    assert run_script(LEGACY_FIRST, gil, timeout=120) == outcome


def test_process_wide_state_is_made_at_import():
    # Made by the execution slot, before any call could make it on first use
    # (and a fork() on another thread copy it half made). The test module
    # keeps its own copy of that state and runs the same execution slot.
    code = "import qxpyobjects._qxobjects_testing as t; print(sorted(k for k, v in t.prepared_state().items() if v))"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=os.environ.copy())
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == "['crypto_algorithms', 'hash_key', 'thread_exit_key']"
