#pragma once
// UrlError: why a URL text did not parse, or why a write to one part of a
// Url was refused. A parse error carries the offending piece of text and
// displays as the kind's text followed by it; a refused write displays as
// the kind's text, naming the part being written and the character, with
// the text it carries in place of "{}": a parameter's key quoted, or the
// part written for a write that would leave nothing after "://". Both reach
// Python as ValueError with the same words. A port that does not read adds
// a note to InvalidHostname, whose text stays the parser's.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

enum class UrlErrorKind : std::uint8_t {
  // The parser's errors.
  InvalidUrl = 0,            // carries the whole input
  InvalidProtocolChain = 1,  // carries the chain: the text before the first "://"
  MissingHostname = 2,       // carries the whole input
  InvalidHostname = 3,       // carries the authority (host and port), or a helper's input
  // A write refused: the text would read back with another part changed, or
  // would not parse (Url::set_transport and the other writers).
  TransportEndsChain = 4,
  RouteEndsChain = 5,
  SchemeEndsChain = 6,
  TransportTildeBeforeRoute = 7,
  TransportTwinTilde = 8,
  TransportTrailingTilde = 9,
  RouteTilde = 10,
  SchemeTildeAfterRoute = 11,
  SchemeTildeWithoutTransport = 12,
  LibSchemeHost = 13,
  HostColonWithoutBrackets = 14,
  HostBracketsWithoutColon = 15,
  PathStart = 16,
  PathQuestionMark = 17,
  PathHash = 18,
  KeyAmpersand = 19,
  KeyEquals = 20,
  KeyHash = 21,
  ValueAmpersand = 22,
  ValueHash = 23,
  NothingAfterChain = 24,
  RouteAfterTransportTilde = 25,
  RouteBeforeSchemeTilde = 26,
  TransportEmptyBeforeSchemeTilde = 27,
  SchemeWithoutHost = 28,
  SchemePathStart = 29,
  LibHostInBrackets = 30,
  BracketsWithoutHost = 31,
};

inline constexpr std::array<std::string_view, 32> kUrlErrorTexts = {
    "Invalid URL: ",
    "Invalid protocol chain: ",
    "Missing hostname in URL: ",
    "Invalid hostname: ",
    "URL transport cannot contain '://'",
    "URL route cannot contain '://'",
    "URL scheme cannot contain '://'",
    "URL transport cannot contain '~' before a route",
    "URL transport cannot contain '~~'",
    "URL transport cannot end with '~'",
    "URL route cannot contain '~'",
    "URL scheme cannot contain '~' after a route",
    "URL scheme cannot contain '~' without a transport",
    "URL scheme 'lib' cannot have a host other than lib.qx",
    "URL host cannot contain ':' without brackets",
    "URL host in brackets must contain ':'",
    "URL path must begin with '/'",
    "URL path cannot contain '?'",
    "URL path cannot contain '#'",
    "URL parameter key {} cannot contain '&'",
    "URL parameter key {} cannot contain '='",
    "URL parameter key {} cannot contain '#'",
    "URL parameter {} value cannot contain '&'",
    "URL parameter {} value cannot contain '#'",
    "URL {} cannot leave nothing after '://'",
    "URL route cannot follow a transport holding '~'",
    "URL route cannot precede a scheme holding '~'",
    "URL transport cannot be empty or absent before a scheme holding '~'",
    "URL scheme must be 'file' without a host",
    "URL scheme other than 'lib' needs a path beginning with '/'",
    "URL scheme 'lib' never writes its host, so it cannot be in brackets",
    "URL without a host cannot have a host in brackets",
};
static_assert(static_cast<std::size_t>(UrlErrorKind::BracketsWithoutHost) + 1 == kUrlErrorTexts.size());

/// Why the port of an authority did not read: the note beside an
/// InvalidHostname that the host itself did not cause.
enum class UrlPortFault : std::uint8_t { None = 0, Empty = 1, NotDigits = 2, TooLarge = 3 };

inline constexpr std::array<std::string_view, 4> kUrlPortFaultNotes = {
    "",
    "URL port after ':' is empty",
    "URL port must be ASCII digits only",
    "URL port is above 18446744073709551615",
};
static_assert(static_cast<std::size_t>(UrlPortFault::TooLarge) + 1 == kUrlPortFaultNotes.size());

struct UrlError {
  UrlErrorKind kind;
  std::string text;
  UrlPortFault port_fault = UrlPortFault::None;  // InvalidHostname only

  /// The kind's text with the carried text in place of its "{}", or after
  /// it: "Invalid URL: {text}", "Invalid protocol chain: {text}", "Missing
  /// hostname in URL: {text}", "Invalid hostname: {text}"; a refused write's
  /// text, e.g. "URL parameter 'q' value cannot contain '&'" for the key q
  /// (carried quoted).
  [[nodiscard]] std::string display() const {
    const std::string_view pattern = kUrlErrorTexts[static_cast<std::size_t>(kind)];
    const std::size_t slot = std::min(pattern.find("{}"), pattern.size());
    std::string out;
    out.reserve(pattern.size() + text.size());
    out += pattern.substr(0, slot);
    out += text;
    if (slot < pattern.size()) out += pattern.substr(slot + 2);
    return out;
  }

  /// What the display text does not say, or empty: "URL port after ':' is
  /// empty", "URL port must be ASCII digits only", "URL port is above
  /// 18446744073709551615".
  [[nodiscard]] std::string_view note() const noexcept {
    return kUrlPortFaultNotes[static_cast<std::size_t>(port_fault)];
  }

  friend bool operator==(const UrlError&, const UrlError&) = default;
};

}  // namespace qx
