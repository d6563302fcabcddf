/*
 * Converts RsQxRequest to and from its wire frame, on top of the header codec. Readers parse the
 * header, split off the payload, and then build the request from the header's views. Inline texts
 * and the cookie blob are copied through a HeaderCopy, and the payload is either copied or sliced
 * from a shared frame. Writers plan the body first so that its mode and length can be declared,
 * reserve room for the frame, encode the header, and then append or lend the body. Header-only
 * writers skip the body and take its measure either from a plan or from the caller.
 */
#include "qx/frames/request.hpp"

#include "frame_body.hpp"
#include "header_copy.hpp"
#include "qx/base/scratch.hpp"
#include "qx/frames/request_header.hpp"
#include "qx/serialization/utf8.hpp"

namespace qx {

namespace {

using frames_detail::FrameBody;
using frames_detail::FrameUrlScratch;
using frames_detail::HeaderCopy;

// Room for the header fields other than the URL and the cookie blob: byte 0,
// codes, L, the length fields and the payload varint (inline texts are added
// on top, they may be up to 3 x 256 bytes).
constexpr std::size_t kHeaderRoom = 64;

// Steps shared by both readers: the texts, the URL, the cookie blob.
Result<RsQxRequest, WireError> request_from_header(ByteView data, const RequestHeader& header) {
  // header_length limits the copy, so only header bytes are copied into the shared block and
  // payload bytes are not.
  HeaderCopy copy(data, static_cast<std::size_t>(header.header_length));
  RsQxRequest request;
  request.transport = copy.keep(header.transport);
  request.method = copy.keep(header.method);
  request.route = copy.keep(header.route);

  // UTF-8 is checked before parsing, so a URL that is not UTF-8 fails with its own message and
  // never reaches "invalid url".
  if (!is_valid_utf8(as_bytes(header.url))) return fail(WireError::invalid("invalid utf-8 in url"));
  auto url = Url::parse(header.url);
  if (!url) return fail(WireError::invalid("invalid url"));
  request.url = std::move(*url);

  // The blob is validated before it is kept, so an invalid blob returns an error without copying
  // the header.
  if (header.cookies) {
    if (auto valid = validate_cookie_bytes(*header.cookies); !valid) return fail(valid.error());
    request.cookies = Cookies(copy.keep(*header.cookies));
  }
  return request;
}

// This counts every text, including those that go out coded or as defaults, so for those texts the
// reservation can only over-estimate.
std::size_t inline_text_room(const RsQxRequest& request) noexcept {
  return request.transport.size() + request.method.size() + request.route.size();
}

// The header of `request` with the given payload declaration, URL text and
// version, appended to `out`.
Status<WireError> encode_header(const RsQxRequest& request, std::uint8_t version, PayloadMode mode,
                                std::uint64_t length, ByteView url, ByteBuffer& out) {
  RequestHeader header;
  header.payload_mode = mode;
  header.payload_length = length;
  header.transport = request.transport.text();
  header.method = request.method.text();
  header.route = request.route.text();
  header.url = as_text(url);
  if (!request.cookies.empty()) header.cookies = request.cookies.bytes();
  header.version = version;
  return encode_request_header(header, out);
}

// The whole frame: the body measured, the header, the body. With `lend` a Raw
// body is returned rather than appended.
Result<ByteView, WireError> write_frame(const RsQxRequest& request, std::uint8_t version, ByteBuffer& out,
                                        bool lend) {
  // A frame whose URL the reader refuses is never written.
  if (request.url.missing_host()) return fail(WireError::invalid(kUrlWithoutHostRefusal));
  FrameBody body;
  if (auto planned = body.plan(request.payload); !planned) return fail(planned.error());
  ScratchLease<FrameUrlScratch> url;
  request.url.write_parts(UrlPart::kAll, url.buffer());
  // A lent Raw body is not appended, so its bytes are left out of the reservation. For example, a
  // 1,048,576-byte Raw payload adds 0 here with lend and 1,048,576 without it.
  const std::uint64_t appended = lend ? body.written_length() : body.length();
  out.reserve(out.size() + url.buffer().size() + request.cookies.bytes().size() + inline_text_room(request) +
              static_cast<std::size_t>(appended) + kHeaderRoom);
  // The header declares body.length() even when lending, because the declared length covers the
  // whole payload whether it is appended or returned.
  if (auto s = encode_header(request, version, body.mode(), body.length(), url.buffer().view(), out); !s) {
    return fail(s.error());
  }
  return body.write(out, lend);
}

// Uses the same host check and URL rendering as write_frame, but reserves no room for a body
// because only the header is written.
Status<WireError> write_header_only(const RsQxRequest& request, std::uint8_t version, PayloadMode mode,
                                    std::uint64_t length, ByteBuffer& out) {
  if (request.url.missing_host()) return fail(WireError::invalid(kUrlWithoutHostRefusal));
  ScratchLease<FrameUrlScratch> url;
  request.url.write_parts(UrlPart::kAll, url.buffer());
  out.reserve(out.size() + url.buffer().size() + request.cookies.bytes().size() + inline_text_room(request) +
              kHeaderRoom);
  return encode_header(request, version, mode, length, url.buffer().view(), out);
}

// `keep(payload)` owns the payload bytes: a copy, or a slice of a shared frame.
template <class Keep>
Result<RsQxRequest, WireError> read_request(ByteView frame, Keep&& keep) {
  auto header = parse_request_header(frame);
  if (!header) return fail(header.error());
  // The payload is split off before the header's texts are checked, so a truncated payload or one
  // of the wrong size is reported ahead of URL or cookie errors.
  auto payload = take_frame_payload(frame, header->header_length, header->payload_mode, header->payload_length);
  if (!payload) return fail(payload.error());
  auto request = request_from_header(frame, *header);
  if (!request) return request;
  // With no payload in the frame, the request keeps a default-constructed Payload.
  if (*payload) request->payload = Payload(TempDataObject::raw(keep(**payload)));
  return request;
}

}  // namespace

Result<RsQxRequest, WireError> RsQxRequest::deserialize(ByteView frame) {
  // The payload bytes are copied out of `frame` into their own buffer.
  return read_request(frame, [](ByteView payload) { return SharedBytes::copy_of(payload); });
}

Result<RsQxRequest, WireError> RsQxRequest::deserialize(const SharedBytes& frame) {
  // The payload becomes a slice of the shared frame rather than a copy, and the pointer difference
  // gives its offset. For example, a payload that starts 40 bytes in becomes slice(40, size).
  return read_request(frame.view(), [&](ByteView payload) {
    return frame.slice(static_cast<std::size_t>(payload.data() - frame.data()), payload.size());
  });
}

// Only the header is parsed, and the payload is not checked against `data`. The payload mode and
// length and the header length are returned so that the caller can read the payload separately.
Result<HeaderOnly<RsQxRequest>, WireError> RsQxRequest::deserialize_header(ByteView data) {
  auto header = parse_request_header(data);
  if (!header) return fail(header.error());
  auto request = request_from_header(data, *header);
  if (!request) return fail(request.error());
  return HeaderOnly<RsQxRequest>{std::move(*request), header->payload_mode, header->payload_length,
                                 header->header_length};
}

Status<WireError> RsQxRequest::serialize(ByteBuffer& out, std::optional<std::uint8_t> as_version) const {
  // as_version overrides the request's own version for this one frame.
  auto written = write_frame(*this, as_version.value_or(version), out, false);
  if (!written) return fail(written.error());
  return {};
}

Result<ByteView, WireError> RsQxRequest::serialize_lending(ByteBuffer& out,
                                                           std::optional<std::uint8_t> as_version) const {
  return write_frame(*this, as_version.value_or(version), out, true);
}

Status<WireError> RsQxRequest::write_header(ByteBuffer& out, std::optional<std::uint8_t> as_version) const {
  FrameBody body;
  // The body is planned only to learn its mode and length; a streaming payload is refused here
  // just as serialize refuses it.
  if (auto planned = body.plan(payload); !planned) return planned;
  return write_header_only(*this, as_version.value_or(version), body.mode(), body.length(), out);
}

Result<ByteBuffer, WireError> RsQxRequest::serialize_header(std::optional<std::uint8_t> as_version) const {
  ByteBuffer out;
  if (auto s = write_header(out, as_version); !s) return fail(s.error());
  return out;
}

Status<WireError> RsQxRequest::write_stream_header(ByteBuffer& out, PayloadMode mode, std::uint64_t size,
                                                   std::optional<std::uint8_t> as_version) const {
  // A size passed with any mode other than Declared is written as 0.
  return write_header_only(*this, as_version.value_or(version), mode, mode == PayloadMode::Declared ? size : 0,
                           out);
}

Result<ByteBuffer, WireError> RsQxRequest::serialize_stream_header(PayloadMode mode, std::uint64_t size,
                                                                   std::optional<std::uint8_t> as_version) const {
  ByteBuffer out;
  if (auto s = write_stream_header(out, mode, size, as_version); !s) return fail(s.error());
  return out;
}

}  // namespace qx
