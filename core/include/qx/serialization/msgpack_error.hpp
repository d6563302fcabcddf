#pragma once
// MsgpackError: the error of the MessagePack reader and writer, one fixed
// message per kind (the same texts reach Python).

#include <array>
#include <cstdint>
#include <string_view>

#include "qx/base/wire_error.hpp"

namespace qx {

enum class MsgpackError : std::uint8_t {
  RecursionLimit = 0,
  Truncated = 1,
  TrailingBytes = 2,
  ReservedMarker = 3,
  InvalidUtf8 = 4,
  InvalidTimestamp = 5,
  ExtCode = 6,
  InvalidValue = 7,
};

inline constexpr std::array<std::string_view, 8> kMsgpackErrorMessages = {
    "msgpack recursion limit exceeded",
    "truncated msgpack data",
    "extra bytes after msgpack value",
    "reserved msgpack marker 0xc1",
    "invalid utf-8 in msgpack str",
    "invalid msgpack timestamp payload",
    "msgpack ext code must be 0..=127",
    "invalid value for msgpack encoding",
};
static_assert(static_cast<std::size_t>(MsgpackError::InvalidValue) + 1 == kMsgpackErrorMessages.size());

[[nodiscard]] constexpr std::string_view message(MsgpackError error) noexcept {
  return kMsgpackErrorMessages[static_cast<std::size_t>(error)];
}

/// A reader error met inside another wire format: truncation stays
/// truncation, everything else becomes that format's own `message` (a literal).
[[nodiscard]] constexpr WireError from_msgpack(MsgpackError error, const char* message) noexcept {
  return error == MsgpackError::Truncated ? WireError::truncated() : WireError::invalid(message);
}

}  // namespace qx
