#pragma once
// Byte-level helpers shared by the fdmap writers, DictView and the editor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qx/base/bytes.hpp"
#include "qx/base/endian.hpp"
#include "qx/base/result.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/fdmap/fdmap.hpp"
#include "qx/serialization/msgpack_error.hpp"
#include "qx/serialization/msgpack.hpp"
#include "qx/serialization/msgpack_writer.hpp"
#include "qx/serialization/utf8.hpp"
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

/// One key, read as decode_value_ref would read it (same errors) but without
/// building a value: str keys, nearly all of them, are read here; anything
/// else goes through the reader. Only a str marker can give a str.
struct Key {
  std::string_view text;  // str keys only
  bool is_str;
};

[[nodiscard]] inline Result<Key, MsgpackError> read_key(ByteView in, std::size_t& cursor) {
  if (cursor < in.size()) {
    const std::uint8_t m = in[cursor];
    std::size_t header = 0;
    std::uint64_t length = 0;
    if ((m & 0xe0) == 0xa0) {
      header = 1;
      length = m & 0x1fu;
    } else if (m >= 0xd9 && m <= 0xdb) {
      const std::size_t width = std::size_t{1} << (m - 0xd9);
      if (in.size() - cursor < 1 + width) return fail(MsgpackError::Truncated);
      const std::uint8_t* at = in.data() + cursor + 1;
      length = width == 1 ? at[0] : width == 2 ? load_be<std::uint16_t>(at) : load_be<std::uint32_t>(at);
      header = 1 + width;
    }
    if (header != 0) {
      const std::size_t start = cursor + header;
      if (length > in.size() - start) return fail(MsgpackError::Truncated);
      const ByteView text = in.subspan(start, static_cast<std::size_t>(length));
      if (!is_valid_utf8(text)) return fail(MsgpackError::InvalidUtf8);
      cursor = start + static_cast<std::size_t>(length);
      return Key{as_text(text), true};
    }
  }
  if (auto value = decode_value_ref(in, cursor, false); !value) return fail(value.error());
  return Key{{}, false};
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
    case 0xc7: length = value[1]; break;
    case 0xc8: length = load_be<std::uint16_t>(value.data() + 1); break;
    default: length = load_be<std::uint32_t>(value.data() + 1); break;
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
