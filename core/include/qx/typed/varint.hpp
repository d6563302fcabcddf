#pragma once
// QUIC-style varints (RFC 9000, section 16): the top two bits of the first
// byte give the length (1, 2, 4 or 8 bytes), the rest hold the value,
// most significant byte first. Used by values, fdmap indexes and containers;
// frame headers have their own form.

#include <cstddef>
#include <cstdint>

#include "qx/base/bytes.hpp"
#include "qx/base/endian.hpp"
#include "qx/base/result.hpp"
#include "qx/base/wire_error.hpp"

namespace qx {

inline constexpr std::uint64_t kVarintMax = (std::uint64_t{1} << 62) - 1;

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
  // are read a million varints at a time. The two-byte form stays two byte
  // loads: a 16-bit load and swap measured slower in those loops.
  const std::uint8_t* at = input.data();
  switch (length) {
    case 1: return Varint{at[0] & 0x3fu, 1};
    case 2: return Varint{(at[0] & 0x3fu) << 8 | at[1], 2};
    case 4: return Varint{load_be<std::uint32_t>(at) & 0x3fffffffu, 4};
    default: return Varint{load_be<std::uint64_t>(at) & kVarintMax, 8};
  }
}

/// Bytes the shortest form of `value` takes (value <= kVarintMax).
[[nodiscard]] constexpr std::size_t varint_length(std::uint64_t value) noexcept {
  return value < (1u << 6) ? 1 : value < (1u << 14) ? 2 : value < (std::uint64_t{1} << 30) ? 4 : 8;
}

/// Writes the shortest form of `value` (<= kVarintMax) at `at`, which has
/// varint_length(value) bytes of room; gives the bytes written. One store per
/// length: typed arrays and fdmap indexes write offsets a million at a time.
inline std::size_t put_varint(std::uint8_t* at, std::uint64_t value) noexcept {
  if (value < (1u << 6)) {
    at[0] = static_cast<std::uint8_t>(value);
    return 1;
  }
  if (value < (1u << 14)) {
    store_be(at, static_cast<std::uint16_t>(value | 0x4000u));
    return 2;
  }
  if (value < (std::uint64_t{1} << 30)) {
    store_be(at, static_cast<std::uint32_t>(value | 0x80000000u));
    return 4;
  }
  store_be(at, value | std::uint64_t{0xc0} << 56);
  return 8;
}

/// Appends the shortest form. Error: TooLarge above 2^62-1 (nothing appended).
[[nodiscard]] inline Status<WireError> write_varint(std::uint64_t value, ByteBuffer& out) {
  if (value > kVarintMax) return fail(WireError::too_large());
  put_varint(out.extend(varint_length(value)), value);
  return {};
}

}  // namespace qx
