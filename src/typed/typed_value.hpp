#pragma once
// TypedValue and the typed extension values (ext 31..34) as seen from the
// value bridge: py_to_value copies a TypedValue's Value out unchanged, and
// value_to_py hands ext 31..34 payloads to typed_ext_to_py.

#include <Python.h>

#include <cstdint>

#include "qx/base/bytes.hpp"
#include "qx/serialization/value.hpp"

namespace qx::py {

/// Whether value_to_py converts an extension of this type through typed_ext_to_py.
[[nodiscard]] constexpr bool is_typed_ext(std::uint8_t type) noexcept { return type >= 31 && type <= 34; }

/// The Value a TypedValue holds, or nullptr when `obj` is not a TypedValue.
[[nodiscard]] const Value* typed_value_of(PyObject* obj) noexcept;

/// The Python object (list or dict) for an ext 31..34 payload: a new
/// reference, or nullptr with ValueError "typed wire error: ..." set.
/// Only for types where is_typed_ext holds.
[[nodiscard]] PyObject* typed_ext_to_py(std::uint8_t type, ByteView payload);

}  // namespace qx::py
