/*
 * Provides the slow reference matcher that the tests compare the compiled domain matcher against.
 * characters splits text into code points and maps each ill-formed byte to a value of its own.
 * tokens turns the pattern into literals, with kAny for each pair of stars and kStar for a lone
 * star. matches fills a table of flags from the ends of both sequences back to their starts and
 * reads the answer at the start.
 */
#pragma once
// The plain matcher the fast one is checked against: the whole (tokens + 1) x
// (characters + 1) table, one byte a cell, filled exactly as the pattern
// language reads. Only for short inputs.

#include <cstdint>
#include <string_view>
#include <vector>

#include "qx/serialization/utf8.hpp"

namespace qx::tools::reference {

// Characters of a text; a byte that starts no well-formed sequence stands for
// itself as U+DC00 + byte.
inline std::vector<char32_t> characters(std::string_view text) {
  std::vector<char32_t> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    // ASCII takes one byte; otherwise sequence_length gives the length of a well-formed sequence
    // here, and 0 means this byte starts none.
    const std::size_t n = s[i] < 0x80 ? 1 : utf8_detail::sequence_length(s + i, text.size() - i);
    if (n == 0) {
      out.push_back(0xdc00 + s[i]);
      ++i;
      continue;
    }
    // The lead-byte mask keeps 7, 5, 4 or 3 payload bits, and each continuation byte then adds 6
    // low bits. For example, C3 A9 gives 0x03 << 6 | 0x29 = 0xE9 ('é').
    char32_t c = n == 1 ? s[i] : n == 2 ? s[i] & 0x1f : n == 3 ? s[i] & 0x0f : s[i] & 0x07;
    for (std::size_t k = 1; k < n; ++k) c = c << 6 | (s[i + k] & 0x3f);
    out.push_back(c);
    i += n;
  }
  return out;
}

// Both token values lie above U+10FFFF, so a token never equals a decoded character or a stray
// byte in U+DC00..U+DCFF.
inline constexpr char32_t kStar = 0x110000;
inline constexpr char32_t kAny = 0x110001;

inline std::vector<char32_t> tokens(std::string_view pattern) {
  const std::vector<char32_t> chars = characters(pattern);
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] != U'*') {
      out.push_back(chars[i]);
    } else if (i + 1 < chars.size() && chars[i + 1] == U'*') {
      out.push_back(kAny);
      ++i;
    } else {
      out.push_back(kStar);
    }
  }
  return out;
}

inline bool matches(std::string_view pattern, std::string_view name) {
  if (name.size() > 8192) return false;
  const std::vector<char32_t> tok = tokens(pattern);
  // Only a pattern that is exactly "**" matches all names and skips the '@' rule; "****" gives two
  // tokens and so still obeys it.
  const bool match_all = tok.size() == 1 && tok[0] == kAny;
  const bool at_prefix = !pattern.empty() && pattern[0] == '@';
  if (!match_all && (!name.empty() && name[0] == '@') != at_prefix) return false;
  const std::vector<char32_t> s = characters(name);
  const std::size_t t_count = tok.size();
  const std::size_t n = s.size();
  // cell(t, c) is 1 when tokens t.. match characters c..; the corner cell (t_count, n) is empty
  // against empty.
  std::vector<std::uint8_t> table((t_count + 1) * (n + 1), 0);
  auto cell = [&](std::size_t t, std::size_t c) -> std::uint8_t& { return table[t * (n + 1) + c]; };
  cell(t_count, n) = 1;
  for (std::size_t t = t_count; t-- > 0;) {
    for (std::size_t c = n + 1; c-- > 0;) {
      if (tok[t] == kStar) {
        // A star consumes at least one character and never a '.', '@' or '~'. After each character
        // it either ends or takes another.
        const bool allowed = c < n && s[c] != U'.' && s[c] != U'@' && s[c] != U'~';
        cell(t, c) = allowed && (cell(t + 1, c + 1) || cell(t, c + 1));
      } else if (tok[t] == kAny) {
        // kAny matches zero or more characters of any kind.
        cell(t, c) = cell(t + 1, c) || (c < n && cell(t, c + 1));
      } else {
        cell(t, c) = c < n && s[c] == tok[t] && cell(t + 1, c + 1);
      }
    }
  }
  return cell(0, 0) != 0;
}

}  // namespace qx::tools::reference
