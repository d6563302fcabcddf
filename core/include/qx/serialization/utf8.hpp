#pragma once
// UTF-8 validation (well-formed sequences only: no overlong forms, no
// surrogates, nothing above U+10FFFF). ASCII runs are checked 16 bytes at a
// time; text that is mostly ASCII costs little more than a pass over memory.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qx/base/bytes.hpp"

namespace qx {

enum class Utf8Kind : std::uint8_t {
  Ascii,    // valid, every byte below 0x80
  Unicode,  // valid, with at least one multi-byte sequence
  Invalid,
};

namespace utf8_detail {

inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Offset of the first byte with its top bit set in a word loaded from memory
// (mask != 0 holds only top bits).
[[nodiscard]] inline std::size_t first_high_byte(std::uint64_t mask) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(mask)) / 8;
  }
}

[[nodiscard]] inline bool is_continuation(std::uint8_t b) noexcept { return (b & 0xc0) == 0x80; }

// Validates the sequence that starts at s[0] (a byte >= 0x80) and returns
// its length, or 0 when it is not well formed. `left` counts s[0] too.
[[nodiscard]] inline std::size_t sequence_length(const std::uint8_t* s, std::size_t left) noexcept {
  const std::uint8_t lead = s[0];
  if (lead < 0xc2) return 0;  // stray continuation or overlong 2-byte form
  if (lead < 0xe0) return left >= 2 && is_continuation(s[1]) ? 2 : 0;
  if (lead < 0xf0) {
    if (left < 3) return 0;
    // E0 needs A0..BF (no overlong), ED needs 80..9F (no surrogates).
    const std::uint8_t lo = lead == 0xe0 ? 0xa0 : 0x80;
    const std::uint8_t hi = lead == 0xed ? 0x9f : 0xbf;
    return s[1] >= lo && s[1] <= hi && is_continuation(s[2]) ? 3 : 0;
  }
  if (lead > 0xf4 || left < 4) return 0;
  // F0 needs 90..BF (no overlong), F4 needs 80..8F (nothing above U+10FFFF).
  const std::uint8_t lo = lead == 0xf0 ? 0x90 : 0x80;
  const std::uint8_t hi = lead == 0xf4 ? 0x8f : 0xbf;
  return s[1] >= lo && s[1] <= hi && is_continuation(s[2]) && is_continuation(s[3]) ? 4 : 0;
}

}  // namespace utf8_detail

namespace utf8_detail {

// The general walk from offset i: ASCII in blocks of 16 and 8 bytes,
// anything else sequence by sequence.
[[nodiscard]] inline Utf8Kind walk(const std::uint8_t* text, std::size_t size, std::size_t i, bool ascii) noexcept {
  while (i < size) {
    if (size - i >= 16) {
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, text + i, 8);
      std::memcpy(&b, text + i + 8, 8);
      if (((a | b) & kHighBits) == 0) {
        i += 16;
        continue;
      }
      // Jump straight to the first non-ASCII byte of the block.
      i += (a & kHighBits) != 0 ? first_high_byte(a & kHighBits) : 8 + first_high_byte(b & kHighBits);
    } else if (size - i >= 8) {
      std::uint64_t a;
      std::memcpy(&a, text + i, 8);
      if ((a & kHighBits) == 0) {
        i += 8;
        continue;
      }
      i += first_high_byte(a & kHighBits);
    } else if (text[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_length(text + i, size - i);
    if (n == 0) return Utf8Kind::Invalid;
    ascii = false;
    i += n;
  }
  return ascii ? Utf8Kind::Ascii : Utf8Kind::Unicode;
}

// Whether the 1..16 bytes at text are all ASCII: two overlapping loads
// cover any length without reading outside the text.
[[nodiscard]] inline bool short_is_ascii(const std::uint8_t* text, std::size_t size) noexcept {
  std::uint64_t bits;
  if (size >= 8) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, text, 8);
    std::memcpy(&b, text + size - 8, 8);
    bits = a | b;
  } else if (size >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, text, 4);
    std::memcpy(&b, text + size - 4, 4);
    bits = a | b;
  } else {
    bits = size == 0 ? 0u : text[0] | text[size / 2] | text[size - 1];
  }
  return (bits & kHighBits) == 0;
}

}  // namespace utf8_detail

/// Classifies `text` as ASCII, other valid UTF-8, or invalid.
[[nodiscard]] inline Utf8Kind utf8_kind(const std::uint8_t* text, std::size_t size) noexcept {
  // Most strings are short ASCII keys and values: settle those at once.
  if (size <= 16 && utf8_detail::short_is_ascii(text, size)) return Utf8Kind::Ascii;
  return utf8_detail::walk(text, size, 0, true);
}

[[nodiscard]] inline Utf8Kind utf8_kind(ByteView text) noexcept { return utf8_kind(text.data(), text.size()); }

[[nodiscard]] inline bool is_valid_utf8(ByteView text) noexcept { return utf8_kind(text) != Utf8Kind::Invalid; }

}  // namespace qx
