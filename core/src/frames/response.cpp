/*
 * Converts RsQxResponse to and from frames. A response that is only a status (no cookies, an empty
 * body, and a bool or an integer up to the varint maximum) is written as a status frame of one
 * byte, or one byte plus a varint. Frames of a single byte are read back by a shortcut that skips
 * the general parser. Other responses go through the header codec with a planned body, in the same
 * way as requests. Readers fill an existing response, so one object can be reused across frames,
 * and each read replaces its command, cookies, payload and version.
 */
#include "qx/frames/response.hpp"

#include <array>

#include "frame_body.hpp"
#include "header_copy.hpp"
#include "qx/frames/frame_varint.hpp"
#include "qx/frames/response_header.hpp"

namespace qx {

namespace {

using frames_detail::FrameBody;
using frames_detail::HeaderCopy;

// Byte 0, the command length and the cookie and payload length varints.
constexpr std::size_t kHeaderRoom = 64;
// The value bit of a bool status in byte 0, where the top nibble holds kind 0.
constexpr std::uint8_t kBoolBit = 0x02;

// The command and the cookie blob of a parsed header, checked, then kept in
// `into` (its payload made Empty, its version 0); on error `into` is as it was.
Status<WireError> take_header(ByteView data, const ResponseHeader& header, RsQxResponse& into) {
  // The cookies are built in a local first, so a validation failure leaves `into` as it was.
  Cookies cookies;
  if (header.cookies) {
    if (auto valid = validate_cookie_bytes(*header.cookies); !valid) return valid;
    HeaderCopy copy(data, static_cast<std::size_t>(header.header_length));
    cookies = Cookies(copy.keep(*header.cookies));
  }
  into.command = CommandValue(header.command);
  into.cookies = std::move(cookies);
  into.payload = Payload();
  into.version = 0;
  return {};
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

// The commonest frames, a status alone, read without the general reader: a
// small integer (kind 1, nibble below 15), a bool with no flag besides its
// value, an empty text or byte string. Any other byte goes the general way,
// which gives the same answer for these.
bool is_one_byte_status(std::uint8_t b0) noexcept {
  // Bits 6-7 hold the version, so only version 0 bytes take the shortcut.
  if (b0 >= 0x40) return false;
  const std::uint8_t nibble = b0 & 15;
  switch (b0 >> 4) {
    // Kind 0 is a bool, and only its value bit may be set. For example, 0x02 is true, while 0x03
    // goes the general way.
    case 0: return (nibble & ~kBoolBit) == 0;
    // A nibble of 15 means a varint follows, which needs more than one byte.
    case 1: return nibble != 15;
    // Kinds 2 and 3 take the shortcut only with nibble 0, meaning an empty text or byte string.
    default: return nibble == 0;
  }
}

void take_one_byte_status(std::uint8_t b0, RsQxResponse& into) {
  const std::uint8_t nibble = b0 & 15;
  switch (b0 >> 4) {
    case 0: into.command = CommandValue::boolean(nibble != 0); break;
    case 1: into.command = CommandValue::integer(nibble); break;
    case 2: into.command = CommandValue::text({}); break;
    default: into.command = CommandValue::bytes({}); break;
  }
  // Most often `into` is new: leave what is already empty alone.
  if (!into.cookies.empty()) into.cookies = Cookies();
  // A payload that is already eager and empty is kept. Anything else, including a payload that is
  // not eager, is replaced by an empty Payload.
  if (const TempDataObject* body = into.payload.eager(); body == nullptr || !body->is_empty()) into.payload = Payload();
  into.version = 0;
}

Result<ByteView, WireError> write_frame(const RsQxResponse& response, ByteBuffer& out, bool lend) {
  std::array<std::uint8_t, RsQxResponse::kStatusFrameMax> status;
  // status_frame returns 0 when the response cannot be written in the short form, and the general
  // path follows.
  if (const std::size_t n = response.status_frame(status); n != 0) {
    out.append(status.data(), n);
    return ByteView();
  }
  FrameBody body;
  if (auto planned = body.plan(response.payload); !planned) return fail(planned.error());
  const std::uint64_t appended = lend ? body.written_length() : body.length();
  // As with requests, a lent Raw body adds nothing to the reservation.
  out.reserve(out.size() + header_room(response) + static_cast<std::size_t>(appended));
  if (auto s = encode_header(response, body.mode(), body.length(), out); !s) return fail(s.error());
  return body.write(out, lend);
}

// `keep(payload)` owns the payload bytes: a copy, or a slice of a shared frame.
template <class Keep>
Status<WireError> read_response(ByteView frame, Keep&& keep, RsQxResponse& into) {
  // Only a frame of exactly one byte takes the shortcut; a longer frame that starts with the same
  // byte is handled by the parser.
  if (frame.size() == 1 && is_one_byte_status(frame[0])) {
    take_one_byte_status(frame[0], into);
    return {};
  }
  auto header = parse_response_frame_header(frame);
  if (!header) return fail(header.error());
  auto payload = take_frame_payload(frame, header->header_length, header->payload_mode, header->payload_length);
  if (!payload) return fail(payload.error());
  // The header is taken only after the payload has been checked, so a bad payload also leaves
  // `into` unchanged.
  if (auto taken = take_header(frame, *header, into); !taken) return taken;
  if (*payload) into.payload = Payload(TempDataObject::raw(keep(**payload)));
  return {};
}

SharedBytes copy_payload(ByteView payload) { return SharedBytes::copy_of(payload); }

// A slice of `frame` for a payload inside it.
auto slice_of(const SharedBytes& frame) {
  // The lambda captures `frame` by reference and is only called within read_response, while that
  // frame is still in scope.
  return [&frame](ByteView payload) {
    return frame.slice(static_cast<std::size_t>(payload.data() - frame.data()), payload.size());
  };
}

template <class Frame>
Result<RsQxResponse, WireError> read_new(const Frame& frame) {
  // The response is constructed inside the Result, so deserialize fills it in place.
  Result<RsQxResponse, WireError> out(std::in_place);
  if (auto read = RsQxResponse::deserialize(frame, *out); !read) return fail(read.error());
  return out;
}

}  // namespace

Status<WireError> RsQxResponse::deserialize(ByteView frame, RsQxResponse& into) {
  return read_response(frame, copy_payload, into);
}

Status<WireError> RsQxResponse::deserialize(const SharedBytes& frame, RsQxResponse& into) {
  return read_response(frame.view(), slice_of(frame), into);
}

Result<RsQxResponse, WireError> RsQxResponse::deserialize(ByteView frame) { return read_new(frame); }

Result<RsQxResponse, WireError> RsQxResponse::deserialize(const SharedBytes& frame) { return read_new(frame); }

Result<HeaderOnly<RsQxResponse>, WireError> RsQxResponse::deserialize_header(ByteView data) {
  auto header = parse_response_header(data);
  if (!header) return fail(header.error());
  Result<HeaderOnly<RsQxResponse>, WireError> out(std::in_place);
  if (auto taken = take_header(data, *header, out->object); !taken) return fail(taken.error());
  out->payload_mode = header->payload_mode;
  out->payload_length = header->payload_length;
  out->header_length = header->header_length;
  return out;
}

std::size_t RsQxResponse::status_frame(std::span<std::uint8_t, kStatusFrameMax> out) const noexcept {
  // Cookies or a version above 3 rule out a status frame. Otherwise the version fits into bits 6-7
  // of `head`.
  if (!cookies.empty() || version > 3) return 0;
  const TempDataObject* body = payload.eager();
  if (body == nullptr || !(body->is_empty() || body->is_effectively_empty())) return 0;
  const CommandRef wire = CommandObject::serializable(command.ref());
  const auto head = static_cast<std::uint8_t>(version << 6);
  if (wire.kind == CommandKind::Bool) {
    out[0] = static_cast<std::uint8_t>(head | (wire.number != 0 ? kBoolBit : 0));
    return 1;
  }
  // Other command kinds, and integers above kFrameVarintMax, need the full header.
  if (wire.kind != CommandKind::Int || wire.number > kFrameVarintMax) return 0;
  // Values 0..14 fit in the nibble; for example, 7 at version 0 gives 0x17. From 15 on, nibble 15
  // marks a varint that follows, so 300 gives 0x1f followed by its varint.
  if (wire.number < 15) {
    out[0] = static_cast<std::uint8_t>(head | 0x10 | wire.number);
    return 1;
  }
  const std::size_t width = frame_varint_length(wire.number);
  out[0] = static_cast<std::uint8_t>(head | 0x1f);
  store_frame_varint(out.data() + 1, wire.number, width);
  return 1 + width;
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
  // Only the header is written, so no room is reserved for the body.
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
  // A size passed with any mode other than Declared is written as 0.
  return encode_header(*this, mode, mode == PayloadMode::Declared ? size : 0, out);
}

Result<ByteBuffer, WireError> RsQxResponse::serialize_stream_header(PayloadMode mode, std::uint64_t size) const {
  ByteBuffer out;
  if (auto s = write_stream_header(out, mode, size); !s) return fail(s.error());
  return out;
}

}  // namespace qx
