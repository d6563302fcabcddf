#pragma once
// The critical section of one Python object as an RAII handle: the object's
// own lock on the free-threaded build, nothing where the global lock is on.
// Unlike the Py_BEGIN/END_CRITICAL_SECTION macro pair it is released on every
// path out of its scope, a C++ exception included; the module uses nothing
// else.

#include <Python.h>

namespace qx::bind {

class CriticalSection {
 public:
  explicit CriticalSection([[maybe_unused]] PyObject* obj) noexcept {
#ifdef Py_GIL_DISABLED
    PyCriticalSection_Begin(&section_, obj);
#endif
  }
  ~CriticalSection() {
#ifdef Py_GIL_DISABLED
    PyCriticalSection_End(&section_);
#endif
  }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
#ifdef Py_GIL_DISABLED
  PyCriticalSection section_;
#endif
};

}  // namespace qx::bind
