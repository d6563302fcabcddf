#pragma once
// Key reading and index writing private to fdmap: shared by the fdmap
// writers, DictView and the editor.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qx/base/bytes.hpp"
#include "qx/base/endian.hpp"
#include "qx/base/result.hpp"
#include "qx/serialization/msgpack_error.hpp"
#include "qx/serialization/msgpack.hpp"
#include "qx/serialization/msgpack_writer.hpp"
#include "qx/serialization/utf8.hpp"
#include "qx/typed/varint.hpp"

namespace qx::fdmap_detail {

inline constexpr const char* kMsgpackValue = "fdmap msgpack value";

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
