#pragma once
// The path, parameters and fragment of a URL text found by plain searches of
// single bytes, as written in the parser's rules: the reference the parser's
// block scans are compared with. The first '#' starts the fragment; before
// it, the first '?' the query; before that, the path is the text from the
// first '/' on ("/" without one), or all of it for "lib".
#include <optional>
#include <string>
#include <string_view>

#include "qx/url/url.hpp"

namespace qx_fuzz {

struct UrlSplit {
  std::string path;
  qx::UrlParams params;
  std::optional<std::string> fragment;
};

// `rest`: the text after the first "://".
inline UrlSplit split_by_bytes(std::string_view rest, bool lib) {
  UrlSplit out;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (hash + 1 < rest.size()) out.fragment.emplace(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (lib) {
    out.path = rest;
  } else {
    const std::size_t slash = rest.find('/');
    out.path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  }
  for (std::size_t start = 0; start < query.size();) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      out.params.insert(piece.substr(0, eq), qx::ParamValue::parse(piece.substr(eq + 1)));
    } else if (!piece.empty()) {
      out.params.insert(piece, qx::ParamValue());
    }
    start = end + 1;
  }
  return out;
}

}  // namespace qx_fuzz
