// What the programs that embed the interpreter share (the fuzzers over the
// module's Python side and the embedding tests): an embedded interpreter
// (isolated, objects allocated with malloc so that the sanitizer sees each
// one), with the module built in or imported from a package directory, and a
// way to compare outcomes as text.
#pragma once

#include <Python.h>

#include <cstdlib>

extern "C" PyObject* PyInit__qxobjects();

namespace qx::fuzz {

inline void check(bool ok) {
  if (!ok) {
    if (PyErr_Occurred() != nullptr) PyErr_Print();
    std::abort();
  }
}

/// Starts the interpreter (again, after Py_FinalizeEx, if need be), with
/// `search_path`, if given, first on sys.path. PYMEM_ALLOCATOR_DEFAULT gives
/// each isolated sub-interpreter an allocator of its own, as in a program
/// that sets none.
inline void start_interpreter(const char* search_path = nullptr, PyMemAllocatorName allocator = PYMEM_ALLOCATOR_MALLOC) {
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.allocator = allocator;
  check(!PyStatus_Exception(Py_PreInitialize(&preconfig)));
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  const PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  check(!PyStatus_Exception(status));
  if (search_path != nullptr) {
    PyObject* entry = PyUnicode_DecodeFSDefault(search_path);
    check(entry != nullptr && PyList_Insert(PySys_GetObject("path"), 0, entry) == 0);
    Py_DECREF(entry);
  }
}

/// Starts the interpreter with the module built in and imports it; a new
/// reference to it.
inline PyObject* start_interpreter_with_module() {
  check(PyImport_AppendInittab("_qxobjects", &PyInit__qxobjects) == 0);
  start_interpreter();
  PyObject* module = PyImport_ImportModule("_qxobjects");
  check(module != nullptr);
  return module;
}

/// The repr of a result (its reference is taken), or else the type and text
/// of the raised error, which `expected` must accept; one new reference
/// either way.
template <class Expected>
PyObject* describe(PyObject* result, Expected expected) {
  PyObject* repr = result != nullptr ? PyObject_Repr(result) : nullptr;
  Py_XDECREF(result);
  if (repr != nullptr) return repr;
  PyObject* error = PyErr_GetRaisedException();
  check(error != nullptr);
  if (!expected(error)) {
    PyErr_SetRaisedException(error);
    check(false);
  }
  PyObject* out = PyUnicode_FromFormat("%s: %S", Py_TYPE(error)->tp_name, error);
  Py_DECREF(error);
  check(out != nullptr);
  return out;
}

}  // namespace qx::fuzz
