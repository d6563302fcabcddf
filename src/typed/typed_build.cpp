// The typed-value module functions: num_array, var_array, typed_map, u256.
// List arguments are read one element at a time (bind::ListReader);
// elements are collected into one native buffer per column and packed once
// by the core builders.
#include <Python.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <format>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qx/base/bytes.hpp>
#include <qx/typed/typed.hpp>

#include "bind/errors.hpp"
#include "bind/long_digits.hpp"
#include "bind/readers.hpp"
#include "typed/typed_functions.hpp"

namespace qx::py {
namespace {

using bind::Ref;

// ---- errors ------------------------------------------------------------------------

[[gnu::cold]] Ref raise_unknown(std::string_view prefix, std::string_view name, std::string_view expected) {
  std::string text(prefix);
  text += " '";
  text += name;
  text += "' (expected ";
  text += expected;
  text += ')';
  return bind::raise_value_error(text);
}

// Visits the items of `list` in order with a new reference each
// (bind::ListReader: items appended meanwhile are not taken, a list that
// shrinks ends the walk).
template <class Visit>
bool walk_list(bind::ListReader& reader, Visit&& visit) {
  while (Ref item = reader.next()) {
    if (!visit(std::move(item))) return false;
  }
  return true;
}

// ---- fixed-width elements ----------------------------------------------------------

// The native values of one column; never holds more than its capacity (the
// list's starting length).
template <class T>
class NativeColumn {
 public:
  explicit NativeColumn(std::size_t capacity) : data_(std::make_unique_for_overwrite<T[]>(capacity)) {}
  void push(const T& value) noexcept { data_[size_++] = value; }
  [[nodiscard]] std::span<const T> view() const noexcept { return {data_.get(), size_}; }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0;
};

// binary32 rounding of a double without the undefined out-of-range cast:
// beyond the largest float, round to nearest (ties to even give infinity).
float narrow_to_f32(double value) noexcept {
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)) {
    const double half_ulp = std::ldexp(1.0, FLT_MAX_EXP - FLT_MANT_DIG - 1);
    const float bound = std::fabs(value) >= static_cast<double>(FLT_MAX) + half_ulp ? HUGE_VALF : FLT_MAX;
    return std::signbit(value) ? -bound : bound;
  }
  return static_cast<float>(value);
}

// The 32 bytes of a u256 (the function u256 and "u256" elements).
bool u256_bytes(PyObject* obj, U256Bytes& out) {
  ByteView direct;
  ByteBuffer copies;
  bool copied = false;
  if (!bind::extract_byte_string(obj, direct, copies, copied)) {
    // An ordinary error only means that the value is unusable, and the
    // caller learns just that. What is not an ordinary error passes on as it
    // is: a KeyboardInterrupt or SystemExit, a MemoryError, any other
    // BaseException, and a PanicException from Python code.
    bind::resume_panic_if_set();
    if (!bind::clear_if_replaceable()) return false;
    bind::raise_value_error("u256 expects bytes/bytearray/list[int] of length 32");
    return false;
  }
  const ByteView bytes = copied ? copies.view() : direct;
  if (bytes.size() != out.size()) {
    bind::raise_value_error(std::format("u256 must be exactly 32 bytes, got {}", bytes.size()));
    return false;
  }
  std::memcpy(out.data(), bytes.data(), out.size());
  return true;
}

// One element as the native value of its dtype; the converter's own error.
template <class T>
bool to_native(PyObject* obj, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    return bind::Converter<bool>::convert(obj, out);
  } else if constexpr (std::is_same_v<T, U256Bytes>) {
    return u256_bytes(obj, out);
  } else if constexpr (std::is_same_v<T, double>) {
    if (PyFloat_CheckExact(obj)) {
      out = PyFloat_AS_DOUBLE(obj);
      return true;
    }
    return bind::Converter<double>::convert(obj, out);
  } else if constexpr (std::is_same_v<T, float>) {
    double wide = 0;
    if (!to_native(obj, wide)) return false;
    out = narrow_to_f32(wide);
    return true;
  } else {
    // Exact ints in range need no call; the rest (and every error) take
    // the binding layer's converter.
    if (PyLong_CheckExact(obj)) {
      std::uint64_t word = 0;
      const bind::IntWord kind = bind::exact_int_word(obj, word);
      if (kind == bind::IntWord::kSigned && std::in_range<T>(static_cast<std::int64_t>(word))) {
        out = static_cast<T>(static_cast<std::int64_t>(word));
        return true;
      }
      if (kind == bind::IntWord::kUnsigned && std::is_same_v<T, std::uint64_t>) {
        out = static_cast<T>(word);
        return true;
      }
    }
    return bind::Converter<T>::convert(obj, out);
  }
}

