#include "qx/base/debug_text.hpp"

#include <cstdint>
#include <cstdio>

namespace qx {
namespace {

void append_code_point(std::string& out, unsigned code_point) {
  char escaped[16];
  const int n = std::snprintf(escaped, sizeof escaped, "\\u{%x}", code_point);
  out.append(escaped, static_cast<std::size_t>(n));
}

// The non-printable code points of U+0080..U+00BF: C1 controls, NO-BREAK
// SPACE and SOFT HYPHEN. Their UTF-8 form is 0xc2 followed by the low byte.
bool is_escaped_latin1(std::uint8_t low) noexcept { return (low >= 0x80 && low <= 0xa0) || low == 0xad; }

// LINE SEPARATOR and PARAGRAPH SEPARATOR (e2 80 a8, e2 80 a9): they end a
// line as a newline does, so a quoted text shown on one line escapes them.
bool is_line_separator(std::string_view text, std::size_t i) noexcept {
  return i + 2 < text.size() && static_cast<std::uint8_t>(text[i]) == 0xe2 &&
         static_cast<std::uint8_t>(text[i + 1]) == 0x80 &&
         (static_cast<std::uint8_t>(text[i + 2]) == 0xa8 || static_cast<std::uint8_t>(text[i + 2]) == 0xa9);
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text, char quote) {
  out.push_back(quote);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    switch (c) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (c == static_cast<std::uint8_t>(quote)) {
      out.push_back('\\');
      out.push_back(quote);
    } else if (c < 0x20 || c == 0x7f) {
      append_code_point(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() && is_escaped_latin1(static_cast<std::uint8_t>(text[i + 1]))) {
      append_code_point(out, static_cast<std::uint8_t>(text[++i]));
    } else if (is_line_separator(text, i)) {
      append_code_point(out, 0x2000u + static_cast<std::uint8_t>(text[i + 2]) - 0x80u);
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back(quote);
}

std::string debug_quoted(std::string_view text, char quote) {
  std::string out;
  append_debug_quoted(out, text, quote);
  return out;
}

}  // namespace qx
