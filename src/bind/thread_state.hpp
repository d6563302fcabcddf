#pragma once
// Releasing the thread state around a blocking call (a file read), so that
// other threads run Python and a stop-the-world pause does not wait for it.
// RAII: the state comes back on every path out, a C++ exception included
// (unlike the Py_BEGIN/END_ALLOW_THREADS macro pair).

#include <Python.h>

#include <type_traits>
#include <utility>

namespace qx::bind {

class DetachedScope {
 public:
  DetachedScope() noexcept : state_(PyEval_SaveThread()) {}
  ~DetachedScope() { PyEval_RestoreThread(state_); }
  DetachedScope(const DetachedScope&) = delete;
  DetachedScope& operator=(const DetachedScope&) = delete;

  /// Runs the interpreter's pending signal handlers, the thread state
  /// attached for that moment: what a blocking call does when a signal
  /// interrupts it (EINTR), as the interpreter's own reads do. False, with
  /// the handler's exception set (KeyboardInterrupt for Ctrl-C), when one
  /// raised; the caller then stops and lets it propagate.
  [[nodiscard]] bool run_signal_handlers() noexcept {
    PyEval_RestoreThread(state_);
    const bool ok = PyErr_CheckSignals() == 0;
    state_ = PyEval_SaveThread();
    return ok;
  }

 private:
  PyThreadState* state_;
};

/// work() with the thread state released. It must touch no Python object and
/// drop no reference: copy what it needs into C++ storage first. A work that
/// takes the scope may call its run_signal_handlers.
template <class Work>
decltype(auto) without_thread_state(Work&& work) {
  DetachedScope scope;
  if constexpr (std::is_invocable_v<Work, DetachedScope&>) {
    return std::forward<Work>(work)(scope);
  } else {
    return std::forward<Work>(work)();
  }
}

}  // namespace qx::bind
