#pragma once
// A process-wide object made once on first use.
//
// Nothing here waits: threads that find the cell empty at the same time each
// make an object, the first one stored is kept and the others are released.
// So no thread ever waits for another to finish making it: not one blocked
// in a stop-the-world pause of the free-threaded interpreter, and not one
// that a child made by fork() does not have. `make` must therefore have no
// effect beyond the object it returns.

#include <Python.h>

#include <atomic>
#include <vector>

namespace qx::bind {

namespace detail {

/// Marks a cell as being filled by the calling thread for the scope's
/// lifetime. A cell the thread is already filling (its `make` came back to
/// it through Python code) is an internal failure (PanicException), not an
/// endless recursion.
class FillScope {
 public:
  explicit FillScope(const void* cell);
  ~FillScope();
  FillScope(const FillScope&) = delete;
  FillScope& operator=(const FillScope&) = delete;

 private:
  std::vector<const void*>* filling_;  // the thread's cells being filled; null while it exits
};

}  // namespace detail

class OncePtr {
 public:
  /// The object, made by `make` (a new reference, or null with the error set)
  /// the first time. A failed `make` (or one that throws) is retried by the
  /// next caller.
  template <class Make>
  PyObject* get(Make&& make) {
    if (PyObject* ready = value_.load(std::memory_order_acquire)) [[likely]] return ready;
    detail::FillScope filling(this);
    PyObject* made = make();
    if (made == nullptr) return nullptr;
    PyObject* first = nullptr;
    if (value_.compare_exchange_strong(first, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return made;
    }
    Py_DECREF(made);  // another thread stored its object first: that one is kept
    return first;
  }

  /// The object if it was made, else null; never makes it.
  [[nodiscard]] PyObject* peek() const noexcept { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<PyObject*> value_{nullptr};
};

/// An interned str made once per process (attribute and keyword names).
inline PyObject* interned(OncePtr& cell, const char* text) {
  return cell.get([text] { return PyUnicode_InternFromString(text); });
}

}  // namespace qx::bind
