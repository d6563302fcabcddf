#pragma once
// ParamValue: the typed value of one URL query parameter, read from its text
// by the rules of Python literals (ParamValue::parse) and written back in the
// form Python's repr gives (Url::write_parts, format_float_repr).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qx {

class ParamValue {
 public:
  /// The variants in tag order (the tag number is the index).
  enum class Kind : std::uint8_t { None = 0, Bool = 1, Int = 2, Float = 3, Str = 4, Literal = 5 };

  ParamValue() noexcept = default;  // None
  [[nodiscard]] static ParamValue boolean(bool value) noexcept { return ParamValue(Storage(std::in_place_index<1>, value)); }
  [[nodiscard]] static ParamValue integer(std::int64_t value) noexcept {
    return ParamValue(Storage(std::in_place_index<2>, value));
  }
  [[nodiscard]] static ParamValue floating(double value) noexcept { return ParamValue(Storage(std::in_place_index<3>, value)); }
  [[nodiscard]] static ParamValue str(std::string text) noexcept {
    return ParamValue(Storage(std::in_place_index<4>, std::move(text)));
  }
  /// Text of a literal that the Python layer evaluates (ast.literal_eval).
  [[nodiscard]] static ParamValue literal(std::string text) noexcept {
    return ParamValue(Storage(std::in_place_index<5>, std::move(text)));
  }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // Each accessor requires the matching kind (else InternalError).
  [[nodiscard]] bool as_bool() const { return get<1>(); }
  [[nodiscard]] std::int64_t as_int() const { return get<2>(); }
  [[nodiscard]] double as_float() const { return get<3>(); }
  /// The text of a Str or a Literal.
  [[nodiscard]] const std::string& text() const { return value_.index() == 4 ? get<4>() : get<5>(); }

  /// Reads a parameter's raw text; never fails. In order, the first that applies:
  ///  1. trim tab, LF, FF, CR and space (only these); nothing left: Str(raw);
  ///  2. "None", "True", "False";
  ///  3. a Python int literal (sign, 0b/0o/0x, single '_' separators, no
  ///     leading zeros in decimal) of magnitude <= 2^127-1: Int when it fits
  ///     64 bits, else Literal of the trimmed text;
  ///  4. a Python float literal without inf/nan: Float, correctly rounded,
  ///     overflow to +-inf and underflow to +-0.0 as Python's float() does;
  ///  5. 'text' or "text" without a backslash or that quote inside: Str(text);
  ///  6. (...), [...] or {...}: Literal of the trimmed text;
  ///  7. Str(raw), untrimmed.
  [[nodiscard]] static ParamValue parse(std::string_view raw);

  friend bool operator==(const ParamValue&, const ParamValue&) = default;

 private:
  // Str (index 4) and Literal (index 5) are told apart by index, not type.
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, std::string>;

  explicit ParamValue(Storage value) noexcept : value_(std::move(value)) {}

  template <std::size_t Index>
  [[nodiscard]] const std::variant_alternative_t<Index, Storage>& get() const {
    const auto* held = std::get_if<Index>(&value_);
    if (held == nullptr) [[unlikely]] wrong_kind();
    return *held;
  }
  [[noreturn]] static void wrong_kind();

  Storage value_;
};

/// Longest text write_float_repr produces ("-1.7976931348623157e+308" is 24).
inline constexpr std::size_t kFloatReprMax = 32;

/// Writes repr(x) as Python prints a float (shortest digits that read back
/// as x; positional for decimal exponents -4..15, else d.ddde+XX; "inf",
/// "-inf", "nan") to `out`, which holds kFloatReprMax bytes. Returns the length.
std::size_t write_float_repr(double x, char* out) noexcept;

/// repr(x) as a new string.
[[nodiscard]] std::string format_float_repr(double x);

}  // namespace qx
