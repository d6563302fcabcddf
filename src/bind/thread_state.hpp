#pragma once
// Releasing the thread state around a blocking call (a file read), so that
// other threads run Python and a stop-the-world pause does not wait for it.
// RAII: the state comes back on every path out, a C++ exception included
// (unlike the Py_BEGIN/END_ALLOW_THREADS macro pair).

#include <Python.h>

#include <utility>

namespace qx::bind {

class DetachedScope {
 public:
  DetachedScope() noexcept : state_(PyEval_SaveThread()) {}
  ~DetachedScope() { PyEval_RestoreThread(state_); }
  DetachedScope(const DetachedScope&) = delete;
  DetachedScope& operator=(const DetachedScope&) = delete;

 private:
  PyThreadState* state_;
};

/// work() with the thread state released. It must touch no Python object and
/// drop no reference: copy what it needs into C++ storage first.
template <class Work>
decltype(auto) without_thread_state(Work&& work) {
  DetachedScope scope;
  return std::forward<Work>(work)();
}

}  // namespace qx::bind
