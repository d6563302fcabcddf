#pragma once
// QUIC-style varints (RFC 9000, section 16): the top two bits of the first
// byte give the length (1, 2, 4 or 8 bytes), the rest hold the value,
// most significant byte first. Used by values, fdmap indexes and containers;
// frame headers have their own form.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/wire_error.hpp"

namespace qx {

inline constexpr std::uint64_t kVarintMax = (std::uint64_t{1} << 62) - 1;

namespace varint_detail {
template <class T>
[[nodiscard]] inline T load_be(const std::uint8_t* at) noexcept {
  T value;
  std::memcpy(&value, at, sizeof(T));
  if constexpr (std::endian::native == std::endian::little) value = std::byteswap(value);
  return value;
}
}  // namespace varint_detail

struct Varint {
  std::uint64_t value;
  std::size_t length;  // bytes taken: 1, 2, 4 or 8
};

/// Reads a varint of any length at the start of `input`. Error: Truncated.
[[nodiscard]] inline Result<Varint, WireError> read_varint(ByteView input) noexcept {
  if (input.empty()) return fail(WireError::truncated());
  const std::size_t length = std::size_t{1} << (input[0] >> 6);
  if (input.size() < length) return fail(WireError::truncated());
  // One big-endian load per length instead of a byte loop: offset tables
  // are read a million varints at a time.
  const std::uint8_t* at = input.data();
  switch (length) {
    case 1: return Varint{at[0] & 0x3fu, 1};
    case 2: return Varint{(at[0] & 0x3fu) << 8 | at[1], 2};
    case 4: return Varint{varint_detail::load_be<std::uint32_t>(at) & 0x3fffffffu, 4};
    default: return Varint{varint_detail::load_be<std::uint64_t>(at) & kVarintMax, 8};
  }
}

/// Bytes the shortest form of `value` takes (value <= kVarintMax).
[[nodiscard]] constexpr std::size_t varint_length(std::uint64_t value) noexcept {
  return value < (1u << 6) ? 1 : value < (1u << 14) ? 2 : value < (std::uint64_t{1} << 30) ? 4 : 8;
}

/// Appends the shortest form. Error: TooLarge above 2^62-1 (nothing appended).
[[nodiscard]] inline Status<WireError> write_varint(std::uint64_t value, ByteBuffer& out) {
  if (value > kVarintMax) return fail(WireError::too_large());
  const std::size_t length = varint_length(value);
  std::uint8_t* at = out.extend(length);
  const unsigned code = length == 1 ? 0 : length == 2 ? 1 : length == 4 ? 2 : 3;
  for (std::size_t i = length; i-- > 0;) {
    at[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  at[0] = static_cast<std::uint8_t>(at[0] | (code << 6));
  return {};
}

}  // namespace qx
