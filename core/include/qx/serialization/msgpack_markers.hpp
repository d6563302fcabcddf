#pragma once
// Marker tests for code that judges a value by its first bytes without
// running the reader (msgpack_reader.hpp handles every marker):
//
//   marker          family          header bytes
//   0x80..0x8f      fixmap          1
//   0xde, 0xdf      map 16, map 32  3, 5            (marker, count)
//   0xd4..0xd8      fixext 1..16    2               (marker, type)
//   0xc7..0xc9      ext 8, 16, 32   3, 4, 6         (marker, length, type)

#include <cstddef>
#include <cstdint>
#include <optional>

#include "qx/base/bytes.hpp"
#include "qx/base/endian.hpp"

namespace qx::msgpack {

[[nodiscard]] constexpr bool is_map_marker(std::uint8_t marker) noexcept {
  return (marker >= 0x80 && marker <= 0x8f) || marker == 0xde || marker == 0xdf;
}

[[nodiscard]] constexpr bool is_ext_marker(std::uint8_t marker) noexcept {
  return (marker >= 0xc7 && marker <= 0xc9) || (marker >= 0xd4 && marker <= 0xd8);
}

/// Bytes of the extension header that `marker` starts: 2 for fixext, 3, 4
/// or 6 for ext 8/16/32; 0 for any other marker.
[[nodiscard]] constexpr std::size_t ext_header_size(std::uint8_t marker) noexcept {
  if (marker >= 0xd4 && marker <= 0xd8) return 2;
  switch (marker) {
    case 0xc7: return 3;
    case 0xc8: return 4;
    case 0xc9: return 6;
    default: return 0;
  }
}

struct ExtHeader {
  std::size_t size;      // header bytes, as ext_header_size
  std::uint64_t length;  // payload bytes it declares
  std::uint8_t type;
};

/// The extension header at the start of `value`; nullopt when `value` does
/// not start with an extension marker or stops inside the header. The
/// declared length is not compared with the bytes that follow.
[[nodiscard]] inline std::optional<ExtHeader> read_ext_header(ByteView value) noexcept {
  if (value.empty()) return std::nullopt;
  const std::size_t size = ext_header_size(value[0]);
  if (size == 0 || value.size() < size) return std::nullopt;
  std::uint64_t length;
  switch (value[0]) {
    case 0xd4: length = 1; break;
    case 0xd5: length = 2; break;
    case 0xd6: length = 4; break;
    case 0xd7: length = 8; break;
    case 0xd8: length = 16; break;
    case 0xc7: length = value[1]; break;
    case 0xc8: length = load_be<std::uint16_t>(value.data() + 1); break;
    default: length = load_be<std::uint32_t>(value.data() + 1); break;
  }
  return ExtHeader{size, length, value[size - 1]};
}

}  // namespace qx::msgpack
