#pragma once
// Url: the protocol's URL, parsed and written back.
//
//   transport~route~scheme://host:port/path?key=value&flag#fragment
//   '--------------------'  '-------''---''--------------''-------'
//    protocol chain          authority path  query          fragment
//
// The chain has one to three elements ("t~~s" names a transport and a scheme
// without a route). The parser is lax by design: it checks the overall shape,
// the host's characters and the port's digits; it decodes, escapes and
// case-folds nothing, and the writer writes every field byte for byte.
//
// Callers outside this folder need three things:
//   Url::parse(text)               -> Result<Url, UrlError>
//   url.write_parts(mask, out)     appends text to a ByteBuffer (a scratch)
//   url.build(mask)                -> std::string
// with UrlPart::kAll for the whole text.
//
// Because nothing is escaped, a value that holds a separator would move the
// parts after it. The writers (set_transport ... remove_param) refuse such a
// value: what they accept is written as text that reads back with every
// other part as it was. Assigning the fields directly skips that check.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/url/address.hpp"
#include "qx/url/param_value.hpp"
#include "qx/url/url_error.hpp"
#include "qx/url/url_params.hpp"

namespace qx {

/// Bits selecting the parts of a Url to write. The three chain bits are not
/// separable: any of them writes the whole chain and "://".
struct UrlPart {
  static constexpr std::uint8_t kTransport = 1;
  static constexpr std::uint8_t kRoute = 2;
  static constexpr std::uint8_t kScheme = 4;
  static constexpr std::uint8_t kHostname = 8;  // host and port
  static constexpr std::uint8_t kPath = 16;
  static constexpr std::uint8_t kParams = 32;
  static constexpr std::uint8_t kFragment = 64;
  static constexpr std::uint8_t kAll = 127;
};

/// The host every "lib" URL gets: "lib" URLs name a library function by
/// their path and never carry a host of their own.
inline constexpr std::string_view kLibHost = "lib.qx";

struct Url {
  std::optional<std::string> transport;
  std::optional<std::string> route;
  std::string scheme;  // empty only in a default Url ("not set", written as "qx")
  std::optional<std::string> host;  // after the IPv6 mapping of the parser
  std::optional<std::uint64_t> port;
  std::string path = "/";
  UrlParams params;
  std::optional<std::string> fragment;
  bool is_ip = false;  // the host was written in brackets

  /// Parses a URL text. Errors (the text each one carries):
  ///   InvalidUrl (the input): no "://", or nothing after it (for "lib":
  ///     nothing but a '?' or '#' that adds no part, as in "lib://?", or
  ///     only an empty key whose value reads as None, as in "lib://?='None'");
  ///   InvalidProtocolChain (the chain): four or more '~'-separated elements;
  ///   MissingHostname (the input): an empty authority, except for "file";
  ///   InvalidHostname (the authority): "[]", a host byte outside
  ///     [A-Za-z0-9*-.<>@_~], a port that is not 1+ digits of a u64 (with
  ///     a port_fault saying which), or anything else after the host.
  /// Linear in the text's length, whatever it holds.
  [[nodiscard]] static Result<Url, UrlError> parse(std::string_view text);

  /// Parses `text` into this Url. On success every field is replaced, except
  /// that a "file" URL with an empty authority keeps host, port and is_ip;
  /// on failure nothing changes. Errors as parse.
  [[nodiscard]] Status<UrlError> set_url(std::string_view text);

  /// Appends the parts of `mask` (UrlPart bits) to `out`, in the order
  /// chain, host and port, path, parameters, fragment. Never fails.
  void write_parts(std::uint8_t mask, ByteBuffer& out) const;

  /// The same as a new string, allocated once at its final size.
  [[nodiscard]] std::string build(std::uint8_t mask) const;

