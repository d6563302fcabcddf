#include "qx/base/os_error.hpp"

#include <array>
#include <cstring>
#include <format>

namespace qx {

std::string OsError::display() const {
  // The GNU strerror_r: thread-safe, and "Unknown error N" for a code it
  // does not know, as strerror gives.
  std::array<char, 256> buffer{};
  const char* text = ::strerror_r(code, buffer.data(), buffer.size());
  return std::format("{} (os error {})", text, code);
}

}  // namespace qx