template <class T>
std::optional<NativeColumn<T>> read_fixed(PyObject* list) {
  bind::ListReader reader(list);
  NativeColumn<T> column(static_cast<std::size_t>(reader.start_size()));
  const bool ok = walk_list(reader, [&](Ref item) {
    T value{};
    if (!to_native(item.get(), value)) return false;
    column.push(value);
    return true;
  });
  if (!ok) return std::nullopt;
  return column;
}

// ---- variable-length elements ------------------------------------------------------

// str or bin items: views into the str and bytes objects it keeps alive, or
// into its own copies (bytearrays, sequences of ints).
class VarColumn {
 public:
  explicit VarColumn(std::size_t capacity) {
    keep_.reserve(capacity);
    items_.reserve(capacity);
  }

  bool add(VarKind kind, Ref item) {
    return kind == VarKind::Str ? add_str(std::move(item)) : add_bin(std::move(item));
  }

  /// The items in order; valid while the column lives.
  [[nodiscard]] std::span<const ByteView> views() {
    views_.clear();
    views_.reserve(items_.size());
    for (const Item& item : items_) {
      views_.push_back(item.data != nullptr ? ByteView(item.data, item.size)
                                            : copies_.view().subspan(item.offset, item.size));
    }
    return views_;
  }

 private:
  struct Item {
    const std::uint8_t* data;  // null: at offset in copies_
    std::size_t offset;
    std::size_t size;
  };

  bool add_str(Ref item) {
    if (!PyUnicode_Check(item.get())) return bind::raise_type_mismatch(item.get(), "str");
    Py_ssize_t size = 0;
    // The UTF-8 form is cached by the str object, which keep_ holds.
    const char* utf8 = PyUnicode_AsUTF8AndSize(item.get(), &size);
    if (utf8 == nullptr) return false;
    items_.push_back({reinterpret_cast<const std::uint8_t*>(utf8), 0, static_cast<std::size_t>(size)});
    keep_.push_back(std::move(item));
    return true;
  }

  bool add_bin(Ref item) {
    ByteView direct;
    bool copied = false;
    const std::size_t offset = copies_.size();
    if (!bind::extract_byte_string(item.get(), direct, copies_, copied)) return false;
    if (copied) {
      items_.push_back({nullptr, offset, copies_.size() - offset});
    } else {
      items_.push_back({direct.data(), 0, direct.size()});
      keep_.push_back(std::move(item));
    }
    return true;
  }

  std::vector<Ref> keep_;
  std::vector<Item> items_;
  ByteBuffer copies_;
  std::vector<ByteView> views_;
};

std::optional<VarColumn> read_var(PyObject* list, VarKind kind) {
  bind::ListReader reader(list);
  VarColumn column(static_cast<std::size_t>(reader.start_size()));
  if (!walk_list(reader, [&](Ref item) { return column.add(kind, std::move(item)); })) return std::nullopt;
  return column;
}

// ---- the functions -----------------------------------------------------------------

constexpr std::string_view kNumArrayExpected = "u8..i64/f32/f64/bool/u256";
constexpr std::string_view kTypedMapExpected = "u8..i64/f32/f64/bool/u256/str/bin";

Ref u256(PyObject* value) {
  U256Bytes bytes;
  if (!u256_bytes(value, bytes)) return {};
  return make_typed_value(Value::u256(bytes));
}

Ref num_array(bind::List data, std::string_view dtype) {
  const auto found = dtype_from_name(dtype);
  if (!found || !is_fixed(*found)) return raise_unknown("num_array: unknown dtype", dtype, kNumArrayExpected);
  return with_native_type(*found, [&]<class T>() -> Ref {
    auto column = read_fixed<T>(data.obj);
    if (!column) return {};
    auto value = qx::num_array<T>(column->view());
    if (!value) return bind::typed_wire_error_to_pyerr(value.error());
    return make_typed_value(std::move(*value));
  });
}

