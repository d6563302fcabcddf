#pragma once
// MessagePack straight between bytes and Python objects, without a Value
// tree in between. Results, errors and the order of errors are exactly those
// of decode_value + value_to_py and of py_to_value + encode_to_vec.

#include <Python.h>

#include <qx/base/bytes.hpp>
#include <qx/base/result.hpp>
#include <qx/serialization/msgpack_error.hpp>

#include "bind/ref.hpp"

namespace qx::py {

/// One MessagePack value filling `data`, as Python objects (value_to_py's
/// mapping; extensions 17..27 and 29 as bytes of their payload; `raw_str`
/// gives every str payload as bytes, map keys included). Errors, first wins:
/// the reader's ValueError texts (msgpack_error.hpp), then "extra bytes
/// after msgpack value", then value_to_py's errors in wire order.
[[nodiscard]] bind::Ref msgpack_to_py(ByteView data, bool raw_str);

/// map_value_to_py(decode_value(data)) for `data` that starts with a map
/// marker, straight from the bytes: the same first-wins dict (a later equal
/// key's value is checked but never converted), the same conversion errors in
/// the same order. The input is checked whole first: the reader's error, or
/// TrailingBytes for bytes after the map, comes back without a Python
/// error; otherwise the dict, or null with the conversion's error raised.
[[nodiscard]] Result<bind::Ref, MsgpackError> msgpack_map_to_dict(ByteView data);

/// The MessagePack bytes of `obj`: py_to_value's conversion (its errors
/// first, all of them) written with the writer's forms. Writer errors:
/// ValueError "msgpack recursion limit exceeded" (an array or map at depth
/// 512 or more), "invalid value for msgpack encoding" (a length or count of
/// 2^32 or more, a timestamp of 1e9 nanoseconds or more).
[[nodiscard]] bind::Ref py_to_msgpack(PyObject* obj);

}  // namespace qx::py
