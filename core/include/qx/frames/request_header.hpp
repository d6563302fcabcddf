#pragma once
// The request frame header: version, transport, method and route, the URL
// text, the optional cookie blob and the payload length. The payload (a
// container) follows it directly.
//
//   byte 0     version:2 | transport sel:2 | method sel:2 | route sel:2
//              selector 0 inline, 1 coded, 2 default (3 reads as default)
//   [codes]    transport code << 4 | method code     transport sel 1, method sel 1 or 3
//   [route]    route code byte (1 = "qx:net")         route sel 1
//   [len]x3    inline text lengths: transport, method, route
//   [text]x3   inline texts in the same order (UTF-8)
//   L          payload:1 | cookies:1 | url width:2 | cookie width:2 | reserved:1 | unknown:1
//   url len    1, 2, 4 or 8 bytes big-endian, then the URL text
//   [cookies]  length (1, 2, 4 or 8 bytes) and blob   L bit 6
//   [payload]  frame varint                           L & 0x81 == 0x80

#include <cstdint>
#include <optional>
#include <string_view>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/frames/frame_payload.hpp"

namespace qx {

/// A request header. The reader's texts are views into its input (inline
/// texts, URL, cookie blob) or static texts (defaults and codes), so the
/// record lives no longer than the input.
struct RequestHeader {
  PayloadMode payload_mode = PayloadMode::None;
  std::uint64_t payload_length = 0;  // Declared only
  std::string_view transport;
  std::string_view method;
  std::string_view route;
  std::string_view url;             // not validated here
  std::optional<ByteView> cookies;  // may be present and empty
  std::uint8_t version = 0;         // the reader gives 0; the writer takes 0..3
  std::uint64_t header_length = 0;  // set by the reader: the payload offset

  friend bool operator==(const RequestHeader& a, const RequestHeader& b) noexcept;
};

/// Reads the header at the start of `data` (a whole frame or its first
/// bytes); never looks past the header and allocates nothing.
/// Errors: Truncated while the header is incomplete; Invalid "Unsupported
/// version", "transport", "method", "route" or "invalid utf-8".
[[nodiscard]] Result<RequestHeader, WireError> parse_request_header(ByteView data) noexcept;

/// Appends the header (not the payload) to `out`. The method is written
/// lower-cased in ASCII; transport and route exactly as given.
/// Errors: Invalid "version must be 0..3" (nothing appended); after byte 0,
/// Invalid "transport", "method" or "route" for an inline text over 255
/// bytes; TooLarge for a declared length of 2^62 or more (after the rest of
/// the header). Callers drop `out` on error.
[[nodiscard]] Status<WireError> encode_request_header(const RequestHeader& header, ByteBuffer& out);

}  // namespace qx