// One typed-map column; null with the error set.
std::optional<Region> build_column(PyObject* list, std::string_view dtype_name) {
  const auto dtype = dtype_from_name(dtype_name);
  if (!dtype) {
    raise_unknown("typed_map: unknown dtype", dtype_name, kTypedMapExpected);
    return std::nullopt;
  }
  if (!is_fixed(*dtype)) {
    const VarKind kind = *dtype == Dtype::Str ? VarKind::Str : VarKind::Bin;
    auto column = read_var(list, kind);
    if (!column) return std::nullopt;
    auto region = build_region(kind, column->views());
    if (!region) {
      bind::typed_wire_error_to_pyerr(region.error());
      return std::nullopt;
    }
    return std::move(*region);
  }
  return with_native_type(*dtype, [&]<class T>() -> std::optional<Region> {
    auto column = read_fixed<T>(list);
    if (!column) return std::nullopt;
    return build_region<T>(column->view());
  });
}

Ref typed_map(bind::List keys, std::string_view key_dtype, bind::List vals, std::string_view val_dtype,
              std::optional<bool> sorted) {
  const Py_ssize_t key_count = PyList_GET_SIZE(keys.obj);
  const Py_ssize_t value_count = PyList_GET_SIZE(vals.obj);
  if (key_count != value_count) {
    return bind::raise_value_error(
        std::format("typed_map: keys/vals length mismatch ({} vs {})", key_count, value_count));
  }
  auto key_region = build_column(keys.obj, key_dtype);
  if (!key_region) return {};
  auto value_region = build_column(vals.obj, val_dtype);
  if (!value_region) return {};
  // Lists that changed length during the walks are caught here.
  auto value = build_typed_map(std::move(*key_region), std::move(*value_region), sorted.value_or(true) ? 1 : 0);
  if (!value) return bind::typed_wire_error_to_pyerr(value.error());
  return make_typed_value(std::move(*value));
}

Ref var_array(bind::List items, std::string_view kind, std::optional<std::string_view> layout) {
  VarKind var_kind;
  if (kind == "str") {
    var_kind = VarKind::Str;
  } else if (kind == "bin") {
    var_kind = VarKind::Bin;
  } else {
    return raise_unknown("var_array: unknown kind", kind, "str|bin");
  }
  auto column = read_var(items.obj, var_kind);
  if (!column) return {};
  // The layout is looked at only once the items are read.
  const std::string_view chosen = layout.value_or("seq");
  if (chosen != "seq" && chosen != "dir") return raise_unknown("var_array: unknown layout", chosen, "seq|dir");
  auto value = chosen == "seq" ? var_array_seq(var_kind, column->views()) : var_array_dir(var_kind, column->views());
  if (!value) return bind::typed_wire_error_to_pyerr(value.error());
  return make_typed_value(std::move(*value));
}

constexpr char kU256Doc[] =
    "u256(value)\n--\n\n"
    "Оборачивает 32 байта (bytes, bytearray или список целых 0..255) в TypedValue, который "
    "кодируется как 256-битное беззнаковое значение.";
constexpr char kNumArrayDoc[] =
    "num_array(data, dtype)\n--\n\n"
    "Упаковывает список чисел в типизированный массив (расширение 31) с типом элемента dtype: "
    "u8, i8, u16, i16, u32, i32, u64, i64, f32, f64, bool или u256.";
constexpr char kVarArrayDoc[] =
    "var_array(items, kind, layout=\"seq\")\n--\n\n"
    "Упаковывает список строк (kind=\"str\") или байтовых строк (kind=\"bin\") в массив переменной "
    "длины: layout=\"seq\" (расширение 32) или \"dir\" с таблицей смещений (расширение 33).";
constexpr char kTypedMapDoc[] =
    "typed_map(keys, key_dtype, vals, val_dtype, sorted=True)\n--\n\n"
    "Упаковывает два списка одинаковой длины в типизированный словарь (расширение 34) со столбцом "
    "ключей и столбцом значений. sorted отмечает, что ключи уже упорядочены по их байтам; порядок "
    "не проверяется.";

}  // namespace

PyMethodDef* num_array_def() noexcept { return bind::function<&num_array, kNumArrayDoc>(); }
PyMethodDef* var_array_def() noexcept { return bind::function<&var_array, kVarArrayDoc>(); }
PyMethodDef* typed_map_def() noexcept { return bind::function<&typed_map, kTypedMapDoc>(); }
PyMethodDef* u256_def() noexcept { return bind::function<&u256, kU256Doc>(); }

}  // namespace qx::py
