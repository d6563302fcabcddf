#pragma once
// msgpack_encode and msgpack_decode the long way, through the value tree
// (py_to_value and encode_to_vec; decode_value and value_to_py): the
// reference the direct codec is compared with by the tests and the fuzzers.
// Same results, same errors.

#include <Python.h>

#include <cstddef>

#include <qx/base/bytes.hpp>
#include <qx/serialization/msgpack.hpp>

#include "bind/convert.hpp"
#include "bind/errors.hpp"
#include "bind/ref.hpp"
#include "values/value_bridge.hpp"

namespace qx::py {

inline bind::Ref msgpack_encode_via_value(PyObject* obj) {
  auto value = py_to_value(obj, 0);
  if (!value) return {};
  auto bytes = encode_to_vec(*value);
  if (!bytes) return bind::msgpack_error_to_pyerr(bytes.error());
  return bind::to_py(*bytes);
}

// With the trailing-bytes test of msgpack_decode.
inline bind::Ref msgpack_decode_via_value(ByteView data, bool raw_str) {
  std::size_t cursor = 0;
  auto value = decode_value(data, cursor, raw_str, true);
  if (!value) return bind::msgpack_error_to_pyerr(value.error());
  if (cursor != data.size()) return bind::msgpack_error_to_pyerr(MsgpackError::TrailingBytes);
  return value_to_py(*value);
}

}  // namespace qx::py
