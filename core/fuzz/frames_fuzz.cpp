// Request and response frame headers on arbitrary bytes. Whatever parses is
// written back and read again: the reading is the same, and writing it a
// second time gives the same bytes. Response headers are re-read as whole
// frames (with a body after them), so a written frame that a whole-frame
// reader would take for a compact one is caught too.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qx/frames/request_header.hpp"
#include "qx/frames/response_header.hpp"

namespace {

using namespace qx;

bool same(const ByteBuffer& a, const ByteBuffer& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

void request(ByteView input) {
  auto h = parse_request_header(input);
  if (!h) return;
  if (h->header_length > input.size()) __builtin_trap();
  ByteBuffer once;
  if (!encode_request_header(*h, once)) __builtin_trap();
  auto again = parse_request_header(once.view());
  if (!again || again->header_length != once.size()) __builtin_trap();
  RequestHeader expect = *h;
  expect.method = again->method;  // written lower-cased
  expect.header_length = again->header_length;
  if (!(*again == expect)) __builtin_trap();
  ByteBuffer twice;
  if (!encode_request_header(*again, twice) || !same(once, twice)) __builtin_trap();
}

void response(const ResponseHeader& h, std::size_t body_seed) {
  ByteBuffer frame;
  if (!encode_response_header(h, frame)) __builtin_trap();
  const std::size_t header_size = frame.size();
  std::size_t body = 0;
  if (h.payload_mode == PayloadMode::Declared) {
    if (h.payload_length > 64) return;
    body = static_cast<std::size_t>(h.payload_length);
  } else if (h.payload_mode == PayloadMode::Unknown) {
    body = body_seed % 21;
  }
  for (std::size_t i = 0; i < body; ++i) frame.push_back(static_cast<std::uint8_t>(i));

  auto back = parse_response_frame_header(frame.view());
  if (!back) __builtin_trap();
  ResponseHeader expect = h;
  expect.header_length = header_size;
  if (!(*back == expect)) __builtin_trap();
  auto payload = take_frame_payload(frame.view(), back->header_length, back->payload_mode, back->payload_length);
  if (!payload) __builtin_trap();
  ByteBuffer twice;
  if (!encode_response_header(*back, twice) || twice.size() != header_size ||
      std::memcmp(twice.data(), frame.data(), header_size) != 0) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  request(input);
  if (auto h = parse_response_header(input)) {
    if (h->header_length > size) __builtin_trap();
    response(*h, size);
  }
  if (auto h = parse_response_frame_header(input)) {
    (void)take_frame_payload(input, h->header_length, h->payload_mode, h->payload_length);
    response(*h, size);
  }
  return 0;
}
