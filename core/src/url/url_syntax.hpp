#pragma once
// What ends each part of a URL text, and which parts the formatter writes:
// shared by the parser, the formatter and the writers' checks, so that what
// a writer accepts is what the parser reads back.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qx/url/url.hpp"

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

/// The position of the first byte of `text` that ends a part of `bits`, or
/// text.size().
[[nodiscard]] inline std::size_t find_end(std::string_view text, std::uint8_t bits) noexcept {
  std::size_t i = 0;
  while (i < text.size() && (kEnds[static_cast<unsigned char>(text[i])] & bits) == 0) ++i;
  return i;
}

/// Whether the formatter writes a transport or route: present and not empty.
[[nodiscard]] inline bool element_written(const std::optional<std::string>& element) noexcept {
  return element && !element->empty();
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

}  // namespace qx::url_detail
