#pragma once
// UrlError: why a URL text did not parse. Each kind carries the offending
// piece of text; its display is the kind's prefix followed by that text
// (the same words reach Python as ValueError).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

enum class UrlErrorKind : std::uint8_t {
  InvalidUrl = 0,            // carries the whole input
  InvalidProtocolChain = 1,  // carries the chain: the text before the first "://"
  MissingHostname = 2,       // carries the whole input
  InvalidHostname = 3,       // carries the authority (host and port), or a helper's input
};

inline constexpr std::array<std::string_view, 4> kUrlErrorPrefixes = {
    "Invalid URL: ",
    "Invalid protocol chain: ",
    "Missing hostname in URL: ",
    "Invalid hostname: ",
};
static_assert(static_cast<std::size_t>(UrlErrorKind::InvalidHostname) + 1 == kUrlErrorPrefixes.size());

struct UrlError {
  UrlErrorKind kind;
  std::string text;

  /// "Invalid URL: {text}", "Invalid protocol chain: {text}",
  /// "Missing hostname in URL: {text}" or "Invalid hostname: {text}".
  [[nodiscard]] std::string display() const {
    const std::string_view prefix = kUrlErrorPrefixes[static_cast<std::size_t>(kind)];
    std::string out;
    out.reserve(prefix.size() + text.size());
    out += prefix;
    out += text;
    return out;
  }

  friend bool operator==(const UrlError&, const UrlError&) = default;
};

}  // namespace qx
