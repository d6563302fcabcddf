#pragma once
// RsQxResponse: a protocol response (command, cookie blob, body and frame
// version) with its wire operations. The header format is
// response_header.hpp; the body is a Payload as for requests (request.hpp).
//
// A response without cookies and payload has compact forms (one byte for a
// small integer, one byte plus the text for a short text or byte string),
// which the whole-frame reader recognises by the total length.

#include <cstddef>
#include <cstdint>
#include <span>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/shared_bytes.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/cookies/cookies.hpp"
#include "qx/frames/command.hpp"
#include "qx/frames/frame_payload.hpp"
#include "qx/payload/payload.hpp"

namespace qx {

struct RsQxResponse {
  Payload payload;
  CommandValue command;
  Cookies cookies;           // empty: none
  std::uint8_t version = 0;  // written into byte 0

  // ---- reading ------------------------------------------------------------------------

  /// A response from one whole frame: a compact form when the total length
  /// says so (read_compact_response), else header, payload length, command
  /// and cookies in that order. The payload is kept Raw.
  /// Errors: Invalid "invalid utf-8 in command" (compact text);
  /// parse_response_header's ("Unsupported version", "invalid utf-8",
  /// Truncated); Truncated (declared payload longer than the frame); Invalid
  /// "Trailing bytes"; validate_cookie_bytes's.
  [[nodiscard]] static Result<RsQxResponse, WireError> deserialize(ByteView frame);
  /// The same, keeping a slice of `frame` as the payload instead of a copy
  /// (the header's pieces are still copied, so that they never hold on to a
  /// large frame).
  [[nodiscard]] static Result<RsQxResponse, WireError> deserialize(const SharedBytes& frame);
  /// Both, into an existing response: on success every field of `into` is
  /// replaced; on error it is as it was.
  [[nodiscard]] static Status<WireError> deserialize(ByteView frame, RsQxResponse& into);
  [[nodiscard]] static Status<WireError> deserialize(const SharedBytes& frame, RsQxResponse& into);

  /// The header alone, from a frame or a prefix of one (no compact forms by
  /// length: see parse_response_header): the response with an Empty body,
  /// the payload mode and length, and the header length.
  [[nodiscard]] static Result<HeaderOnly<RsQxResponse>, WireError> deserialize_header(ByteView data);

  // ---- writing ------------------------------------------------------------------------
  //
  // The body as for requests: a streaming one is refused (Invalid
  // kStreamPayloadRefusal); the Empty body and an STP holding nil, [] or {}
  // are sent as no payload; anything else is Declared with its length. A
  // decoded STP without compression is written straight into the output
  // (the same bytes as its container writer). The command is written as
  // CommandObject::serializable gives it (the text "ok" as true); the cookie
  // blob only when not empty. Errors: the body writer's; "version must be
  // 0..3" and TooLarge for the command before the header; TooLarge for the
  // cookie or payload length. On error `out` may hold part of a frame.

  /// Appends the whole frame to `out`.
  [[nodiscard]] Status<WireError> serialize(ByteBuffer& out) const;

  /// The whole frame of a response that is its command alone (no cookies,
  /// a body that sends nothing, a bool or integer command after "ok" became
  /// true, a version of 0 to 3): its length, 1 to 9 bytes, written at `out`;
  /// 0 for any other response (nothing written). The commonest responses,
  /// without a buffer.
  static constexpr std::size_t kStatusFrameMax = 9;
  [[nodiscard]] std::size_t status_frame(std::span<std::uint8_t, kStatusFrameMax> out) const noexcept;

  /// The same frame in two pieces: appends everything but a Raw body to
  /// `out` and lends that body (valid while the response is unchanged).
  [[nodiscard]] Result<ByteView, WireError> serialize_lending(ByteBuffer& out) const;

  /// The header that serialize writes, alone, in a new buffer (the body is
  /// measured, not kept).
  [[nodiscard]] Result<ByteBuffer, WireError> serialize_header() const;
  [[nodiscard]] Status<WireError> write_header(ByteBuffer& out) const;

  /// The header of a response whose body is sent apart as a stream: mode
  /// Unknown, Declared with `size`, or None; the stored body is not looked
  /// at. Errors: encode_response_header's.
  [[nodiscard]] Result<ByteBuffer, WireError> serialize_stream_header(PayloadMode mode, std::uint64_t size) const;
  [[nodiscard]] Status<WireError> write_stream_header(ByteBuffer& out, PayloadMode mode, std::uint64_t size) const;
};

}  // namespace qx
