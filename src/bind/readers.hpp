#pragma once
// Reading a list or a dict that other threads may change meanwhile: one item
// or entry per step, each step inside the object's critical section, and no
// lock held while an item is converted (conversion may run Python code that
// changes the object, or reads it again).
//
//   ListReader  up to the shorter of the list's length at the start and its
//               current length: items appended meanwhile are not taken, a
//               list that shrinks ends the reading early.
//   DictReader  in iteration order; a dict whose size differs from its size
//               at the start, or that yields more entries than it had then
//               (its keys were replaced), stops the reading as an internal
//               failure: PanicException "dictionary changed size during
//               iteration" / "dictionary keys changed during iteration".

#include <Python.h>

#include <string_view>

#include "bind/critical_section.hpp"
#include "bind/ref.hpp"

namespace qx::bind {

inline constexpr std::string_view kDictChangedSizeText = "dictionary changed size during iteration";
inline constexpr std::string_view kDictKeysChangedText = "dictionary keys changed during iteration";

namespace detail {
[[noreturn, gnu::cold]] void throw_dict_changed_size();
[[noreturn, gnu::cold]] void throw_dict_keys_changed();
}  // namespace detail

/// A list (or subclass), read one item per step.
class ListReader {
 public:
  explicit ListReader(PyObject* list) noexcept : list_(list), start_(PyList_GET_SIZE(list)) {}

  /// The list's length when reading began (an upper bound of the items read).
  [[nodiscard]] Py_ssize_t start_size() const noexcept { return start_; }
  /// Items read so far.
  [[nodiscard]] Py_ssize_t count() const noexcept { return next_; }

  /// Calls `inside(item)` with the next item, borrowed and valid only inside
  /// the call, which runs inside the list's critical section: it must not run
  /// Python code (take a reference with Py_NewRef to use the item after the
  /// step). False, without calling it, when the reading has ended.
  template <class Inside>
  bool step(Inside&& inside) {
    if (next_ >= start_) return false;
    CriticalSection section(list_);
    if (next_ >= PyList_GET_SIZE(list_)) {
      start_ = next_;  // the list shrank: nothing more is read
      return false;
    }
    inside(PyList_GET_ITEM(list_, next_));
    ++next_;
    return true;
  }

  /// The next item as a new reference; empty when the reading has ended.
  Ref next() {
    PyObject* item = nullptr;
    step([&item](PyObject* it) { item = Py_NewRef(it); });
    return Ref::steal(item);
  }

 private:
  PyObject* list_;
  Py_ssize_t start_;
  Py_ssize_t next_ = 0;
};

/// A dict (or subclass), read one entry per step.
class DictReader {
 public:
  explicit DictReader(PyObject* dict) noexcept : dict_(dict), start_(PyDict_GET_SIZE(dict)), remaining_(start_) {}

  /// The dict's size when reading began.
  [[nodiscard]] Py_ssize_t start_size() const noexcept { return start_; }

  /// Calls `inside(key, value)` with the next entry, both borrowed and valid
  /// only inside the call, which runs inside the dict's critical section: it
  /// must not run Python code. False at the end. Throws qx::InternalError
  /// (PanicException) when the dict changed between steps.
  template <class Inside>
  bool step(Inside&& inside) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    {
      CriticalSection section(dict_);
      if (PyDict_GET_SIZE(dict_) != start_) detail::throw_dict_changed_size();
      if (remaining_ == -1) detail::throw_dict_keys_changed();
      if (PyDict_Next(dict_, &pos_, &key, &value) == 0) return false;
      inside(key, value);
    }
    --remaining_;
    return true;
  }

  /// The next entry as new references; false at the end (same failures).
  bool next(Ref& key, Ref& value) {
    return step([&](PyObject* k, PyObject* v) {
      key = Ref::borrow(k);
      value = Ref::borrow(v);
    });
  }

 private:
  PyObject* dict_;
  Py_ssize_t start_;
  Py_ssize_t remaining_;
  Py_ssize_t pos_ = 0;
};

}  // namespace qx::bind
