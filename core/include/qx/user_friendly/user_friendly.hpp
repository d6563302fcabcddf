#pragma once
// Base62 text for byte strings that people read, copy and type: the bytes
// are one big-endian unsigned number written with FULL's digits, most
// significant first. Text holding a hyphen is read as decimal instead, the
// hyphens being group separators.

#include <cstdint>
#include <string>
#include <string_view>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"

namespace qx::user_friendly {

/// Digit value = position: 'A' is 0, 'a' 26, '0' 52, '9' 61.
inline constexpr std::string_view FULL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
/// The digits of hyphenated (decimal) text.
inline constexpr std::string_view DIGITS = "0123456789";

/// The base62 text of `data` read as a big-endian number: "A" for zero (empty
/// input or zero bytes only), else without leading 'A'. Leading zero bytes are
/// not kept. Cannot fail.
[[nodiscard]] std::string encode_full(ByteView data);

/// A byte outside the alphabet that decode chose.
class DecodeError {
 public:
  explicit constexpr DecodeError(std::uint8_t byte) noexcept : byte_(byte) {}
  [[nodiscard]] constexpr std::uint8_t byte() const noexcept { return byte_; }
  /// "invalid userFriendly char 'x'": the byte read as a code point (so a
  /// non-ASCII character shows as its first UTF-8 byte, U+0080..U+00FF),
  /// quoted, with \', \\, \t, \r, \n, \0 and \u{..} for other non-printable
  /// characters.
  [[nodiscard]] std::string message() const;
  friend constexpr bool operator==(DecodeError, DecodeError) noexcept = default;

 private:
  std::uint8_t byte_;
};

/// The bytes that `text` (UTF-8) spells: base 10 when it holds a hyphen
/// (hyphens skipped), else base 62. Zero gives the empty string, any other
/// number its minimal big-endian bytes.
/// Error: the first byte outside the alphabet ("invalid userFriendly char {}").
[[nodiscard]] Result<ByteBuffer, DecodeError> decode(std::string_view text);

}  // namespace qx::user_friendly
