/*
 * Renders a WireError in two ways: display() gives a fixed phrase for Truncated and TooLarge,
 * while debug() gives the kind's name, and Invalid carries its own message in both.
 */
#include "qx/base/wire_error.hpp"

#include "qx/base/debug_text.hpp"

namespace qx {

std::string WireError::display() const {
  switch (kind_) {
    case Kind::Truncated: return "truncated wire buffer";
    case Kind::TooLarge: return "value too large for wire encoding";
    case Kind::Invalid: break;
  }
  // Invalid leaves the switch, so its stored message is shown unchanged.
  return std::string(message());
}

std::string WireError::debug() const {
  switch (kind_) {
    case Kind::Truncated: return "Truncated";
    case Kind::TooLarge: return "TooLarge";
    case Kind::Invalid: break;
  }
  // The message is quoted, giving output such as Invalid("bad tag").
  std::string out = "Invalid(";
  append_debug_quoted(out, message(), '"');
  out += ')';
  return out;
}

}  // namespace qx
