#pragma once
// What ends each part of a URL text, and which parts the formatter writes:
// shared by the parser, the formatter and the writers' checks, so that what
// a writer accepts is what the parser reads back. With the block scans that
// find those bytes, and the literal reader's runs of digits and quoted text.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qx/url/url.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qx::url_detail {

inline constexpr std::string_view kDefaultScheme = "qx";
inline constexpr std::string_view kLibScheme = "lib";
inline constexpr std::string_view kFileScheme = "file";
inline constexpr std::string_view kChainEnd = "://";

// The bits of kEnds: the parts a byte ends.
inline constexpr std::uint8_t kEndsAuthority = 1;  // '/', '?', '#'
inline constexpr std::uint8_t kEndsPath = 2;       // '?', '#'
inline constexpr std::uint8_t kEndsKey = 4;        // '&', '=', '#'
inline constexpr std::uint8_t kEndsValue = 8;      // '&', '#'

inline constexpr std::array<std::uint8_t, 256> kEnds = [] {
  std::array<std::uint8_t, 256> table{};
  table['/'] = kEndsAuthority;
  table['?'] = kEndsAuthority | kEndsPath;
  table['#'] = kEndsAuthority | kEndsPath | kEndsKey | kEndsValue;
  table['&'] = kEndsKey | kEndsValue;
  table['='] = kEndsKey;
  return table;
}();

// The bytes that end a part of `bits`, read from kEnds: at most three.
struct EndBytes {
  std::array<char, 3> bytes{};
  std::size_t count = 0;
};

[[nodiscard]] consteval EndBytes end_bytes(std::uint8_t bits) {
  EndBytes out;
  for (std::size_t c = 0; c < kEnds.size(); ++c) {
    if ((kEnds[c] & bits) == 0) continue;
    if (out.count == out.bytes.size()) throw "more end bytes than a scan compares";
    out.bytes[out.count++] = static_cast<char>(c);
  }
  return out;
}

// The classes of bytes a scan stops at. Each tells one byte (stops) and a
// 16-byte block (block_hits: 0xff in the lanes that stop); url_scan.cpp adds
// the 32-byte block.

/// Any of kBytes (at most three compares a block).
template <char... kBytes>
struct AnyOf {
  static_assert(sizeof...(kBytes) >= 1 && sizeof...(kBytes) <= 3);
  [[nodiscard]] static constexpr bool stops(char c) noexcept { return ((c == kBytes) || ...); }
#if defined(__SSE2__)
  [[nodiscard, gnu::always_inline]] static __m128i block_hits(const char* at) noexcept {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i hits = _mm_setzero_si128();
    ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8(kBytes)))), ...);
    return hits;
  }
#endif
};

/// Any byte outside kLow..kHigh (one add and one signed compare a block:
/// the range moved to the bottom of the signed bytes).
template <char kLow, char kHigh>
struct Outside {
  static_assert(static_cast<unsigned char>(kLow) <= static_cast<unsigned char>(kHigh));
  static constexpr char kShift = static_cast<char>(0x80 - static_cast<unsigned char>(kLow));
  static constexpr char kTop = static_cast<char>(0x80 + static_cast<unsigned char>(kHigh - kLow));
  [[nodiscard]] static constexpr bool stops(char c) noexcept {
    return static_cast<unsigned char>(c - kLow) > static_cast<unsigned char>(kHigh - kLow);
  }
#if defined(__SSE2__)
  [[nodiscard, gnu::always_inline]] static __m128i block_hits(const char* at) noexcept {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_cmpgt_epi8(_mm_add_epi8(block, _mm_set1_epi8(kShift)), _mm_set1_epi8(kTop));
  }
#endif
};

using NotDigit = Outside<'0', '9'>;
using NotZero = Outside<'0', '0'>;
/// What keeps a text between kQuote quotes from being read as a plain str.
template <char kQuote>
using QuotedStops = AnyOf<'\\', kQuote>;

// Named only in decltype: the bytes of end_bytes(kBits) as AnyOf's.
template <std::uint8_t kBits, std::size_t... kAt>
AnyOf<end_bytes(kBits).bytes[kAt]...> any_of_ends(std::index_sequence<kAt...>);

/// The bytes that end a part of kBits, read from kEnds.
template <std::uint8_t kBits>
using EndsOf = decltype(any_of_ends<kBits>(std::make_index_sequence<end_bytes(kBits).count>()));

