#pragma once
// A parsed Url as the text written for it reads back, by the folds the
// formatter keeps on purpose: an empty route is absent, and so is an empty
// transport unless it is written before a scheme's '~' ("~~a~b"); a host
// written with a port reads back bracketed; an entry with an empty key and
// no value is written as nothing; a value reads as its written text parses.
#include <optional>
#include <string>

#include "qx/url/url.hpp"

namespace qx_fuzz {

inline qx::Url url_folded(const qx::Url& url) {
  qx::Url out = url;
  const bool route = out.route && !out.route->empty();
  if (out.transport && out.transport->empty() && (route || out.scheme.find('~') == std::string::npos)) {
    out.transport.reset();
  }
  if (!route) out.route.reset();
  if (out.port) out.is_ip = true;
  out.params.clear();
  for (const auto& [key, value] : url.params) {
    if (key.empty() && value.kind() == qx::ParamValue::Kind::None) continue;
    qx::Url one;
    one.params.insert("k", qx::ParamValue(value));
    const std::string written = one.build(qx::UrlPart::kParams);  // "?k" or "?k=..."
    out.params.insert(key, written.size() == 2 ? qx::ParamValue() : qx::ParamValue::parse(written.substr(3)));
  }
  return out;
}

// Every writer given the value its part already holds: accepted, and the
// Url unchanged (a write that changes nothing is never refused).
inline bool rewrites_change_nothing(const qx::Url& url) {
  qx::Url same = url;
  bool ok = same.set_transport(url.transport) && same.set_route(url.route) && same.set_scheme(url.scheme) &&
            same.set_path(url.path) && same.set_fragment(url.fragment) && same.set_is_ip(url.is_ip) &&
            same.set_params(url.params);
  for (const auto& [key, value] : url.params) ok = ok && same.set_param(key, qx::ParamValue(value));
  return ok && same == url;
}

}  // namespace qx_fuzz
