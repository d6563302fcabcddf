/*
 * Writes MessagePack str and ext headers into a ByteBuffer and predicts their sizes, so a caller
 * can measure output before writing it. Each length function must agree byte for byte with the
 * matching writer, and both pick the smallest form the length allows.
 */
#pragma once
// TEMPORARY: stands in for qx/serialization/msgpack_writer.hpp until it is on
// main; same names and forms. Delete when switching to the shared header.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "qx/base/bytes.hpp"

namespace qx::msgpack {

// The largest length that the widest forms (a 4-byte length field) can carry.
inline constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();

[[nodiscard]] constexpr std::size_t str_header_len(std::uint64_t n) noexcept {
  // Marker alone below 32, then marker plus a 1-, 2- or 4-byte length: 31 gives 1, 32 gives 2, 256
  // gives 3, 65536 gives 5.
  return n < 32 ? 1 : n <= 0xff ? 2 : n <= 0xffff ? 3 : 5;
}
[[nodiscard]] constexpr std::size_t ext_header_len(std::uint64_t n) noexcept {
  // The fixed sizes take a marker and a type byte; every other size adds a 1-, 2- or 4-byte length
  // field between them.
  if (n == 1 || n == 2 || n == 4 || n == 8 || n == 16) return 2;
  return n <= 0xff ? 3 : n <= 0xffff ? 4 : 6;
}

inline void write_str_header(ByteBuffer& out, std::uint32_t n) {
  if (n < 32) {
    out.push_back(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    out.push_back(0xd9);
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(0xda);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0xdb);
    // The length is written big-endian, most significant byte first.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  }
}

inline void write_ext_header(ByteBuffer& out, std::uint32_t n, std::uint8_t type) {
  switch (n) {
    case 1: out.push_back(0xd4); break;
    case 2: out.push_back(0xd5); break;
    case 4: out.push_back(0xd6); break;
    case 8: out.push_back(0xd7); break;
    case 16: out.push_back(0xd8); break;
    default:
      if (n <= 0xff) {
        out.push_back(0xc7);
        out.push_back(static_cast<std::uint8_t>(n));
      } else if (n <= 0xffff) {
        out.push_back(0xc8);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
      } else {
        out.push_back(0xc9);
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
      }
  }
  // The type byte follows the length in every form, fixed or not.
  out.push_back(type);
}

}  // namespace qx::msgpack
