#pragma once
// Big-endian loads and stores through memcpy, so unaligned input is fine and
// the compiler emits one load plus a byte swap.

#include <bit>
#include <concepts>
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

}  // namespace qx
