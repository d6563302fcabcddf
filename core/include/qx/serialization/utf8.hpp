#pragma once
// UTF-8 validation (well-formed sequences only: no overlong forms, no
// surrogates, nothing above U+10FFFF). ASCII runs are checked 16 bytes at a
// time; text that is mostly ASCII costs little more than a pass over memory.
// The same pass measures what a decoder needs to size its result (code
// points, the widest one), so that valid text is never validated twice.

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

/// What one validating pass learns about UTF-8 text.
struct Utf8Scan {
  Utf8Kind kind = Utf8Kind::Ascii;
  /// Valid text: bytes per code point of the narrowest fixed-width form
  /// that holds every code point: 1 (all below U+0100), 2 (all below
  /// U+10000) or 4.
  std::uint8_t width = 1;
  /// Valid text: its number of code points.
  std::size_t code_points = 0;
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

// The general walk from offset i (bytes before it are ASCII): ASCII in
// blocks of 16 and 8 bytes, multi-byte sequences one after another (text
// in other scripts comes as runs of them).
[[nodiscard]] inline Utf8Scan walk(const std::uint8_t* text, std::size_t size, std::size_t i) noexcept {
  std::size_t continuation = 0;  // bytes that do not start a code point
  std::uint8_t max_lead = 0;     // largest lead byte of a multi-byte sequence
  while (i < size) {
    if (text[i] >= 0x80) {
      do {
        const std::size_t n = sequence_length(text + i, size - i);
        if (n == 0) return {Utf8Kind::Invalid, 1, 0};
        max_lead = text[i] > max_lead ? text[i] : max_lead;
        continuation += n - 1;
        i += n;
      } while (i < size && text[i] >= 0x80);
      continue;
    }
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
    } else {
      ++i;
    }
  }
  if (max_lead == 0) return {Utf8Kind::Ascii, 1, size};
  // C2..C3 lead U+0080..U+00FF, C4..EF up to U+FFFF, F0..F4 the rest.
  const std::uint8_t width = max_lead < 0xc4 ? 1 : max_lead < 0xf0 ? 2 : 4;
  return {Utf8Kind::Unicode, width, size - continuation};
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

/// Validates `text` and measures it (Utf8Scan).
[[nodiscard]] inline Utf8Scan utf8_scan(const std::uint8_t* text, std::size_t size) noexcept {
  // Most strings are short ASCII keys and values: settle those at once.
  if (size <= 16 && utf8_detail::short_is_ascii(text, size)) return {Utf8Kind::Ascii, 1, size};
  return utf8_detail::walk(text, size, 0);
}

[[nodiscard]] inline Utf8Scan utf8_scan(ByteView text) noexcept { return utf8_scan(text.data(), text.size()); }

/// Classifies `text` as ASCII, other valid UTF-8, or invalid.
[[nodiscard]] inline Utf8Kind utf8_kind(const std::uint8_t* text, std::size_t size) noexcept {
  return utf8_scan(text, size).kind;
}

[[nodiscard]] inline Utf8Kind utf8_kind(ByteView text) noexcept { return utf8_kind(text.data(), text.size()); }

[[nodiscard]] inline bool is_valid_utf8(ByteView text) noexcept { return utf8_kind(text) != Utf8Kind::Invalid; }

}  // namespace qx
