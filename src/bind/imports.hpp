#pragma once
// The imports the module makes while it runs (datetime's C API on the first
// timestamp, collections.abc, ast). An import runs Python code, so a
// KeyboardInterrupt from Ctrl-C, a SystemExit from a signal handler or a
// MemoryError can arrive in the middle of it: such an exception reaches the
// caller as it was raised, never as an ImportError about the import. A
// failed import leaves the caller's once-cell empty: the next call imports
// again.

#include <Python.h>

#include <string_view>

#include "bind/ref.hpp"

namespace qx::bind {

/// `import name` (a str; interned by the caller when it imports often):
/// the module as sys.modules holds it, or null with the import's exception
/// set as it was raised (a PanicException resumed, see checked()).
[[nodiscard]] Ref import_module(PyObject* name);

/// The pointer held by the capsule `capsule_name` ("module.attribute"),
/// checked as PyCapsule_Import checks it: the module imported, the
/// attribute read, the capsule's name compared. Null with the error set: an
/// ordinary exception of the import (an Exception other than MemoryError)
/// becomes ImportError "PyCapsule_Import could not import module
/// "{module}"" with that exception as its cause, anything else passes
/// unchanged; the attribute's errors pass unchanged; a capsule of another
/// name is AttributeError "PyCapsule_Import "{capsule_name}" is not valid".
[[nodiscard]] void* import_capsule(std::string_view capsule_name);

}  // namespace qx::bind
