#pragma once
// Debug texts: a string quoted and escaped the way error texts show the
// strings and characters they carry (Invalid("..."), 'x').

#include <string>
#include <string_view>

namespace qx {

/// Appends `text` (UTF-8) to `out` between two `quote` characters, escaped:
/// NUL, tab, newline and carriage return as \0 \t \n \r; the backslash and
/// `quote` itself with a backslash; the other control characters, U+007F to
/// U+00A0, U+00AD, U+2028 and U+2029 as \u{hex}; everything else (bytes
/// that are not UTF-8 included) as it is. The result is one line.
void append_debug_quoted(std::string& out, std::string_view text, char quote);

/// The same as a new string.
[[nodiscard]] std::string debug_quoted(std::string_view text, char quote);

}  // namespace qx
