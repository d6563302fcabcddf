#pragma once
// The fdmap (ext 30) straight between its bytes and a Python dict, without a
// Value tree in between. Results, errors and the order of errors are exactly
// those of fdmap_to_value + pairs_to_dict and of dict_to_pairs +
// fdmap_encode_ext.

#include <Python.h>

#include <optional>

#include <qx/base/bytes.hpp>
#include <qx/base/result.hpp>
#include <qx/base/wire_error.hpp>

#include "bind/ref.hpp"

namespace qx::py {

/// pairs_to_dict(fdmap_to_value(payload)) straight from the bytes of an
/// fdmap payload: the same first-wins dict and conversion errors. The
/// input's errors are fdmap_to_value's and come back first, whatever the
/// conversion met; otherwise the dict, or null with the conversion's error
/// raised.
[[nodiscard]] Result<bind::Ref, WireError> fdmap_to_dict(ByteView payload);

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
