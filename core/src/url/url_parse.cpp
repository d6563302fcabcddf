#include <array>

#include "qx/url/url.hpp"
#include "url_syntax.hpp"

namespace qx {
namespace {

using url_detail::find_end;
using url_detail::kChainEnd;
using url_detail::kDefaultScheme;
using url_detail::kEndsAuthority;
using url_detail::kEndsKey;
using url_detail::kEndsPath;
using url_detail::kEndsValue;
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

// One piece of a query: the key is [start, eq), the value (eq, end) when
// the piece has an '=' (eq < end); `end` is at the '&' or '#' after it, or
// at the end of the text. An empty piece has start == end.
struct Piece {
  std::size_t start, eq, end;
};

// The piece at `start`: the key ends at the first '&', '=' or '#', a value
// at the next '&' or '#'.
[[nodiscard, gnu::always_inline]] inline Piece piece_at(std::string_view text, std::size_t start) noexcept {
  const std::size_t eq = start + find_end<kEndsKey>(text.substr(start));
  if (eq == text.size() || text[eq] != '=') return {start, eq, eq};
  return {start, eq, eq + 1 + find_end<kEndsValue>(text.substr(eq + 1))};
}

// A piece that is not empty: a key without '=' has the value None.
[[gnu::always_inline]] inline void insert_piece(std::string_view text, const Piece& piece, UrlParams& params) {
  const std::string_view key = text.substr(piece.start, piece.eq - piece.start);
  if (piece.eq == piece.end) {
    params.insert(key, ParamValue());
  } else {
    params.insert(key, ParamValue::parse(text.substr(piece.eq + 1, piece.end - piece.eq - 1)));
  }
}

// The query at the start of `text`, up to the first '#': key=value pieces
// between '&'. Empty pieces are skipped, a piece without '=' is a key with
// the value None, and a repeated key replaces the value of its first
// occurrence. Returns where the query ends. Each byte is scanned once, so
// the '#' is found by the same scans as the pieces.
std::size_t read_query(std::string_view text, UrlParams& params) {
  const auto ends_query = [text](std::size_t at) { return at == text.size() || text[at] == '#'; };
  // The first few entries are found before any is stored: one allocation
  // for the usual few, without a pass of its own over a long query. A long
  // list grows as it fills.
  std::array<Piece, 8> first;
  std::size_t found = 0;
  Piece piece = piece_at(text, 0);
  while (true) {
    if (piece.end > piece.start) first[found++] = piece;
    if (found == first.size() || ends_query(piece.end)) break;
    piece = piece_at(text, piece.end + 1);
  }
  params.reserve(found);
  for (std::size_t k = 0; k < found; ++k) insert_piece(text, first[k], params);
  while (!ends_query(piece.end)) {
    piece = piece_at(text, piece.end + 1);
    if (piece.end > piece.start) insert_piece(text, piece, params);
  }
  return piece.end;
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

  // The first '/' before any '?' or '#' starts the path, the first '?'
  // before any '#' the query, and the first '#' the fragment.
  const std::size_t n = rest.size();
  std::size_t i = find_end<kEndsAuthority>(rest);
  const std::size_t slash = i < n && rest[i] == '/' ? i : std::string_view::npos;
  if (slash != std::string_view::npos) i += 1 + find_end<kEndsPath>(rest.substr(i + 1));
  const std::string_view after = rest.substr(i);  // "", "?query[#fragment]" or "#fragment"
  rest = rest.substr(0, i);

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
  // Where the query ends, at its '#' or the end: after[0] when there is none.
  std::size_t end = 0;
  if (!after.empty() && after.front() == '?') end = 1 + read_query(after.substr(1), url.params);
  if (end + 1 < after.size()) url.fragment.emplace(after.substr(end + 1));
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
