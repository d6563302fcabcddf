#include "qx/frames/response.hpp"

#include "frame_body.hpp"
#include "header_copy.hpp"
#include "qx/frames/response_header.hpp"

namespace qx {

namespace {

using frames_detail::FrameBody;
using frames_detail::HeaderCopy;

// Byte 0, the command length and the cookie and payload length varints.
constexpr std::size_t kHeaderRoom = 64;

Result<RsQxResponse, WireError> response_from_header(ByteView data, const ResponseHeader& header) {
  RsQxResponse response;
  response.command = CommandValue(header.command);
  if (header.cookies) {
    if (auto valid = validate_cookie_bytes(*header.cookies); !valid) return fail(valid.error());
    HeaderCopy copy(data, static_cast<std::size_t>(header.header_length));
    response.cookies = Cookies(copy.keep(*header.cookies));
  }
  return response;
}

Status<WireError> encode_header(const RsQxResponse& response, PayloadMode mode, std::uint64_t length,
                                ByteBuffer& out) {
  ResponseHeader header;
  header.payload_mode = mode;
  header.payload_length = length;
  header.command = CommandObject::serializable(response.command.ref());
  if (!response.cookies.empty()) header.cookies = response.cookies.bytes();
  header.version = response.version;
  return encode_response_header(header, out);
}

std::size_t header_room(const RsQxResponse& response) noexcept {
  return response.command.text().size() + response.cookies.bytes().size() + kHeaderRoom;
}

Result<ByteView, WireError> write_frame(const RsQxResponse& response, ByteBuffer& out, bool lend) {
  FrameBody body;
  if (auto planned = body.plan(response.payload); !planned) return fail(planned.error());
  const std::uint64_t appended = lend ? body.written_length() : body.length();
  out.reserve(out.size() + header_room(response) + static_cast<std::size_t>(appended));
  if (auto s = encode_header(response, body.mode(), body.length(), out); !s) return fail(s.error());
  return body.write(out, lend);
}

// `keep(payload)` owns the payload bytes: a copy, or a slice of a shared frame.
template <class Keep>
Result<RsQxResponse, WireError> read_response(ByteView frame, Keep&& keep) {
  auto header = parse_response_frame_header(frame);
  if (!header) return fail(header.error());
  auto payload = take_frame_payload(frame, header->header_length, header->payload_mode, header->payload_length);
  if (!payload) return fail(payload.error());
  auto response = response_from_header(frame, *header);
  if (!response) return response;
  if (*payload) response->payload = Payload(TempDataObject::raw(keep(**payload)));
  return response;
}

}  // namespace

Result<RsQxResponse, WireError> RsQxResponse::deserialize(ByteView frame) {
  return read_response(frame, [](ByteView payload) { return SharedBytes::copy_of(payload); });
}

Result<RsQxResponse, WireError> RsQxResponse::deserialize(const SharedBytes& frame) {
  return read_response(frame.view(), [&](ByteView payload) {
    return frame.slice(static_cast<std::size_t>(payload.data() - frame.data()), payload.size());
  });
}

Result<HeaderOnly<RsQxResponse>, WireError> RsQxResponse::deserialize_header(ByteView data) {
  auto header = parse_response_header(data);
  if (!header) return fail(header.error());
  auto response = response_from_header(data, *header);
  if (!response) return fail(response.error());
  return HeaderOnly<RsQxResponse>{std::move(*response), header->payload_mode, header->payload_length,
                                  header->header_length};
}

Status<WireError> RsQxResponse::serialize(ByteBuffer& out) const {
  auto written = write_frame(*this, out, false);
  if (!written) return fail(written.error());
  return {};
}

Result<ByteView, WireError> RsQxResponse::serialize_lending(ByteBuffer& out) const {
  return write_frame(*this, out, true);
}

Status<WireError> RsQxResponse::write_header(ByteBuffer& out) const {
  FrameBody body;
  if (auto planned = body.plan(payload); !planned) return planned;
  out.reserve(out.size() + header_room(*this));
  return encode_header(*this, body.mode(), body.length(), out);
}

Result<ByteBuffer, WireError> RsQxResponse::serialize_header() const {
  ByteBuffer out;
  if (auto s = write_header(out); !s) return fail(s.error());
  return out;
}

Status<WireError> RsQxResponse::write_stream_header(ByteBuffer& out, PayloadMode mode, std::uint64_t size) const {
  out.reserve(out.size() + header_room(*this));
  return encode_header(*this, mode, mode == PayloadMode::Declared ? size : 0, out);
}

Result<ByteBuffer, WireError> RsQxResponse::serialize_stream_header(PayloadMode mode, std::uint64_t size) const {
  ByteBuffer out;
  if (auto s = write_stream_header(out, mode, size); !s) return fail(s.error());
  return out;
}

}  // namespace qx