  // ---- Writers: one part each, checked against the parts already held ----
  // Each one changes its part only when the text written afterwards reads
  // back with every other part unchanged and still parses; else it returns
  // the refusal and changes nothing. A write that changes nothing is never
  // refused. What they keep folding on purpose: an empty route or fragment
  // reads back as absent, and so does an empty transport unless it is
  // written before a scheme's '~' ("~~a~b"); an empty scheme reads as "qx",
  // an entry with an empty key and no value as no entry, and a parameter's
  // text as whatever ParamValue::parse makes of it. Only a "file" Url parses
  // without a host, and no writer sets a host: a default Url ("qx:///")
  // does not parse, whatever is written to it, except that its scheme may
  // become "file" (any other scheme is refused). The refusals name the part
  // written, and the key for a parameter (quoted, and cut when long).

  /// The chain reads back only when, with t, r, s the transport, route and
  /// scheme that count (present and not empty): none holds "://"; r holds
  /// no '~'; beside r, t holds no '~', and without r it holds no "~~" and
  /// does not end with '~'; s holds '~' only after t without r (or after a
  /// present empty transport, which is written as "~~" there).
  /// Errors: TransportEndsChain, RouteEndsChain, SchemeEndsChain,
  /// TransportTildeBeforeRoute, TransportTwinTilde, TransportTrailingTilde,
  /// TransportEmptyBeforeSchemeTilde, RouteTilde, RouteAfterTransportTilde,
  /// RouteBeforeSchemeTilde, SchemeTildeAfterRoute,
  /// SchemeTildeWithoutTransport.
  [[nodiscard]] Status<UrlError> set_transport(std::optional<std::string_view> value);
  [[nodiscard]] Status<UrlError> set_route(std::optional<std::string_view> value);
  /// The chain's rules; a Url without a host takes no scheme but "file" or
  /// the one it has (SchemeWithoutHost); a change into or out of "lib"
  /// changes how host and path read, so it is also checked against them:
  /// into "lib" a host other than kLibHost (LibSchemeHost), out of it a path
  /// that begins with '/' (SchemePathStart) and a host by the rule of
  /// set_is_ip.
  [[nodiscard]] Status<UrlError> set_scheme(std::string_view value);
  /// '?' and '#' end the path (PathQuestionMark, PathHash); outside "lib" it
  /// follows the host, so it begins with '/' (PathStart).
  [[nodiscard]] Status<UrlError> set_path(std::string_view value);
  /// Any text: the first '#' ends the part before it.
  [[nodiscard]] Status<UrlError> set_fragment(std::optional<std::string_view> value);
  /// Brackets need a host that the text writes: not a "lib" Url's
  /// (LibHostInBrackets), nor none (BracketsWithoutHost). Where the host has
  /// no port, brackets mean an address: one with ':' needs them
  /// (HostColonWithoutBrackets), one without ':' would read back mapped
  /// (HostBracketsWithoutColon). A port writes brackets whatever is_ip says.
  [[nodiscard]] Status<UrlError> set_is_ip(bool value);
  /// Inserts by the rule of UrlParams::insert after check_param.
  [[nodiscard]] Status<UrlError> set_param(std::string_view key, ParamValue&& value);
  /// Replaces the list; every entry passes check_param.
  [[nodiscard]] Status<UrlError> set_params(UrlParams params);
  /// Removes the first entry with `key`: false when there is none.
  [[nodiscard]] Result<bool, UrlError> remove_param(std::string_view key);
  /// A key holds no '&', '=' or '#' (KeyAmpersand, KeyEquals, KeyHash); the
  /// text of a Str or a Literal no '&' or '#' (ValueAmpersand, ValueHash).
  /// The error carries the key.
  [[nodiscard]] static Status<UrlError> check_param(std::string_view key, const ParamValue& value);
  // Every writer that could leave nothing after "://" (a "lib" URL with an
  // empty path, no fragment and no parameter that reads back as one)
  // refuses: NothingAfterChain, naming the part written.

  /// Whether a host is missing where the parser needs one: no host, and a
  /// scheme other than "file" and "lib". Only then does the text of a Url
  /// made by the parser and the writers not parse (a default Url's
  /// "qx:///"); a request frame refuses to carry it.
  [[nodiscard]] bool missing_host() const noexcept;

  friend bool operator==(const Url&, const Url&) = default;
};

}  // namespace qx
