#include <charconv>

#include "qx/url/url.hpp"
#include "url_syntax.hpp"

namespace qx {
namespace {

using url_detail::kChainEnd;
using url_detail::kDefaultScheme;
using url_detail::kLibScheme;

// One writer, three outputs: a ByteBuffer, a string, and a count that sizes
// the string before it is written.
struct BufferSink {
  ByteBuffer& out;
  void put(std::string_view text) { out.append(text); }
  void put(char c) { out.push_back(static_cast<std::uint8_t>(c)); }
};
struct StringSink {
  std::string& out;
  void put(std::string_view text) { out.append(text); }
  void put(char c) { out.push_back(c); }
};
struct CountSink {
  std::size_t size = 0;
  void put(std::string_view text) { size += text.size(); }
  void put(char) { ++size; }
};

template <class Integer, class Sink>
void put_decimal(Integer value, Sink& out) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

template <class Sink>
void write(const Url& url, std::uint8_t mask, Sink& out) {
  if (mask & (UrlPart::kTransport | UrlPart::kRoute | UrlPart::kScheme)) {
    const bool transport = url_detail::transport_written(url), route = url_detail::element_written(url.route);
    if (transport) {
      out.put(*url.transport);
      out.put(route ? std::string_view("~") : std::string_view("~~"));
    }
    if (route) {
      out.put(*url.route);
      out.put('~');
    }
    // An unset scheme reads as "qx" only where it stands alone.
    out.put(url.scheme.empty() && !transport && !route ? kDefaultScheme : std::string_view(url.scheme));
    out.put(kChainEnd);
  }

  // A "lib" URL's host is the library's own and is never written: before a
  // path without '/' it would read back as part of the path.
  if ((mask & UrlPart::kHostname) && url_detail::host_written(url, url.scheme == kLibScheme)) {
    const std::string& host = *url.host;
    if (url.port) {
      out.put('[');
      out.put(host);
      out.put("]:");
      put_decimal(*url.port, out);
    } else if (url.is_ip) {
      // Even a host that begins with '[' itself ("[[::1]" reads as "[::1").
      out.put('[');
      out.put(host);
      out.put(']');
    } else {
      out.put(host);
    }
  }

  if (mask & UrlPart::kPath) out.put(url.path);

  if ((mask & UrlPart::kParams) && url_detail::query_written(url.params)) {
    char separator = '?';
    for (const auto& [key, value] : url.params) {
      out.put(separator);
      separator = '&';
      out.put(key);
      switch (value.kind()) {
        case ParamValue::Kind::None: break;
        case ParamValue::Kind::Bool: out.put(value.as_bool() ? std::string_view("=True") : std::string_view("=False")); break;
        case ParamValue::Kind::Int:
          out.put('=');
          put_decimal(value.as_int(), out);
          break;
        case ParamValue::Kind::Float: {
          char repr[kFloatReprMax];
          out.put('=');
          out.put(std::string_view(repr, write_float_repr(value.as_float(), repr)));
          break;
        }
        case ParamValue::Kind::Str:
        case ParamValue::Kind::Literal:
          out.put('=');
          out.put(value.text());
          break;
      }
    }
  }

  if ((mask & UrlPart::kFragment) && url.fragment) {
    out.put('#');
    out.put(*url.fragment);
  }
}

}  // namespace

void Url::write_parts(std::uint8_t mask, ByteBuffer& out) const {
  BufferSink sink{out};
  write(*this, mask, sink);
}

std::string Url::build(std::uint8_t mask) const {
  CountSink count;
  write(*this, mask, count);
  std::string text;
  text.reserve(count.size);
  StringSink sink{text};
  write(*this, mask, sink);
  return text;
}

}  // namespace qx
