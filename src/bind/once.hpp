#pragma once
// A process-wide object made once on first use. The wait for another thread's
// creation detaches the thread state (PyMutex), so a stop-the-world pause of
// the free-threaded interpreter never waits on a thread blocked here.

#include <Python.h>

#include <atomic>

namespace qx::bind {

class OncePtr {
 public:
  /// The object, made by `make` (a new reference, or null with the error set)
  /// the first time. A failed `make` (or one that throws) is retried by the
  /// next caller.
  template <class Make>
  PyObject* get(Make&& make) {
    if (PyObject* ready = value_.load(std::memory_order_acquire)) [[likely]] return ready;
    PyMutex_Lock(&mutex_);
    struct Unlock {
      PyMutex* mutex;
      ~Unlock() { PyMutex_Unlock(mutex); }
    } unlock{&mutex_};
    PyObject* obj = value_.load(std::memory_order_acquire);
    if (obj == nullptr) {
      obj = make();
      if (obj != nullptr) value_.store(obj, std::memory_order_release);
    }
    return obj;
  }

  /// The object if it was made, else null; never makes it.
  [[nodiscard]] PyObject* peek() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<PyObject*> value_{nullptr};
  PyMutex mutex_{};
};

/// An interned str made once per process (attribute and keyword names).
inline PyObject* interned(OncePtr& cell, const char* text) {
  return cell.get([text] { return PyUnicode_InternFromString(text); });
}

}  // namespace qx::bind
