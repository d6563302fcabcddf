// What the embedding tests share: the interpreter started with the built
// package directory on sys.path, and a decode that fills the calling
// thread's str caches, made from any thread the way an application's own
// threads call in.
#pragma once

#include <Python.h>

#include <cstdio>
#include <cstdlib>

#include "fuzz/embedded_python.hpp"

namespace qx::embedded {

using fuzz::check;

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "FAILED: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

/// The globals (a new reference) after running `source` as a module body in
/// a fresh namespace that has only the builtins.
[[nodiscard]] inline PyObject* run_in_fresh_namespace(const char* source) {
  PyObject* globals = PyDict_New();
  check(globals != nullptr && PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0);
  PyObject* done = PyRun_String(source, Py_file_input, globals, globals);
  check(done != nullptr);
  Py_DECREF(done);
  return globals;
}

/// msgpack_decode of one map of short str keys and values: every call fills
/// the calling thread's key and value caches.
class Decoder {
 public:
  /// Starts the interpreter with `package_dir` (the build's python
  /// directory) on sys.path and imports the module. The thread keeps its
  /// thread state.
  explicit Decoder(const char* package_dir, PyMemAllocatorName allocator = PYMEM_ALLOCATOR_MALLOC) {
    fuzz::start_interpreter(package_dir, allocator);
    PyObject* module = PyImport_ImportModule("qxpyobjects._qxobjects");
    check(module != nullptr);
    decode_ = PyObject_GetAttrString(module, "msgpack_decode");
    PyObject* globals = PyDict_New();
    check(decode_ != nullptr && globals != nullptr && PyDict_SetItemString(globals, "qx", module) == 0);
    payload_ = PyRun_String("qx.msgpack_encode({f'key {i}': f'value {i}' for i in range(300)})", Py_eval_input,
                            globals, globals);
    check(payload_ != nullptr);
    Py_DECREF(globals);
    Py_DECREF(module);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  /// Decodes on the calling thread, which need not have a thread state.
  void decode() const {
    const PyGILState_STATE state = PyGILState_Ensure();
    PyObject* value = PyObject_CallOneArg(decode_, payload_);
    check(value != nullptr && PyDict_Size(value) == 300);
    Py_DECREF(value);
    PyGILState_Release(state);
  }

  /// Drops the references; the thread must have its thread state.
  void clear() {
    Py_CLEAR(decode_);
    Py_CLEAR(payload_);
  }

 private:
  PyObject* decode_ = nullptr;
  PyObject* payload_ = nullptr;
};

}  // namespace qx::embedded