// The scan of find_first below from `i` on, where text[0, i) holds no stop
// and i is 0 or n >= 16: 16 bytes at a time (64 per step while nothing is
// found), the bytes before and after by one.
template <class Stops>
[[nodiscard]] inline std::size_t find_first_narrow(std::string_view text, std::size_t i = 0) noexcept {
  const char* const p = text.data();
  const std::size_t n = text.size();
#if defined(__SSE2__)
  if (n >= 16) {
    for (; i + 64 <= n; i += 64) {
      const __m128i any = _mm_or_si128(_mm_or_si128(Stops::block_hits(p + i), Stops::block_hits(p + i + 16)),
                                       _mm_or_si128(Stops::block_hits(p + i + 32), Stops::block_hits(p + i + 48)));
      if (_mm_movemask_epi8(any) != 0) break;
    }
    for (; i + 16 <= n; i += 16) {
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(Stops::block_hits(p + i)));
      if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
    if (i == n) return n;
    // The last block again, overlapping what was compared already.
    const std::size_t last = n - 16;
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(Stops::block_hits(p + last))) >> (i - last);
    return mask != 0 ? i + static_cast<std::size_t>(std::countr_zero(mask)) : n;
  }
#endif
  while (i < n && !Stops::stops(p[i])) ++i;
  return i;
}

// From this length on a text is scanned by find_first_wide.
inline constexpr std::size_t kWideFrom = 256;

/// find_first_narrow, 32 bytes at a time where the processor has AVX2
/// (asked once). For EndsOf<kEndsAuthority>, <kEndsPath>, <kEndsKey>,
/// <kEndsValue>, NotDigit, NotZero and QuotedStops<'"'>, <'\''>.
template <class Stops>
[[nodiscard]] std::size_t find_first_wide(std::string_view text) noexcept;

/// The position of the first byte of `text` in the class Stops, or
/// text.size(). Compared by blocks, so that the scan of a long text costs a
/// small part of its copy; a short one stays inline.
template <class Stops>
[[nodiscard]] inline std::size_t find_first(std::string_view text) noexcept {
#if defined(__SSE2__)
  // The first block alone before the loops: most parts of a URL, the
  // pieces of a query above all, end within it.
  if (text.size() >= 16) {
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(Stops::block_hits(text.data())));
    if (mask != 0) return static_cast<std::size_t>(std::countr_zero(mask));
    if (text.size() >= kWideFrom) [[unlikely]] return find_first_wide<Stops>(text);
    return find_first_narrow<Stops>(text, 16);
  }
#endif
  return find_first_narrow<Stops>(text);
}

/// The position of the first byte of `text` that ends a part of `kBits`, or
/// text.size().
template <std::uint8_t kBits>
[[nodiscard]] inline std::size_t find_end(std::string_view text) noexcept {
  return find_first<EndsOf<kBits>>(text);
}

/// Whether the formatter writes a transport or route: present and not empty.
[[nodiscard]] inline bool element_written(const std::optional<std::string>& element) noexcept {
  return element && !element->empty();
}

/// Whether the formatter writes the transport: present and not empty, or
/// present and empty before a scheme holding '~' without a route, where
/// "~~" keeps the scheme's '~' from splitting the chain ("~~a~b").
[[nodiscard]] inline bool transport_written(const Url& url) noexcept {
  if (!url.transport) return false;
  return !url.transport->empty() ||
         (!element_written(url.route) && url.scheme.find('~') != std::string::npos);
}

/// Whether the formatter writes host and port (never for "lib").
[[nodiscard]] inline bool host_written(const Url& url, bool lib) noexcept {
  return url.host && !lib && (url.port || !url.host->empty());
}

/// Whether the formatter writes a query: not for an empty list, nor for a
/// lone entry with an empty key and no value.
[[nodiscard]] inline bool query_written(const UrlParams& params) noexcept {
  if (params.size() != 1) return !params.empty();
  const UrlParams::Entry& only = *params.begin();
  return !only.key.empty() || only.value.kind() != ParamValue::Kind::None;
}

/// Whether a value, written and read back again as often as it is passed
/// on, ends as None: None itself, or a Str or Literal whose text reads as
/// None (" None", an object whose repr() is None), or does so once the
/// parse has taken off its quotes ("'None'", "\"'None'\""). Each hop that
/// changes such a text takes off one pair of quotes, and at most two pairs
/// nest (one of each kind, as a quoted text holds no quote of its own
/// kind), so three hops settle it.
[[nodiscard]] inline bool reads_as_none(const ParamValue& value) {
  if (value.kind() == ParamValue::Kind::None) return true;
  const ParamValue* text = &value;
  ParamValue read;
  for (int hop = 0; hop < 3; ++hop) {
    if (text->kind() != ParamValue::Kind::Str && text->kind() != ParamValue::Kind::Literal) return false;
    read = ParamValue::parse(text->text());
    if (read.kind() == ParamValue::Kind::None) return true;
    text = &read;
  }
  return false;
}

/// Whether the query written reads back as one that is written again, hop
/// after hop: the formatter's rule applied to what the parser makes of a
/// lone entry with an empty key ("?=None" reads as the empty key without a
/// value).
[[nodiscard]] inline bool query_reads_back(const UrlParams& params) {
  if (params.size() != 1) return !params.empty();
  const UrlParams::Entry& only = *params.begin();
  return !only.key.empty() || !reads_as_none(only.value);
}

}  // namespace qx::url_detail
