// Arbitrary text through the URL parser, the literal reader and the address
// helpers: no crash, no read out of bounds. A failed set_url changes nothing.
// A URL that parses is written as text that parses again to the same parts,
// up to the folds of url_folded (values may change kind: the writer does
// not quote, so Str "5" comes back as Int 5). Its path, parameters and
// fragment are those that single-byte searches find (url_split.hpp).
// Removing its keys keeps the others in order and found, and writing each
// part's own value back changes nothing. The text written into each part of
// a URL through its writer is refused with nothing changed, or reads back
// with that part as written and the others as they were.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "qx/url/url.hpp"
#include "url_fold.hpp"
#include "url_split.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The non-empty keys in order. An empty key whose value is None ("?=None")
// is written as nothing at all, and any value under an empty key may come
// back as None (the text "None" is written unquoted), so empty keys are left
// out of the comparison.
std::string keys(const qx::Url& url) {
  std::string out;
  for (const auto& [key, value] : url.params) {
    if (!key.empty()) out += key + '&';
  }
  return out;
}

// Every second key removed, then the rest from the last: after each step the
// list holds exactly the keys left, in order, each found.
void check_removals(qx::UrlParams params) {
  std::vector<std::string> left;
  for (const auto& entry : params) left.push_back(entry.key);
  const auto holds_left = [&] {
    std::size_t i = 0;
    for (const auto& entry : params) {
      if (i == left.size() || entry.key != left[i++] || !params.contains(entry.key)) return false;
    }
    return i == left.size() && params.size() == left.size();
  };
  for (std::size_t i = left.size() / 2; i-- > 0;) {
    check(params.remove(left[2 * i + 1]) && !params.contains(left[2 * i + 1]));
    left.erase(left.begin() + static_cast<std::ptrdiff_t>(2 * i + 1));
  }
  check(holds_left());
  while (!left.empty()) {
    check(params.remove(left.back()));
    left.pop_back();
    check(holds_left());
  }
  check(params.empty() && !params.remove(""));
}

// One writer applied to a parsed URL, and the part it writes as the parse
// reads it back (an empty route or fragment is absent, an empty scheme is
// "qx", a parameter's text reads as ParamValue::parse reads it; an empty
// transport is folded after the write, as url_folded does).
struct Writer {
  qx::Status<qx::UrlError> (*write)(qx::Url&, std::string_view);
  void (*expect)(qx::Url&, std::string_view);
};

std::optional<std::string> absent_if_empty(std::string_view text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

const Writer kWriters[] = {
    {[](qx::Url& u, std::string_view t) { return u.set_transport(t); },
     [](qx::Url& u, std::string_view t) { u.transport = std::string(t); }},
    {[](qx::Url& u, std::string_view t) { return u.set_route(t); },
     [](qx::Url& u, std::string_view t) { u.route = absent_if_empty(t); }},
    {[](qx::Url& u, std::string_view t) { return u.set_scheme(t); },
     [](qx::Url& u, std::string_view t) { u.scheme = t.empty() ? std::string("qx") : std::string(t); }},
    {[](qx::Url& u, std::string_view t) { return u.set_path(t); }, [](qx::Url& u, std::string_view t) { u.path = t; }},
    {[](qx::Url& u, std::string_view t) { return u.set_fragment(t); },
     [](qx::Url& u, std::string_view t) { u.fragment = absent_if_empty(t); }},
    {[](qx::Url& u, std::string_view t) { return u.set_param(t, qx::ParamValue::integer(1)); },
     [](qx::Url& u, std::string_view t) { u.params.insert(t, qx::ParamValue::integer(1)); }},
    {[](qx::Url& u, std::string_view t) { return u.set_param("k", qx::ParamValue::str(std::string(t))); },
     [](qx::Url& u, std::string_view t) { u.params.insert("k", qx::ParamValue::parse(t)); }},
    {[](qx::Url& u, std::string_view t) { return u.set_param("", qx::ParamValue::str(std::string(t))); },
     [](qx::Url& u, std::string_view t) { u.params.insert("", qx::ParamValue::parse(t)); }},
};

void check_writes(std::string_view text) {
  for (const char* base : {"qx:quik:real~api~qx://[::1]:5/p?a=1#f", "t~~s~x://h/p", "lib://m?x=1", "lib://?=1",
                           "~~x~y://h/", "file:///etc/hosts"}) {
    const qx::Url url = *qx::Url::parse(base);
    for (const Writer& writer : kWriters) {
      qx::Url written = url;
      if (!writer.write(written, text)) {
        check(written == url);
        continue;
      }
      qx::Url expected = *qx::Url::parse(url.build(qx::UrlPart::kAll));
      writer.expect(expected, text);
      const bool route = expected.route && !expected.route->empty();
      if (expected.transport && expected.transport->empty() &&
          (route || expected.scheme.find('~') == std::string::npos)) {
        expected.transport.reset();
      }
      check(qx::Url::parse(written.build(qx::UrlPart::kAll)) == expected);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto url = qx::Url::parse(text)) {
    const std::string written = url->build(qx::UrlPart::kAll);
    qx::ByteBuffer buffer;
    url->write_parts(qx::UrlPart::kAll, buffer);
    check(qx::as_text(buffer.view()) == written);
    // Differential: the text written reads back as the parse's own parts
    // folded.
    auto again = qx::Url::parse(written);
    check(again.has_value());
    constexpr std::uint8_t kFixed = qx::UrlPart::kScheme | qx::UrlPart::kHostname | qx::UrlPart::kPath | qx::UrlPart::kFragment;
    check(again->build(kFixed) == url->build(kFixed));
    check(keys(*again) == keys(*url));
    check(*again == qx_fuzz::url_folded(*url));
    check(qx_fuzz::rewrites_change_nothing(*url));
    check_removals(url->params);
    const auto split = qx_fuzz::split_by_bytes(text.substr(text.find("://") + 3), url->scheme == "lib");
    check(url->path == split.path && url->params == split.params && url->fragment == split.fragment);
  }

  qx::Url target = *qx::Url::parse("t~r~s://[::1]:5/p?a=1#f");
  const qx::Url before = target;
  if (!target.set_url(text)) check(target == before);

  check_writes(text);

  const qx::ParamValue value = qx::ParamValue::parse(text);
  if (value.kind() == qx::ParamValue::Kind::Float) (void)qx::format_float_repr(value.as_float());

  (void)qx::ip_to_ipv6(text);
  (void)qx::ip_and_port_to_ipv6_with_port(text, size);
  (void)qx::ipv4_with_port_to_ipv6_with_port(text);
  if (auto split = qx::ipv6_with_port_to_ipv6_and_port(text)) check(split->first.size() < size);
  return 0;
}
