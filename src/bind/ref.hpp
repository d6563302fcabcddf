#pragma once
// Ref: the one owner of a Python reference. Move-only; releases on destruction.

#include <Python.h>

#include <utility>

namespace qx::bind {

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref(std::move(other)).swap(*this);
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  /// Takes over a new reference (a C API result); null stays null.
  [[nodiscard]] static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
  /// Adds a reference to a borrowed object.
  [[nodiscard]] static Ref borrow(PyObject* obj) noexcept { return Ref(Py_XNewRef(obj)); }

  [[nodiscard]] PyObject* get() const noexcept { return obj_; }
  /// Hands the reference to the caller (a slot's return value).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  /// Drops the reference; the handle is null before the object can run code.
  void reset() noexcept {
    PyObject* old = std::exchange(obj_, nullptr);
    Py_XDECREF(old);
  }
  void swap(Ref& other) noexcept { std::swap(obj_, other.obj_); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

  /// For a GC-tracked class's traverse function.
  int visit(visitproc visit_fn, void* arg) const {
    return obj_ != nullptr ? visit_fn(obj_, arg) : 0;
  }

 private:
  explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace qx::bind
