#pragma once
// MessagePack straight between bytes and Python objects, without a Value
// tree in between. Results, errors and the order of errors are exactly those
// of decode_value + value_to_py and of py_to_value + encode_to_vec.

#include <Python.h>

#include <optional>

#include <qx/base/bytes.hpp>
#include <qx/base/wire_error.hpp>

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

/// Appends the fdmap (ext 30) of a dict's (or subclass's) items to `out`,
/// written straight from the Python objects: the bytes fdmap_encode_ext
/// writes for dict_to_pairs of it, read the same way (each key and value at
/// depth 0, the same PanicExceptions for a dict that changes). False with the
/// Python exception set for a conversion error (py_to_value's, in the same
/// order); true with `writer_error` set for an item the writer refuses
/// ("fdmap msgpack value": values before keys) or a map too large
/// (TooLarge), `out` then unchanged.
[[nodiscard]] bool py_dict_to_fdmap(PyObject* dict, ByteBuffer& out, std::optional<WireError>& writer_error);

}  // namespace qx::py
