#pragma once
// The frame varint of request and response headers: 2, 3, 5 or 8 bytes, the
// top two bits of the first byte select the size, the remaining bits are the
// value, most significant byte first. Unlike the QUIC varint of values and
// containers there is no one-byte form.
//
//   first byte  size  value bits
//   00xxxxxx    2     14
//   01xxxxxx    3     22
//   10xxxxxx    5     38
//   11xxxxxx    8     62

#include <cstddef>
#include <cstdint>

#include "qx/base/bytes.hpp"
#include "qx/base/endian.hpp"
#include "qx/base/result.hpp"
#include "qx/base/wire_error.hpp"

namespace qx {

inline constexpr std::uint64_t kFrameVarintMax = (std::uint64_t{1} << 62) - 1;

struct FrameVarint {
  std::uint64_t value;
  std::size_t length;  // bytes taken: 2, 3, 5 or 8
};

/// Reads a frame varint of any size at the start of `data` (a non-minimal
/// form is accepted). Error: Truncated when `data` is empty or shorter than
/// the size its first byte selects.
[[nodiscard]] inline Result<FrameVarint, WireError> read_frame_varint(ByteView data) noexcept {
  if (data.empty()) return fail(WireError::truncated());
  const std::uint8_t* at = data.data();
  switch (at[0] >> 6) {
    case 0:
      if (data.size() < 2) return fail(WireError::truncated());
      return FrameVarint{load_be<std::uint16_t>(at) & 0x3fffu, 2};
    case 1:
      if (data.size() < 3) return fail(WireError::truncated());
      return FrameVarint{std::uint64_t{at[0] & 0x3fu} << 16 | load_be<std::uint16_t>(at + 1), 3};
    case 2:
      if (data.size() < 5) return fail(WireError::truncated());
      return FrameVarint{std::uint64_t{at[0] & 0x3fu} << 32 | load_be<std::uint32_t>(at + 1), 5};
    default:
      if (data.size() < 8) return fail(WireError::truncated());
      return FrameVarint{load_be<std::uint64_t>(at) & kFrameVarintMax, 8};
  }
}

/// Bytes of the smallest form of `value` (value <= kFrameVarintMax).
[[nodiscard]] constexpr std::size_t frame_varint_length(std::uint64_t value) noexcept {
  return value < (std::uint64_t{1} << 14)   ? 2
         : value < (std::uint64_t{1} << 22) ? 3
         : value < (std::uint64_t{1} << 38) ? 5
                                            : 8;
}

/// The next larger size after `length` (2 -> 3 -> 5 -> 8); 8 stays 8.
[[nodiscard]] constexpr std::size_t wider_frame_varint_length(std::size_t length) noexcept {
  return length == 2 ? 3 : length == 3 ? 5 : 8;
}

/// Writes `value` in exactly `length` bytes (2, 3, 5 or 8, at least
/// frame_varint_length(value)) at `at`.
inline void store_frame_varint(std::uint8_t* at, std::uint64_t value, std::size_t length) noexcept {
  const std::uint8_t selector = length == 2 ? 0x00 : length == 3 ? 0x40 : length == 5 ? 0x80 : 0xc0;
  store_be_bytes(at, value, length);
  at[0] = static_cast<std::uint8_t>(at[0] | selector);
}

/// Appends `value` in `length` bytes, a size at least as large as its
/// smallest form; readers take the wider forms as they are. Error: TooLarge
/// above kFrameVarintMax (nothing appended).
[[nodiscard]] inline Status<WireError> write_frame_varint_as(std::uint64_t value, std::size_t length,
                                                            ByteBuffer& out) {
  if (value > kFrameVarintMax) return fail(WireError::too_large());
  if (length < frame_varint_length(value) || (length != 2 && length != 3 && length != 5 && length != 8)) {
    throw InternalError("frame varint size too small for its value");
  }
  store_frame_varint(out.extend(length), value, length);
  return {};
}

/// Appends the smallest form of `value`. Error: TooLarge above
/// kFrameVarintMax (nothing appended).
[[nodiscard]] inline Status<WireError> write_frame_varint(std::uint64_t value, ByteBuffer& out) {
  if (value > kFrameVarintMax) return fail(WireError::too_large());
  const std::size_t length = frame_varint_length(value);
  store_frame_varint(out.extend(length), value, length);
  return {};
}

}  // namespace qx
