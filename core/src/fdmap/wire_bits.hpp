#pragma once
// Byte-level helpers shared by the fdmap writers, DictView and the editor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "msgpack_writer_shim.hpp"
#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/fdmap/fdmap.hpp"
#include "qx/serialization/msgpack_error.hpp"
#include "qx/typed/varint.hpp"

namespace qx::fdmap_detail {

inline constexpr const char* kMsgpackValue = "fdmap msgpack value";

[[nodiscard]] constexpr bool is_ext_marker(std::uint8_t b) noexcept {
  return (b >= 0xc7 && b <= 0xc9) || (b >= 0xd4 && b <= 0xd8);
}
[[nodiscard]] constexpr bool is_map_marker(std::uint8_t b) noexcept {
  return (b >= 0x80 && b <= 0x8f) || b == 0xde || b == 0xdf;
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

/// A reader error met inside a wire format: truncation stays truncation,
/// everything else becomes that format's own message.
[[nodiscard]] inline WireError from_msgpack(MsgpackError error, const char* message) noexcept {
  return error == MsgpackError::Truncated ? WireError::truncated() : WireError::invalid(message);
}

[[nodiscard]] inline std::uint64_t load_be(const std::uint8_t* at, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | at[i];
  return v;
}

/// The payload of `value` when it is exactly one extension of type 30 using
/// every byte. For this type the MessagePack reader does nothing more than
/// check the header and the payload length, so this gives the same answer as
/// decoding it without building a value.
[[nodiscard]] inline std::optional<ByteView> ext30_payload(ByteView value) noexcept {
  if (value.empty()) return std::nullopt;
  const std::size_t header = ext_header_size(value[0]);
  if (header == 0 || value.size() < header || value[header - 1] != kFdmapExtType) return std::nullopt;
  std::uint64_t length;
  switch (value[0]) {
    case 0xd4: length = 1; break;
    case 0xd5: length = 2; break;
    case 0xd6: length = 4; break;
    case 0xd7: length = 8; break;
    case 0xd8: length = 16; break;
    default: length = load_be(value.data() + 1, header - 2); break;
  }
  if (length != value.size() - header) return std::nullopt;
  return value.subspan(header);
}

/// write_varint for a value already known to fit.
inline void append_varint(ByteBuffer& out, std::uint64_t value) {
  if (!write_varint(value, out)) throw InternalError("fdmap: varint above 2^62-1 after the size check");
}

/// A str header and its bytes; the caller has checked the length.
inline void append_str(ByteBuffer& out, std::string_view text) {
  msgpack::write_str_header(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

[[nodiscard]] constexpr std::size_t str_size(std::string_view text) noexcept {
  return msgpack::str_header_len(text.size()) + text.size();
}

}  // namespace qx::fdmap_detail
