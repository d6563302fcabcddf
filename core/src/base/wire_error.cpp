#include "qx/base/wire_error.hpp"

#include <cstdio>

namespace qx {

std::string WireError::display() const {
  switch (kind_) {
    case Kind::Truncated: return "truncated wire buffer";
    case Kind::TooLarge: return "value too large for wire encoding";
    case Kind::Invalid: break;
  }
  return std::string(message());
}

std::string WireError::debug() const {
  switch (kind_) {
    case Kind::Truncated: return "Truncated";
    case Kind::TooLarge: return "TooLarge";
    case Kind::Invalid: break;
  }
  std::string out = "Invalid(\"";
  for (unsigned char c : message()) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

}  // namespace qx
