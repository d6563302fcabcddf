#pragma once
// Python objects for single decoded values, shared by value_to_py and the
// MessagePack decoder so that both give the same objects and errors.

#include <Python.h>

#include <cstdint>
#include <cstring>

#include <qx/base/bytes.hpp>

namespace qx::py {

/// A str from ASCII bytes (no decoding: one allocation and a copy).
[[nodiscard]] inline PyObject* ascii_to_py(const std::uint8_t* data, std::size_t size) {
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
  if (str != nullptr && size != 0) std::memcpy(PyUnicode_1BYTE_DATA(str), data, size);
  return str;
}

/// A str from UTF-8 (`ascii` when every byte is below 0x80).
[[nodiscard]] inline PyObject* utf8_to_py(const std::uint8_t* data, std::size_t size, bool ascii) {
  if (ascii) return ascii_to_py(data, size);
  return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size), nullptr);
}

[[nodiscard]] inline PyObject* bytes_to_py(ByteView bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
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
