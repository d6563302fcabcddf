#pragma once
// Test-only members over the value bridge: the conversions one at a time and
// the reference routes (through a Value tree) that the direct MessagePack
// codec must match.

#include <Python.h>

namespace qx::py::testing {

PyMethodDef* to_value_dump_def() noexcept;
PyMethodDef* value_roundtrip_def() noexcept;
PyMethodDef* map_value_from_msgpack_def() noexcept;
PyMethodDef* pairs_from_msgpack_def() noexcept;
PyMethodDef* dict_to_pairs_dump_def() noexcept;
PyMethodDef* datetime_to_value_dump_def() noexcept;
PyMethodDef* encode_via_value_def() noexcept;
PyMethodDef* decode_via_value_def() noexcept;
PyMethodDef* int_words_def() noexcept;
PyMethodDef* raise_wire_error_def() noexcept;

}  // namespace qx::py::testing
