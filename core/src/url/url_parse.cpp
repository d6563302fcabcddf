#include <algorithm>
#include <array>

#include "qx/url/url.hpp"
#include "url_syntax.hpp"

namespace qx {
namespace {

using url_detail::find_end;
using url_detail::kChainEnd;
using url_detail::kDefaultScheme;
using url_detail::kEndsAuthority;
using url_detail::kEndsPath;
using url_detail::kFileScheme;
using url_detail::kLibScheme;

constexpr std::array<bool, 256> kHostChars = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = '0'; c <= '9'; ++c) table[c] = true;
  for (std::size_t c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (std::size_t c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("*-.<>@_~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

[[nodiscard]] std::unexpected<UrlError> error(UrlErrorKind kind, std::string_view text) {
  return fail(UrlError{kind, std::string(text)});
}

// A port that does not read fails the authority as a whole; the note says
// that the host was not the cause.
[[gnu::cold, gnu::noinline]] std::unexpected<UrlError> port_error(UrlPortFault fault, std::string_view authority) {
  return fail(UrlError{UrlErrorKind::InvalidHostname, std::string(authority), fault});
}

// transport~route~scheme, route~scheme, transport~~scheme or scheme.
[[nodiscard]] Status<UrlError> read_chain(std::string_view chain, Url& url) {
  // One pass: where the first "~~" starts, and the first two '~'.
  std::size_t twin = std::string_view::npos, first = std::string_view::npos, second = std::string_view::npos;
  std::size_t tildes = 0;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (chain[i] != '~') continue;
    if (i + 1 < chain.size() && chain[i + 1] == '~') {
      twin = i;
      break;
    }
    if (++tildes == 1) {
      first = i;
    } else if (tildes == 2) {
      second = i;
    }
  }
  if (twin != std::string_view::npos) {
    url.transport.emplace(chain.substr(0, twin));
    url.scheme.assign(chain.substr(twin + 2));
  } else if (tildes == 1) {
    url.route.emplace(chain.substr(0, first));
    url.scheme.assign(chain.substr(first + 1));
  } else if (tildes == 2) {
    url.transport.emplace(chain.substr(0, first));
    url.route.emplace(chain.substr(first + 1, second - first - 1));
    url.scheme.assign(chain.substr(second + 1));
  } else if (tildes == 0) {
    url.scheme.assign(chain);
  } else {
    return error(UrlErrorKind::InvalidProtocolChain, chain);
  }
  if (url.scheme.empty()) url.scheme.assign(kDefaultScheme);
  return {};
}

//   [anything]:port   bracketed: not checked inside, at least one byte
//   name:port         a run of host bytes
// then nothing, or ':' and one or more digits of a u64.
[[nodiscard]] Status<UrlError> read_authority(std::string_view authority, Url& url) {
  std::string_view host;
  bool bracketed = false;
  std::size_t i = 0;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close < 2) return error(UrlErrorKind::InvalidHostname, authority);
    host = authority.substr(1, close - 1);
    bracketed = true;
    i = close + 1;
  } else {
    while (i < authority.size() && kHostChars[static_cast<unsigned char>(authority[i])]) ++i;
    if (i == 0) return error(UrlErrorKind::InvalidHostname, authority);
    host = authority.substr(0, i);
  }

  std::optional<std::uint64_t> port;
  if (i < authority.size()) {
    if (authority[i] != ':') return error(UrlErrorKind::InvalidHostname, authority);
    if (i + 1 == authority.size()) return port_error(UrlPortFault::Empty, authority);
    std::uint64_t value = 0;
    for (++i; i < authority.size(); ++i) {
      const char c = authority[i];
      if (c < '0' || c > '9') return port_error(UrlPortFault::NotDigits, authority);
      const unsigned d = static_cast<unsigned>(c - '0');
      if (value > (UINT64_MAX - d) / 10) return port_error(UrlPortFault::TooLarge, authority);
      value = value * 10 + d;
    }
    port = value;
  }

  // A bracketed host and a host with a port are stored in IPv6 form.
  std::string& out = url.host.emplace();
  if (bracketed || (port && host.find(':') == std::string_view::npos)) {
    append_ip_to_ipv6(host, out);
  } else {
    out.assign(host);
  }
  url.is_ip = bracketed;
  url.port = port;
  return {};
}

// key=value pieces between '&'; empty pieces are skipped, a piece without
// '=' is a key with the value None, and a repeated key replaces the value of
// its first occurrence.
void read_query(std::string_view query, UrlParams& params) {
  // One allocation for the usual few; a long list grows as it fills (empty
  // pieces, which add nothing, must not size it).
  if (query.empty()) return;
  params.reserve(std::min<std::size_t>(8, 1 + static_cast<std::size_t>(std::ranges::count(query, '&'))));
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = start, eq = std::string_view::npos;
    for (; end < query.size() && query[end] != '&'; ++end) {
      if (query[end] == '=' && eq == std::string_view::npos) eq = end;
    }
    if (eq != std::string_view::npos) {
      params.insert(query.substr(start, eq - start), ParamValue::parse(query.substr(eq + 1, end - eq - 1)));
    } else if (end > start) {
      params.insert(query.substr(start, end - start), ParamValue());
    }
    start = end + 1;
  }
}

