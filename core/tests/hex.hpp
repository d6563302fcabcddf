/*
 * Converts between hex text and bytes for the test tables. Each byte takes two digits, with the
 * first digit as the high nibble; for example, 3f becomes 0x3f. Bad digits or an odd digit count
 * throw std::invalid_argument rather than return part of the bytes.
 */
#pragma once
// Hex helpers for test tables: from_hex ignores blanks, to_hex is lower case
// without separators.

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qx/base/bytes.hpp"

namespace qx {

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Holds the first digit of a pair until its partner arrives; -1 means no digit is pending.
  int high = -1;
  for (char c : hex) {
    // Underscores are skipped like spaces, so long tables can be grouped.
    if (c == ' ' || c == '\n' || c == '_') continue;
    // The cast keeps std::isdigit defined for chars with the high bit set.
    int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                 : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                 : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                             : -1;
    if (nibble < 0) throw std::invalid_argument("bad hex digit");
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  // A digit still pending at the end means the digit count was odd.
  if (high >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

inline std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high nibble comes first: 0xa5 gives "a5".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace qx
