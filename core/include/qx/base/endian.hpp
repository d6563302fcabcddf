#pragma once
// Big-endian loads and stores through memcpy, so unaligned input is fine and
// the compiler emits one load plus a byte swap.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qx {

template <std::unsigned_integral T>
[[nodiscard]] inline T load_be(const std::uint8_t* at) noexcept {
  T value;
  std::memcpy(&value, at, sizeof(T));
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) value = std::byteswap(value);
  return value;
}

template <std::unsigned_integral T>
inline void store_be(std::uint8_t* at, T value) noexcept {
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) value = std::byteswap(value);
  std::memcpy(at, &value, sizeof(T));
}

/// The big-endian number in the `count` bytes at `at`, a width known only at
/// run time (count <= sizeof(T); 0 for none).
template <std::unsigned_integral T>
[[nodiscard]] inline T load_be_bytes(const std::uint8_t* at, std::size_t count) noexcept {
  T value = 0;
  for (std::size_t i = 0; i < count; ++i) value = static_cast<T>(value << 8 | at[i]);
  return value;
}

/// Stores the low `count` bytes of `value` big-endian at `at`, a width known
/// only at run time (count <= sizeof(T)).
template <std::unsigned_integral T>
inline void store_be_bytes(std::uint8_t* at, T value, std::size_t count) noexcept {
  for (std::size_t i = count; i-- > 0;) {
    at[i] = static_cast<std::uint8_t>(value);
    value = static_cast<T>(value >> 8);
  }
}

}  // namespace qx
