#pragma once
// SharedBytes over Python bytes objects. A bytes object is immutable, so the
// core may keep its buffer instead of a copy: the SharedBytes holds a
// reference to the object and drops it when its last handle goes (parked for
// the next entry when that happens on a thread without a thread state). A
// SharedBytes that covers a whole bytes object goes back to Python as that
// same object.
//
// Only exact bytes are kept: they refer to no other object. A subclass
// instance may have a __dict__ leading back to whatever holds its bytes, and
// the holders are not tracked by the cyclic collector, so such a cycle would
// never be freed.

#include <Python.h>

#include <string_view>

#include <qx/base/shared_bytes.hpp>

#include "bind/convert.hpp"
#include "bind/ref.hpp"

namespace qx::bind {

/// The buffer of an exact bytes object, shared, not copied; the contents of
/// a bytes subclass instance, copied.
[[nodiscard]] SharedBytes share_bytes_object(PyObject* bytes);

/// A bytes object holding `bytes`: the object they were shared from when
/// they cover it whole, else a new copy. Null with MemoryError set when the
/// copy cannot be made.
[[nodiscard]] Ref to_bytes_object(const SharedBytes& bytes);

/// Blocks that are new bytes objects: bytes written into one go back to
/// Python as that object (to_bytes_object), not as a copy; one cut short is
/// that object resized. Out of memory throws std::bad_alloc (MemoryError at
/// the guard).
[[nodiscard]] const BlockMaker& bytes_object_blocks() noexcept;

/// A byte string kept beyond the call: a bytes object shared when exact
/// (share_bytes_object), a bytes subclass, a bytearray or a sequence of ints
/// copied. Errors as ByteString's.
template <>
struct Converter<SharedBytes> {
  static constexpr std::string_view kTypeName = "bytes";
  static constexpr bool kOptional = false;
  static bool convert(PyObject* obj, SharedBytes& out) {
    if (PyBytes_Check(obj)) {
      out = share_bytes_object(obj);
      return true;
    }
    ByteString copied;
    if (!Converter<ByteString>::convert(obj, copied)) return false;
    out = SharedBytes::copy_of(copied.view());
    return true;
  }
};

/// A SharedBytes result: to_bytes_object's bytes, the same object it was
/// shared from when it covers it whole.
template <>
struct ResultConverter<SharedBytes> {
  static PyObject* convert(const SharedBytes& bytes) { return to_bytes_object(bytes).release(); }
};

}  // namespace qx::bind
