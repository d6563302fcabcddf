#pragma once
// The one walk over Python objects that both py_to_value (building a Value)
// and the MessagePack encoder (writing bytes straight from the objects)
// use, so that both recognise the same types in the same order, read lists
// and dicts the same way and raise the same errors in the same order.
//
// A Sink receives, in pre-order:
//   nil(), boolean(b), int64(i), uint64(u) (2^63 .. 2^64-1 only),
//   bigint(bytes) (minimal two's complement), float64(d),
//   str(data, size, owner)   UTF-8 held by the str object `owner` (borrowed;
//                            immutable, alive for the walk)
//   bin(data, size, owner)   bytes held by the bytes object `owner`
//   bin_copy(data, size)     bytes that are only valid during the call
//                            (a bytearray, inside its critical section)
//   timestamp(s, ns)         ns = microsecond x 1,000
//   typed(value, depth, owner)  the Value of the TypedValue `owner`
//   begin_array(n, depth) -> Token, then the items, end_array(token, count)
//   begin_map(n, depth) -> Token, then key, value, ..., end_map(token, count)
// where n is the length at the start and count the number actually walked
// (a list that shrinks, or a dict whose entries moved, gives fewer). Sink
// events never fail with a Python error; they may throw std::bad_alloc.

#include <Python.h>

#include <cstdint>
#include <string_view>

#include <qx/base/bytes.hpp>
#include <qx/base/result.hpp>
#include <qx/serialization/value.hpp>

#include "bind/critical_section.hpp"
#include "bind/long_digits.hpp"
#include "bind/readers.hpp"
#include "bind/ref.hpp"
#include "typed/typed_value.hpp"
#include "values/datetime_bridge.hpp"
#include "values/str_text.hpp"

namespace qx::py {

/// Deepest conversion depth the walk accepts: an object met at a greater
/// depth is refused (a list, tuple or dict walks its items at depth + 1).
inline constexpr std::uint32_t kConvertDepthLimit = 512;

inline constexpr std::string_view kRecursionLimitText = "recursion limit exceeded";

namespace walk_detail {

/// ValueError "recursion limit exceeded"; false.
[[gnu::cold]] bool raise_depth_limit();
/// TypeError "unsupported type for QX serialization: {type name}"; false.
[[gnu::cold]] bool raise_unsupported(PyObject* obj);

/// The minimal big-endian two's-complement bytes of an int outside both
/// 64-bit ranges: an exact int through the C API, a subclass through its
/// bit_length and to_bytes methods.
[[nodiscard]] bool bigint_bytes(PyObject* obj, bool exact, Bytes& out);

/// Drops redundant sign bytes: 0x00 before a byte below 0x80, 0xff before
/// one of 0x80 or more, while more than one byte remains.
[[nodiscard]] ByteView minimal_twos_complement(ByteView bytes) noexcept;

}  // namespace walk_detail

template <class Sink>
class PyWalker {
 public:
  explicit PyWalker(Sink& sink) noexcept : sink_(sink) {}

  /// Walks `obj` met at `depth`. False with the Python exception set.
  bool walk(PyObject* obj, std::uint32_t depth) {
    if (depth > kConvertDepthLimit) [[unlikely]] return walk_detail::raise_depth_limit();
    if (leaf(obj)) return true;
    // Exact built-in types first: no object is of two of them, so testing
    // them out of order decides nothing differently.
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) return text(obj);
    if (type == &PyLong_Type) return integer(obj, true);
    if (type == &PyDict_Type) return dict(obj, depth);
    if (type == &PyList_Type) return list(obj, depth);
    if (type == &PyBytes_Type) {
      bytes(obj);
      return true;
    }
    if (type == &PyTuple_Type) return tuple(obj, depth);
    if (type == loaded_datetime_type()) return datetime(obj);
    return in_order(obj, depth);
  }

 private:
  // With the global lock, no other thread runs while no Python code runs:
  // an item that converts without running any (a leaf) may be used through
  // the container's borrowed reference. Free-threaded, every item is held.
#ifdef Py_GIL_DISABLED
  static constexpr bool kBorrowLeaves = false;
#else
  static constexpr bool kBorrowLeaves = true;
#endif

