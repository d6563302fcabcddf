#pragma once
// Element types of the typed extension values: one wire byte each. Codes 0 to
// 11 are fixed-width and share one width table; 12 (str) and 13 (bin) are
// variable-length.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

namespace qx {

enum class Dtype : std::uint8_t {
  U8 = 0,
  I8 = 1,
  U16 = 2,
  I16 = 3,
  U32 = 4,
  I32 = 5,
  U64 = 6,
  I64 = 7,
  F32 = 8,
  F64 = 9,
  Bool = 10,  // written 0 or 1, read true for any non-zero byte
  U256 = 11,  // 32 raw bytes, kept as given
  Str = 12,   // UTF-8
  Bin = 13,
};

/// The native form of a u256 element: its 32 wire bytes.
using U256Bytes = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kFixedDtypeCount = 12;
inline constexpr std::uint8_t kDtypeCount = 14;

/// Bytes per element of the fixed dtypes, indexed by code.
inline constexpr std::array<std::uint8_t, kFixedDtypeCount> kDtypeWidths = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 1, 32};

inline constexpr std::array<std::string_view, kDtypeCount> kDtypeNames = {
    "u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f32", "f64", "bool", "u256", "str", "bin"};

[[nodiscard]] constexpr std::uint8_t dtype_code(Dtype dtype) noexcept { return static_cast<std::uint8_t>(dtype); }
[[nodiscard]] constexpr bool is_fixed(Dtype dtype) noexcept { return dtype_code(dtype) < kFixedDtypeCount; }
/// Element width of a fixed dtype; 0 for str and bin.
[[nodiscard]] constexpr std::size_t dtype_width(Dtype dtype) noexcept {
  return is_fixed(dtype) ? kDtypeWidths[dtype_code(dtype)] : 0;
}
[[nodiscard]] constexpr std::string_view dtype_name(Dtype dtype) noexcept { return kDtypeNames[dtype_code(dtype)]; }

/// The dtype of a wire code; nothing above 13.
[[nodiscard]] constexpr std::optional<Dtype> dtype_from_code(std::uint8_t code) noexcept {
  if (code >= kDtypeCount) return std::nullopt;
  return static_cast<Dtype>(code);
}

/// The dtype of a name ("u8" ... "bin"), compared exactly (case-sensitive,
/// no blanks trimmed); nothing for any other text. Callers that accept only
/// fixed dtypes test is_fixed() on the result.
[[nodiscard]] constexpr std::optional<Dtype> dtype_from_name(std::string_view name) noexcept {
  for (std::uint8_t code = 0; code < kDtypeCount; ++code) {
    if (kDtypeNames[code] == name) return static_cast<Dtype>(code);
  }
  return std::nullopt;
}

/// The native element type of each fixed dtype.
template <class T>
struct DtypeOf;
template <> struct DtypeOf<std::uint8_t> { static constexpr Dtype value = Dtype::U8; };
template <> struct DtypeOf<std::int8_t> { static constexpr Dtype value = Dtype::I8; };
template <> struct DtypeOf<std::uint16_t> { static constexpr Dtype value = Dtype::U16; };
template <> struct DtypeOf<std::int16_t> { static constexpr Dtype value = Dtype::I16; };
template <> struct DtypeOf<std::uint32_t> { static constexpr Dtype value = Dtype::U32; };
template <> struct DtypeOf<std::int32_t> { static constexpr Dtype value = Dtype::I32; };
template <> struct DtypeOf<std::uint64_t> { static constexpr Dtype value = Dtype::U64; };
template <> struct DtypeOf<std::int64_t> { static constexpr Dtype value = Dtype::I64; };
template <> struct DtypeOf<float> { static constexpr Dtype value = Dtype::F32; };
template <> struct DtypeOf<double> { static constexpr Dtype value = Dtype::F64; };
template <> struct DtypeOf<bool> { static constexpr Dtype value = Dtype::Bool; };
template <> struct DtypeOf<U256Bytes> { static constexpr Dtype value = Dtype::U256; };

/// A native type whose values are packed as one fixed dtype: its in-memory
/// size is the wire width, so whole spans pack with one copy on little-endian
/// hosts (bool objects hold 0 or 1).
template <class T>
concept FixedElement = requires { DtypeOf<T>::value; } && sizeof(T) == kDtypeWidths[dtype_code(DtypeOf<T>::value)] &&
                       std::is_trivially_copyable_v<T>;

/// Whether a span of T is laid out exactly as its wire bytes.
template <FixedElement T>
inline constexpr bool kWireLayout = std::endian::native == std::endian::little || sizeof(T) == 1 ||
                                    std::is_same_v<T, U256Bytes>;

/// Reads one little-endian element at `at` (dtype width bytes). bool is true
/// for any non-zero byte.
template <FixedElement T>
[[nodiscard]] inline T load_le(const std::uint8_t* at) noexcept {
  if constexpr (std::is_same_v<T, bool>) {
    return *at != 0;
  } else if constexpr (kWireLayout<T>) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
  } else {
    using Bits = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
    Bits bits;
    std::memcpy(&bits, at, sizeof(T));
    return std::bit_cast<T>(std::byteswap(bits));
  }
}

/// Writes one element little-endian at `at` (bool as 0 or 1).
template <FixedElement T>
inline void store_le(std::uint8_t* at, const T& value) noexcept {
  if constexpr (std::is_same_v<T, bool>) {
    *at = value ? 1 : 0;
  } else if constexpr (kWireLayout<T>) {
    std::memcpy(at, &value, sizeof(T));
  } else {
    using Bits = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
    const Bits bits = std::byteswap(std::bit_cast<Bits>(value));
    std::memcpy(at, &bits, sizeof(T));
  }
}

}  // namespace qx
