#pragma once
// How a frame header declares its payload, and where that payload lies in a
// whole frame. Shared by the request and the response frame.

#include <cstdint>
#include <optional>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/wire_error.hpp"

namespace qx {

enum class PayloadMode : std::uint8_t {
  None = 0,      // no payload
  Unknown = 1,   // the payload runs to the end of the frame (or stream)
  Declared = 2,  // the header gives the payload length
};

/// What a header-first reader gives: the object without its payload, and
/// where and how long the payload is.
template <class T>
struct HeaderOnly {
  T object;
  PayloadMode payload_mode = PayloadMode::None;
  std::uint64_t payload_length = 0;  // Declared only
  std::uint64_t header_length = 0;   // the payload's offset in the frame
};

/// The payload of a whole frame whose header took `header_length` bytes:
/// nullopt for mode None (the frame must end with the header), else the bytes
/// after the header (Unknown: all of them; Declared: exactly `declared`).
/// Errors: Truncated when the frame ends before a declared payload does,
/// Invalid "Trailing bytes" for bytes after the header or the payload.
[[nodiscard]] inline Result<std::optional<ByteView>, WireError> take_frame_payload(
    ByteView frame, std::uint64_t header_length, PayloadMode mode, std::uint64_t declared) noexcept {
  if (header_length > frame.size()) return fail(WireError::truncated());
  const ByteView rest = frame.subspan(static_cast<std::size_t>(header_length));
  switch (mode) {
    case PayloadMode::None:
      if (!rest.empty()) return fail(WireError::invalid("Trailing bytes"));
      return std::optional<ByteView>();
    case PayloadMode::Unknown:
      return std::optional<ByteView>(rest);
    case PayloadMode::Declared:
      break;
  }
  if (declared > rest.size()) return fail(WireError::truncated());
  if (declared < rest.size()) return fail(WireError::invalid("Trailing bytes"));
  return std::optional<ByteView>(rest);
}

}  // namespace qx
