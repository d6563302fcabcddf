// The writers of Url: each checks its new value against the parts the Url
// already holds, by the rules the parser reads the text with (url_syntax.hpp
// and read_chain), and changes nothing when it refuses. The checks of the
// frequent writes (a parameter, the path, the fragment) are a scan of the
// new text; telling which byte failed is left to the cold path.
#include <utility>

#include "qx/base/debug_text.hpp"
#include "qx/url/url.hpp"
#include "url_syntax.hpp"

namespace qx {
namespace {

using url_detail::element_written;
using url_detail::find_end;
using url_detail::host_written;
using url_detail::kChainEnd;
using url_detail::kEndsKey;
using url_detail::kEndsPath;
using url_detail::kEndsValue;
using url_detail::kFileScheme;
using url_detail::kLibScheme;
using url_detail::query_reads_back;
using url_detail::reads_as_none;
using url_detail::transport_written;

static_assert(kUrlErrorTexts[static_cast<std::size_t>(UrlErrorKind::LibSchemeHost)].ends_with(kLibHost));

// Why a write is refused, when it is: a check's answer.
using Refusal = std::optional<UrlErrorKind>;

// `named`: what the kind's text names in its "{}": a parameter's key as
// quoted_key gives it, or the part whose write would leave nothing after
// "://".
[[gnu::cold, gnu::noinline]] std::unexpected<UrlError> refuse(UrlErrorKind kind, std::string named = {}) {
  return fail(UrlError{kind, std::move(named)});
}

// Keys shown in a refusal up to this many characters.
constexpr std::size_t kKeyShown = 40;

// A key as a refusal shows it: quoted and escaped (debug_quoted), so that
// no key reads as part of the message or breaks its line, and cut after
// kKeyShown characters, "..." saying so.
[[gnu::cold, gnu::noinline]] std::string quoted_key(std::string_view key) {
  std::size_t end = 0;
  for (std::size_t shown = 0; end < key.size() && shown < kKeyShown; ++shown) {
    // One character: its lead byte and the continuation bytes after it.
    do {
      ++end;
    } while (end < key.size() && (static_cast<unsigned char>(key[end]) & 0xc0) == 0x80);
  }
  std::string out = debug_quoted(key.substr(0, end), '\'');
  if (end < key.size()) out += "...";
  return out;
}

template <std::uint8_t kEnds>
[[nodiscard]] bool holds_end(std::string_view text) noexcept {
  return find_end<kEnds>(text) != text.size();
}

// Which byte of a text that holds one ends its part.
template <std::uint8_t kEnds>
[[gnu::cold, gnu::noinline]] UrlErrorKind refusal_of_byte(std::string_view text) noexcept {
  const char c = text[find_end<kEnds>(text)];
  if constexpr (kEnds == kEndsPath) {
    return c == '?' ? UrlErrorKind::PathQuestionMark : UrlErrorKind::PathHash;
  } else {
    constexpr bool key = kEnds == kEndsKey;
    if (c == '&') return key ? UrlErrorKind::KeyAmpersand : UrlErrorKind::ValueAmpersand;
    if (c == '=') return UrlErrorKind::KeyEquals;
    return key ? UrlErrorKind::KeyHash : UrlErrorKind::ValueHash;
  }
}

[[nodiscard]] bool has(std::string_view text, char c) noexcept { return text.find(c) != std::string_view::npos; }

// A transport or route as the formatter writes it: absent and empty alike.
[[nodiscard]] std::string_view written(const std::optional<std::string>& element) noexcept {
  return element_written(element) ? std::string_view(*element) : std::string_view();
}

// The element of the chain being written: a refusal names it.
enum class ChainPart : std::uint8_t { Transport, Route, Scheme };

// The chain as the formatter writes it, split again as read_chain splits it:
//
//   t and r written    t~r~s    two '~' and no "~~": none in t, r or s
//   t alone            t~~s     the first "~~" right after t: none in t, nor
//                               a '~' at its end; s is all that follows
//   r alone            r~s      one '~': none in r or s
//   neither            s        no '~' in s
//
// t and r are the written elements (absent or empty: empty here). A present
// empty transport is written before a scheme holding '~' without a route, as
// "~~", and reads back present and empty: `t_kept` says the text carries it,
// the new value's presence for a transport write, whether it is written now
// for the others (one the text drops cannot come back through another
// part's write). The chain ends at the first "://", so no element holds one.
[[nodiscard]] Refusal chain_refusal(ChainPart part, std::string_view t, bool t_kept, std::string_view r,
                                    std::string_view s) noexcept {
  if (t.find(kChainEnd) != std::string_view::npos) return UrlErrorKind::TransportEndsChain;
  if (r.find(kChainEnd) != std::string_view::npos) return UrlErrorKind::RouteEndsChain;
  if (s.find(kChainEnd) != std::string_view::npos) return UrlErrorKind::SchemeEndsChain;
  if (has(r, '~')) return UrlErrorKind::RouteTilde;
  const bool route = part == ChainPart::Route;
  if (!r.empty()) {
    if (has(t, '~')) return route ? UrlErrorKind::RouteAfterTransportTilde : UrlErrorKind::TransportTildeBeforeRoute;
    if (has(s, '~')) return route ? UrlErrorKind::RouteBeforeSchemeTilde : UrlErrorKind::SchemeTildeAfterRoute;
    return {};
  }
  if (t.empty()) {
    if (t_kept || !has(s, '~')) return {};
    return part == ChainPart::Transport ? UrlErrorKind::TransportEmptyBeforeSchemeTilde
                                        : UrlErrorKind::SchemeTildeWithoutTransport;
  }
  if (t.find("~~") != std::string_view::npos) return UrlErrorKind::TransportTwinTilde;
  if (t.back() == '~') return UrlErrorKind::TransportTrailingTilde;
  return {};
}

// Outside "lib" the path follows the host (or "://"): without a leading '/'
// it would read back as part of the authority. '?' and '#' end it.
[[nodiscard]] Refusal path_refusal(std::string_view path, bool lib) noexcept {
  if (!lib && (path.empty() || path.front() != '/')) return UrlErrorKind::PathStart;
  if (holds_end<kEndsPath>(path)) [[unlikely]] return refusal_of_byte<kEndsPath>(path);
  return {};
}

// Whether the Url has a host that a text can carry (a port alone is one).
[[nodiscard]] bool has_host(const Url& url) noexcept { return host_written(url, false); }

// A host written without a port reads back bracketed as its IPv6 form and
// bare as a run of host bytes: so brackets exactly when it holds ':'. A
// "lib" URL does not write its host, but a "file" URL without a host parsed
// into it (set_url) keeps host and is_ip and writes them: the rule holds
// there too.
[[nodiscard]] Refusal brackets_refusal(const Url& url, bool is_ip) noexcept {
  if (!has_host(url) || url.port) return {};
  const bool colon = has(*url.host, ':');
  if (colon && !is_ip) return UrlErrorKind::HostColonWithoutBrackets;
  if (!colon && is_ip) return UrlErrorKind::HostBracketsWithoutColon;
  return {};
}

// "scheme://" with nothing after it does not parse, nor does "lib://" with
// only a '?' or '#' that reads as no part. Only a "lib" URL, whose host is
// never written, can come to that, with an empty path.
[[nodiscard]] Refusal empty_refusal(const Url& url, bool lib, std::string_view path, bool query,
                                    bool fragment) noexcept {
  if (host_written(url, lib) || !path.empty() || query || fragment) return {};
  return UrlErrorKind::NothingAfterChain;
}

// None, bool, int and float are written without separators.
[[nodiscard, gnu::always_inline]] inline Refusal param_refusal(std::string_view key, const ParamValue& value) noexcept {
  if (holds_end<kEndsKey>(key)) [[unlikely]] return refusal_of_byte<kEndsKey>(key);
  const ParamValue::Kind kind = value.kind();
  if ((kind == ParamValue::Kind::Str || kind == ParamValue::Kind::Literal) && holds_end<kEndsValue>(value.text()))
      [[unlikely]] {
    return refusal_of_byte<kEndsValue>(value.text());
  }
  return {};
}

}  // namespace

bool Url::missing_host() const noexcept {
  return !has_host(*this) && scheme != kFileScheme && scheme != kLibScheme;
}

Status<UrlError> Url::set_transport(std::optional<std::string_view> value) {
  if (auto refused = chain_refusal(ChainPart::Transport, value.value_or(std::string_view()), value.has_value(),
                                   written(route), scheme)) {
    return refuse(*refused);
  }
  transport = value;
  return {};
}

Status<UrlError> Url::set_route(std::optional<std::string_view> value) {
  if (auto refused = chain_refusal(ChainPart::Route, written(transport), transport_written(*this),
                                   value.value_or(std::string_view()), scheme)) {
    return refuse(*refused);
  }
  route = value;
  return {};
}

Status<UrlError> Url::set_scheme(std::string_view value) {
  if (auto refused = chain_refusal(ChainPart::Scheme, written(transport), transport_written(*this), written(route), value)) {
    return refuse(*refused);
  }
  // Without a host only "file" parses, and "lib" would read back with a
  // host of its own. A default Url keeps its unset scheme.
  if (!has_host(*this) && value != kFileScheme && value != scheme) return refuse(UrlErrorKind::SchemeWithoutHost);
  const bool lib = value == kLibScheme;
  // Only "lib" reads host and path its own way.
  if (lib != (scheme == kLibScheme)) {
    if (lib && host && (*host != kLibHost || port)) return refuse(UrlErrorKind::LibSchemeHost);
    Refusal refused = brackets_refusal(*this, is_ip);
    // Out of "lib" the path must begin with '/' (it holds no '?' or '#').
    if (!refused && path_refusal(path, lib)) refused = UrlErrorKind::SchemePathStart;
    if (refused) return refuse(*refused);
    if (auto empty = empty_refusal(*this, lib, path, query_reads_back(params), element_written(fragment))) {
      return refuse(*empty, "scheme");
    }
  }
  scheme = value;
  return {};
}

Status<UrlError> Url::set_path(std::string_view value) {
  const bool lib = scheme == kLibScheme;
  if (auto refused = path_refusal(value, lib)) [[unlikely]] return refuse(*refused);
  if (lib) {
    if (auto empty = empty_refusal(*this, lib, value, query_reads_back(params), element_written(fragment))) {
      return refuse(*empty, "path");
    }
  }
  path = value;
  return {};
}

Status<UrlError> Url::set_fragment(std::optional<std::string_view> value) {
  if (!value || value->empty()) {  // an empty fragment reads back as none
    if (auto refused = empty_refusal(*this, scheme == kLibScheme, path, query_reads_back(params), false)) {
      return refuse(*refused, "fragment");
    }
  }
  fragment = value;
  return {};
}

Status<UrlError> Url::set_is_ip(bool value) {
  // Brackets need a host that the text writes.
  if (value && scheme == kLibScheme) return refuse(UrlErrorKind::LibHostInBrackets);
  if (value && !has_host(*this)) return refuse(UrlErrorKind::BracketsWithoutHost);
  if (auto refused = brackets_refusal(*this, value)) return refuse(*refused);
  is_ip = value;
  return {};
}

Status<UrlError> Url::check_param(std::string_view key, const ParamValue& value) {
  if (auto refused = param_refusal(key, value)) return refuse(*refused, quoted_key(key));
  return {};
}

Status<UrlError> Url::set_param(std::string_view key, ParamValue&& value) {
  if (auto refused = param_refusal(key, value)) [[unlikely]] return refuse(*refused, quoted_key(key));
  // Only an entry with an empty key whose value reads back as None can
  // leave the list unwritten.
  if (key.empty() && (params.empty() || (params.size() == 1 && params.begin()->key.empty())) &&
      reads_as_none(value)) {
    if (auto refused = empty_refusal(*this, scheme == kLibScheme, path, false, element_written(fragment))) {
      return refuse(*refused, "parameter " + quoted_key(key));
    }
  }
  params.insert(key, std::move(value));
  return {};
}

Status<UrlError> Url::set_params(UrlParams value) {
  for (const auto& [key, entry] : value) {
    if (auto refused = param_refusal(key, entry)) return refuse(*refused, quoted_key(key));
  }
  if (auto refused =
          empty_refusal(*this, scheme == kLibScheme, path, query_reads_back(value), element_written(fragment))) {
    return refuse(*refused, "parameters");
  }
  params = std::move(value);
  return {};
}

Result<bool, UrlError> Url::remove_param(std::string_view key) {
  const bool lib = scheme == kLibScheme;
  // Rare: a "lib" URL whose query is all that follows "://".
  if (lib && path.empty() && !element_written(fragment) && params.contains(key)) {
    UrlParams left = params;
    left.remove(key);
    if (auto refused = empty_refusal(*this, lib, path, query_reads_back(left), false)) {
      return refuse(*refused, "parameter " + quoted_key(key));
    }
  }
  return params.remove(key);
}

}  // namespace qx
