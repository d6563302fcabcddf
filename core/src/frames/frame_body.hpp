#pragma once
// The payload of a frame being written. The header declares the payload's
// length, so the body is measured before the header is written and appended
// after it:
//
//   body                               measured as                written as
//   streaming                          refused
//   Empty, or effectively empty        no payload
//   Raw                                its size                   its bytes (or lent)
//   Decoded STP without compression    STP header + encoded_len   STP header, then the
//                                                                 value straight into out
//   any other Decoded container        its writer's output        that output, from a scratch
//
// The inline STP route gives the bytes of the container's own writer (its
// header with flags byte 0, then the uncompressed MessagePack value); it only
// saves the intermediate buffer.

#include <cstdint>
#include <optional>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/scratch.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/frames/frame_payload.hpp"
#include "qx/payload/payload.hpp"
#include "qx/serialization/value.hpp"

namespace qx::frames_detail {

struct FrameBodyScratch;
struct FrameUrlScratch;

class FrameBody {
 public:
  FrameBody() = default;
  FrameBody(const FrameBody&) = delete;
  FrameBody& operator=(const FrameBody&) = delete;

  /// Errors: Invalid kStreamPayloadRefusal; the container writer's
  /// (an STP value that cannot be encoded: Invalid "bad msgpack payload").
  [[nodiscard]] Status<WireError> plan(const Payload& payload);

  [[nodiscard]] PayloadMode mode() const noexcept {
    return kind_ == Kind::None ? PayloadMode::None : PayloadMode::Declared;
  }
  [[nodiscard]] std::uint64_t length() const noexcept { return length_; }
  /// The bytes write() appends itself (all but lent ones).
  [[nodiscard]] std::uint64_t written_length() const noexcept { return kind_ == Kind::Lent ? 0 : length_; }

  /// Appends the payload to `out`; with `lend`, Raw bytes are returned
  /// instead of appended. Error: Invalid "bad msgpack payload" when the
  /// MessagePack writer refuses a value that it measured.
  [[nodiscard]] Result<ByteView, WireError> write(ByteBuffer& out, bool lend) const;

 private:
  enum class Kind : std::uint8_t { None, Lent, Scratch, InlineStp };

  Kind kind_ = Kind::None;
  std::uint64_t length_ = 0;
  ByteView lent_;
  ByteView planned_;  // in the scratch: the written container, or the STP header
  const Value* stp_value_ = nullptr;
  std::optional<ScratchLease<FrameBodyScratch>> scratch_;
};

}  // namespace qx::frames_detail
