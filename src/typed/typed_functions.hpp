#pragma once
// TypedValue and the typed-value module functions (num_array, var_array,
// typed_map, u256): the pieces their sources share, and the definitions the
// registration table lists. The value bridge needs only typed_value.hpp.

#include <Python.h>

#include <string_view>

#include <qx/base/result.hpp>
#include <qx/serialization/value.hpp>
#include <qx/typed/dtype.hpp>

#include "bind/bind.hpp"

namespace qx::py {

/// TypedValue: one ready Value (U256, or Ext 31..34), fixed when made.
/// Frozen, not constructible from Python; equality is identity.
struct PyTypedValue {
  static constexpr bind::ClassInfo kClass{"qxpyobjects._qxobjects.TypedValue", bind::kFrozen};
  static const bind::ClassDecl& decl();
  Value held;
};

/// A new TypedValue holding `value`.
[[nodiscard]] bind::Ref make_typed_value(Value value);

/// f.template operator()<T>() with T the native element type of a fixed
/// dtype (bool for Bool, U256Bytes for U256).
template <class F>
decltype(auto) with_native_type(Dtype dtype, F&& f) {
  switch (dtype) {
    case Dtype::U8: return f.template operator()<std::uint8_t>();
    case Dtype::I8: return f.template operator()<std::int8_t>();
    case Dtype::U16: return f.template operator()<std::uint16_t>();
    case Dtype::I16: return f.template operator()<std::int16_t>();
    case Dtype::U32: return f.template operator()<std::uint32_t>();
    case Dtype::I32: return f.template operator()<std::int32_t>();
    case Dtype::U64: return f.template operator()<std::uint64_t>();
    case Dtype::I64: return f.template operator()<std::int64_t>();
    case Dtype::F32: return f.template operator()<float>();
    case Dtype::F64: return f.template operator()<double>();
    case Dtype::Bool: return f.template operator()<bool>();
    case Dtype::U256: return f.template operator()<U256Bytes>();
    case Dtype::Str:
    case Dtype::Bin: break;
  }
  throw InternalError("no native element type for a variable dtype");
}

/// Definitions for the registration table (bind::function_step).
PyMethodDef* num_array_def() noexcept;
PyMethodDef* var_array_def() noexcept;
PyMethodDef* typed_map_def() noexcept;
PyMethodDef* u256_def() noexcept;

}  // namespace qx::py