  // The common scalars, which run no Python code: written at once. False
  // for anything else (nothing written).
  [[gnu::always_inline]] bool leaf(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyUnicode_Type) {
      if (PyUnicode_IS_ASCII(obj)) {
        sink_.str(static_cast<const char*>(PyUnicode_DATA(obj)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj)),
                  obj);
        return true;
      }
      return unicode(obj);
    }
    if (type == &PyLong_Type) {
      std::uint64_t word = 0;
      switch (bind::exact_int_word(obj, word)) {
        case bind::IntWord::kSigned: sink_.int64(static_cast<std::int64_t>(word)); return true;
        case bind::IntWord::kUnsigned: sink_.uint64(word); return true;
        case bind::IntWord::kWider: break;
      }
      return false;  // the big-integer route
    }
    if (type == &PyFloat_Type) {
      sink_.float64(PyFloat_AS_DOUBLE(obj));
      return true;
    }
    if (obj == Py_None) {
      sink_.nil();
      return true;
    }
    if (type == &PyBool_Type) {
      sink_.boolean(obj == Py_True);
      return true;
    }
    if (type == loaded_datetime_type()) [[unlikely]] return utc_datetime(obj);
    return false;
  }

  // An exact datetime in UTC (false for any other: the general route).
  [[gnu::noinline]] bool utc_datetime(PyObject* obj) {
    DatetimeParts parts;
    if (!utc_datetime_parts(obj, parts)) return false;
    sink_.timestamp(parts.seconds, parts.nanoseconds);
    return true;
  }

  // An exact str that is not ASCII: its UTF-8, which CPython makes once and
  // keeps with the object. False for a lone surrogate (the general route
  // repairs it).
  bool unicode(PyObject* obj) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) [[unlikely]] {
      PyErr_Clear();
      return false;
    }
    sink_.str(utf8, static_cast<std::size_t>(size), obj);
    return true;
  }

  // Every other object: the tests in their defining order.
  bool in_order(PyObject* obj, std::uint32_t depth) {
    if (PyLong_Check(obj)) return integer(obj, false);
    if (PyFloat_Check(obj)) {
      sink_.float64(PyFloat_AS_DOUBLE(obj));
      return true;
    }
    if (PyUnicode_Check(obj)) return text(obj);
    if (PyBytes_Check(obj)) {
      bytes(obj);
      return true;
    }
    if (PyByteArray_Check(obj)) {
      bind::CriticalSection section(obj);
      sink_.bin_copy(reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj)),
                     static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
      return true;
    }
    if (const Value* typed = typed_value_of(obj)) {
      sink_.typed(*typed, depth, obj);
      return true;
    }
    if (PyList_Check(obj)) return list(obj, depth);
    if (PyTuple_Check(obj)) return tuple(obj, depth);
    if (PyDict_Check(obj)) return dict(obj, depth);
    const int is_dt = is_datetime(obj);
    if (is_dt < 0) return false;
    if (is_dt == 1) return datetime(obj);
    return walk_detail::raise_unsupported(obj);
  }

  bool datetime(PyObject* obj) {
    DatetimeParts parts;
    if (!datetime_parts(obj, parts)) return false;
    sink_.timestamp(parts.seconds, parts.nanoseconds);
    return true;
  }

  bool text(PyObject* obj) {
    StrText t;
    if (!str_text(obj, t)) return false;
    sink_.str(t.data, t.size, t.owner);
    return true;
  }

  void bytes(PyObject* obj) {
    sink_.bin(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)),
              static_cast<std::size_t>(PyBytes_GET_SIZE(obj)), obj);
  }

  // An exact int met here lies outside both 64-bit ranges (leaf() wrote the
  // rest); a subclass is read here at any width.
  bool integer(PyObject* obj, bool exact) {
    if (exact) return big_int(obj, true);
    // The value itself, never __index__ or __int__ of a subclass.
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
      if (value == -1 && PyErr_Occurred() != nullptr) return false;
      sink_.int64(value);
      return true;
    }
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
      if (u != static_cast<unsigned long long>(-1) || PyErr_Occurred() == nullptr) {
        sink_.uint64(u);
        return true;
      }
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
      PyErr_Clear();
    }
    return big_int(obj, false);
  }

  bool big_int(PyObject* obj, bool exact) {
    Bytes big;
    if (!walk_detail::bigint_bytes(obj, exact, big)) return false;
    sink_.bigint(ByteView(big));
    return true;
  }

  bool list(PyObject* obj, std::uint32_t depth) {
    bind::ListReader reader(obj);
    auto token = sink_.begin_array(static_cast<std::size_t>(reader.start_size()), depth);
    const bool leaves = kBorrowLeaves && depth < kConvertDepthLimit;
    for (;;) {
      // Leaves are written inside the step; anything else is held and walked
      // (maybe running Python code that changes the list) after it.
      PyObject* item = nullptr;
      const bool more = reader.step([&](PyObject* it) {
        if (!(leaves && leaf(it))) item = Py_NewRef(it);
      });
      if (!more) break;
      if (item == nullptr) continue;
      const bind::Ref hold = bind::Ref::steal(item);
      if (!walk(item, depth + 1)) return false;
    }
    sink_.end_array(token, static_cast<std::size_t>(reader.count()));
    return true;
  }

  bool tuple(PyObject* obj, std::uint32_t depth) {
    const Py_ssize_t n = PyTuple_GET_SIZE(obj);
    auto token = sink_.begin_array(static_cast<std::size_t>(n), depth);
    const bool leaves = depth < kConvertDepthLimit;  // the tuple holds its items
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyTuple_GET_ITEM(obj, i);
      if (!(leaves && leaf(item)) && !walk(item, depth + 1)) return false;
    }
    sink_.end_array(token, static_cast<std::size_t>(n));
    return true;
  }

  // One entry per step (DictReader: the size must stay what it was at the
  // start, and no more entries than that may come).
  bool dict(PyObject* obj, std::uint32_t depth) {
    bind::DictReader reader(obj);
    auto token = sink_.begin_map(static_cast<std::size_t>(reader.start_size()), depth);
    const bool leaves = kBorrowLeaves && depth < kConvertDepthLimit;
    std::size_t count = 0;
    for (;;) {
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      // Leaves are written at once (the key first); anything else is held
      // and walked after the step.
      const bool more = reader.step([&](PyObject* k, PyObject* v) {
        if (leaves && leaf(k)) {
          if (!leaf(v)) value = Py_NewRef(v);
        } else {
          key = Py_NewRef(k);
          value = Py_NewRef(v);
        }
      });
      if (!more) break;
      const bind::Ref key_hold = bind::Ref::steal(key);
      const bind::Ref value_hold = bind::Ref::steal(value);
      if (key != nullptr && !walk(key, depth + 1)) return false;
      if (value != nullptr && !walk(value, depth + 1)) return false;
      ++count;
    }
    sink_.end_map(token, count);
    return true;
  }

  Sink& sink_;
};

}  // namespace qx::py
