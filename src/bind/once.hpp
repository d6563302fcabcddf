#pragma once
// A process-wide object made once on first use. The wait for another thread's
// creation detaches the thread state (PyMutex), so a stop-the-world pause of
// the free-threaded interpreter never waits on a thread blocked here.

#include <Python.h>

#include <atomic>

#include "bind/thread_id.hpp"

namespace qx::bind {

namespace detail {
[[noreturn, gnu::cold]] void throw_once_reentered();
}

class OncePtr {
 public:
  /// The object, made by `make` (a new reference, or null with the error set)
  /// the first time. A failed `make` (or one that throws) is retried by the
  /// next caller. A `make` that comes back to its own cell on the same thread
  /// (through Python code it runs) is an internal failure (PanicException),
  /// not a wait that never ends.
  template <class Make>
  PyObject* get(Make&& make) {
    if (PyObject* ready = value_.load(std::memory_order_acquire)) [[likely]] return ready;
    // Only this thread ever stores its own number here, so a relaxed load
    // that sees it means this thread is inside make() right now.
    const ThreadId self = current_thread_id();
    if (filler_.load(std::memory_order_relaxed) == self) detail::throw_once_reentered();
    PyMutex_Lock(&mutex_);
    struct Unlock {
      OncePtr* cell;
      ~Unlock() {
        cell->filler_.store(0, std::memory_order_relaxed);
        PyMutex_Unlock(&cell->mutex_);
      }
    } unlock{this};
    PyObject* obj = value_.load(std::memory_order_acquire);
    if (obj == nullptr) {
      filler_.store(self, std::memory_order_relaxed);
      obj = make();
      if (obj != nullptr) value_.store(obj, std::memory_order_release);
    }
    return obj;
  }

  /// The object if it was made, else null; never makes it.
  [[nodiscard]] PyObject* peek() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<PyObject*> value_{nullptr};
  std::atomic<ThreadId> filler_{0};  // the thread inside make(), 0 for none
  PyMutex mutex_{};
};

/// An interned str made once per process (attribute and keyword names).
inline PyObject* interned(OncePtr& cell, const char* text) {
  return cell.get([text] { return PyUnicode_InternFromString(text); });
}

}  // namespace qx::bind
