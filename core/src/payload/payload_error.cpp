#include "qx/payload/payload_error.hpp"

namespace qx {

std::string PayloadError::display() const {
  if (kind_ == Kind::Wire) return wire_.display();
  return std::string(kPayloadErrorMessages[static_cast<std::size_t>(kind_)]);
}

}  // namespace qx
