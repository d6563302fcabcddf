// An isolated sub-interpreter (its own GIL and its own allocator) attached
// while a thread's str caches, filled in the main interpreter, are handed
// back: at exit() on the main thread, whose current thread state is the
// sub-interpreter's ("exit"), or when a thread ends while attached to it
// ("thread"). The main interpreter's objects must never be released under the
// sub-interpreter's thread state: its allocator would free memory it does not
// own.
//
// The interpreter keeps its default allocator here: with malloc for every
// object, a release in the wrong interpreter would free the right memory and
// go unnoticed.
//
// Usage: isolated_subinterpreter <package dir> exit|thread
#include <Python.h>

#include <string_view>
#include <thread>

#include "embedded_test.hpp"

int main(int argc, char** argv) {
  if (argc < 3) qx::embedded::fail("usage: isolated_subinterpreter <package dir> exit|thread");
  const std::string_view mode = argv[2];
  if (mode != "exit" && mode != "thread") qx::embedded::fail("the mode is exit or thread");
  qx::embedded::Decoder decoder(argv[1], PYMEM_ALLOCATOR_DEFAULT);
  decoder.decode();

  PyInterpreterConfig config = _PyInterpreterConfig_INIT;
  PyThreadState* sub = nullptr;
  qx::embedded::check(!PyStatus_Exception(Py_NewInterpreterFromConfig(&sub, &config)));
  // The sub-interpreter's thread state is the main thread's current one now.
  if (mode == "exit") return 0;

  PyInterpreterState* isolated = PyThreadState_GetInterpreter(sub);
  PyEval_SaveThread();
  std::thread([&decoder, isolated] {
    decoder.decode();
    // Ends attached to the sub-interpreter: its thread state is current
    // while the thread's objects are destroyed.
    PyEval_RestoreThread(PyThreadState_New(isolated));
  }).join();
  return 0;
}