// Parses into a default Url. `keeps_host` reports a "file" URL without an
// authority, which leaves host, port and is_ip to the Url it is parsed into.
[[nodiscard]] Status<UrlError> parse_into(std::string_view text, Url& url, bool& keeps_host) {
  const std::size_t sep = text.find(kChainEnd);
  if (sep == std::string_view::npos || sep + kChainEnd.size() == text.size()) {
    return error(UrlErrorKind::InvalidUrl, text);
  }
  if (auto chain = read_chain(text.substr(0, sep), url); !chain) return chain;
  std::string_view rest = text.substr(sep + kChainEnd.size());

  // One pass over the rest: the first '#' ends it, the first '?' before
  // that starts the query, and the first '/' before both starts the path.
  const std::size_t n = rest.size();
  std::size_t i = find_end<kEndsAuthority>(rest);
  const std::size_t slash = i < n && rest[i] == '/' ? i : std::string_view::npos;
  if (slash != std::string_view::npos) i += 1 + find_end<kEndsPath>(rest.substr(i + 1));
  const std::size_t question = i < n && rest[i] == '?' ? i : std::string_view::npos;
  const std::size_t end = question == std::string_view::npos ? i : std::min(rest.find('#', i), n);
  if (end + 1 < n) url.fragment.emplace(rest.substr(end + 1));
  std::string_view query;
  if (question != std::string_view::npos) query = rest.substr(question + 1, end - question - 1);
  rest = rest.substr(0, std::min(end, question));

  std::string_view authority;
  if (url.scheme == kLibScheme) {
    url.path.assign(rest);  // as written: no '/' is added
    authority = kLibHost;
  } else {
    authority = rest.substr(0, slash);
    if (slash != std::string_view::npos) url.path.assign(rest.substr(slash));  // else "/" stays
  }
  if (authority.empty()) {
    if (url.scheme != kFileScheme) return error(UrlErrorKind::MissingHostname, text);
    keeps_host = true;
  } else if (auto host = read_authority(authority, url); !host) {
    return host;
  }
  read_query(query, url.params);
  // "lib://" with nothing after it once read ("lib://?", "lib://#"), or only
  // an empty key whose value reads back as None ("lib://?='None'"), would be
  // written as text that does not parse.
  if (url.scheme == kLibScheme && url.path.empty() && !url.fragment && !url_detail::query_reads_back(url.params)) {
    return error(UrlErrorKind::InvalidUrl, text);
  }
  return {};
}

}  // namespace

Result<Url, UrlError> Url::parse(std::string_view text) {
  Url url;
  bool keeps_host = false;
  if (auto parsed = parse_into(text, url, keeps_host); !parsed) return fail(std::move(parsed.error()));
  return url;
}

Status<UrlError> Url::set_url(std::string_view text) {
  Url url;
  bool keeps_host = false;
  if (auto parsed = parse_into(text, url, keeps_host); !parsed) return parsed;
  if (keeps_host) {
    url.host = std::move(host);
    url.port = port;
    url.is_ip = is_ip;
  }
  *this = std::move(url);
  return {};
}

}  // namespace qx
