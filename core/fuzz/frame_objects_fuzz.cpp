// Whole requests and responses and their header-first readers on arbitrary
// bytes. Whatever parses is written back; after that one round the bytes are
// a fixed point: read and written again they come out the same. The header
// readers agree with the whole-frame readers on where the payload starts.
// Bodies are forwarded undecoded; for inputs of odd length they are decoded
// first (under a small cap) and written by their container writer.
//
// A request's URL is written as Url::write_parts gives it, and that text is
// not always read back to the same URL (the writer escapes nothing: an empty
// key without a value among others, a bracketed host starting with '[', ...;
// see url_fuzz.cpp). The fixed point is checked for requests whose written
// URL text reads back to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "qx/frames/request.hpp"
#include "qx/frames/response.hpp"
#include "qx/frames/response_header.hpp"

namespace {

using namespace qx;

constexpr DecompressLimits kLimits{1 << 16, 1 << 16};

bool same(ByteView a, ByteView b) { return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0); }

template <class T>
void decode_body(T& object) {
  if (TempDataObject* body = object.payload.eager()) (void)body->container(kLimits);
}

// Writes `object` whole, in pieces and as a header; all three must agree.
// False when the whole-frame writer refuses it.
template <class T>
bool written(const T& object, ByteBuffer& whole) {
  if (!object.serialize(whole)) return false;
  ByteBuffer head;
  auto lent = object.serialize_lending(head);
  if (!lent || head.size() + lent->size() != whole.size() || !same(head.view(), whole.view().first(head.size())) ||
      !same(*lent, whole.view().subspan(head.size()))) {
    __builtin_trap();
  }
  auto header = object.serialize_header();
  if (!header || !same(header->view(), whole.view().first(header->size()))) __builtin_trap();
  return true;
}

// The header-first reader takes what the whole-frame reader took (a compact
// response of value or length 4 to 14 aside, which it cannot tell from the
// start of a longer frame).
template <class T>
void header_agrees(ByteView frame) {
  if constexpr (std::is_same_v<T, RsQxResponse>) {
    if (read_compact_response(frame)) return;
  }
  auto head = T::deserialize_header(frame);
  if (!head || head->header_length > frame.size()) __builtin_trap();
  if (head->payload_mode == PayloadMode::Declared && head->header_length + head->payload_length != frame.size()) {
    __builtin_trap();
  }
}

// Whether the URL text a request writes reads back to the same text.
bool url_text_stable(const RsQxRequest& request) {
  const std::string text = request.url.build(UrlPart::kAll);
  auto again = Url::parse(text);
  return again && again->build(UrlPart::kAll) == text;
}
bool url_text_stable(const RsQxResponse&) { return true; }

template <class T>
void round_trip(ByteView input, bool decode) {
  auto first = T::deserialize(input);
  if (!first) return;
  header_agrees<T>(input);
  // Read from a shared frame (payload sliced, not copied) it writes the same.
  auto shared = T::deserialize(SharedBytes::copy_of(input));
  ByteBuffer from_copy, from_slice;
  if (!shared || !written(*first, from_copy) || !written(*shared, from_slice) ||
      !same(from_copy.view(), from_slice.view())) {
    __builtin_trap();
  }
  if (!url_text_stable(*first)) return;
  if (decode) decode_body(*first);
  ByteBuffer once;
  if (!written(*first, once)) {
    if (decode) return;  // a decoded value the writer refuses (nesting over 512, say)
    __builtin_trap();
  }
  auto second = T::deserialize(once.view());
  if (!second) __builtin_trap();
  header_agrees<T>(once.view());
  ByteBuffer twice;
  if (!written(*second, twice) || !same(once.view(), twice.view())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  const bool decode = (size & 1) != 0;
  round_trip<RsQxRequest>(input, decode);
  round_trip<RsQxResponse>(input, decode);
  return 0;
}
