#pragma once
// MessagePack straight between bytes and Python objects, without a Value
// tree in between. Results, errors and the order of errors are exactly those
// of decode_value + value_to_py and of py_to_value + encode_to_vec.

#include <Python.h>

#include <qx/base/bytes.hpp>

#include "bind/ref.hpp"

namespace qx::py {

/// One MessagePack value filling `data`, as Python objects (value_to_py's
/// mapping; extensions 17..27 and 29 as bytes of their payload; `raw_str`
/// gives every str payload as bytes, map keys included). Errors, first wins:
/// the reader's ValueError texts (msgpack_error.hpp), then "extra bytes
/// after msgpack value", then value_to_py's errors in wire order.
[[nodiscard]] bind::Ref msgpack_to_py(ByteView data, bool raw_str);

/// The MessagePack bytes of `obj`: py_to_value's conversion (its errors
/// first, all of them) written with the writer's forms. Writer errors:
/// ValueError "msgpack recursion limit exceeded" (an array or map at depth
/// 512 or more), "invalid value for msgpack encoding" (a length or count of
/// 2^32 or more, a timestamp of 1e9 nanoseconds or more).
[[nodiscard]] bind::Ref py_to_msgpack(PyObject* obj);

}  // namespace qx::py
