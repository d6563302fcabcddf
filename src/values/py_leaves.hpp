#pragma once
// Python objects for single decoded values, shared by value_to_py and the
// MessagePack decoder so that both give the same objects and errors.

#include <Python.h>

#include <cstdint>
#include <cstring>

#include <qx/base/bytes.hpp>
#include <qx/serialization/utf8.hpp>


namespace qx::py {

/// A str from ASCII bytes (no decoding: one allocation and a copy).
[[nodiscard]] inline PyObject* ascii_to_py(const std::uint8_t* data, std::size_t size) {
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
  if (str != nullptr && size != 0) std::memcpy(PyUnicode_1BYTE_DATA(str), data, size);
  return str;
}

namespace leaves_detail {

// Decodes valid UTF-8 into code units of type T, wide enough for every code
// point (the scan chose T): no checks are left to make.
template <class T>
void decode_valid_utf8(const std::uint8_t* p, const std::uint8_t* end, T* out) noexcept {
  while (p != end) {
    const std::uint32_t b = *p;
    if (b < 0x80) {
      // ASCII eight bytes at a time where it runs on (long text is mostly
      // ASCII), else one.
      std::uint64_t word;
      if (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ULL) == 0)) {
        for (int i = 0; i < 8; ++i) out[i] = static_cast<T>(p[i]);
        p += 8;
        out += 8;
      } else {
        *out++ = static_cast<T>(b);
        p += 1;
      }
    } else if (b < 0xe0) {
      *out++ = static_cast<T>((b & 0x1f) << 6 | (p[1] & 0x3fu));
      p += 2;
    } else if constexpr (sizeof(T) == 1) {
      return;  // not reached: a 1-byte form holds no 3- or 4-byte sequence
    } else if (b < 0xf0) {
      *out++ = static_cast<T>((b & 0x0f) << 12 | (p[1] & 0x3fu) << 6 | (p[2] & 0x3fu));
      p += 3;
    } else {
      *out++ = static_cast<T>((b & 0x07) << 18 | (p[1] & 0x3fu) << 12 | (p[2] & 0x3fu) << 6 | (p[3] & 0x3fu));
      p += 4;
    }
  }
}

}  // namespace leaves_detail

/// A str from UTF-8 that utf8_scan found valid: created at its final kind
/// and filled in one pass.
[[nodiscard]] inline PyObject* utf8_to_py(const std::uint8_t* data, std::size_t size, const Utf8Scan& scan) {
  if (scan.kind == Utf8Kind::Ascii) return ascii_to_py(data, size);
  // The widest code point decides the kind, as CPython's own decoder would.
  const Py_UCS4 max = scan.width == 1 ? 0xff : scan.width == 2 ? 0xffff : 0x10ffff;
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(scan.code_points), max);
  if (str == nullptr) return nullptr;
  const std::uint8_t* end = data + size;
  switch (scan.width) {
    case 1: leaves_detail::decode_valid_utf8(data, end, PyUnicode_1BYTE_DATA(str)); break;
    case 2: leaves_detail::decode_valid_utf8(data, end, PyUnicode_2BYTE_DATA(str)); break;
    default: leaves_detail::decode_valid_utf8(data, end, PyUnicode_4BYTE_DATA(str)); break;
  }
  return str;
}

/// int.from_bytes(payload, "big", signed=True); an empty payload gives 0.
[[nodiscard]] PyObject* bigint_to_py(ByteView payload);

/// An extension value other than the timestamp and 35..37: ext 30 through
/// fdmap_ext_to_value at `fdmap_depth`, its map converted first-wins or
/// last-wins as asked (nested fdmaps at fdmap_depth + 1); ext 31..34 through
/// typed_ext_to_py; any other type NotImplementedError "msgpack ExtType
/// payload not yet supported by qxpyobjects".
[[nodiscard]] PyObject* ext_to_py(std::uint8_t type, ByteView payload, std::uint32_t fdmap_depth, bool first_wins);

}  // namespace qx::py
