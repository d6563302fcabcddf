#pragma once
// The response frame header, built around the command.
//
//   byte 0: version:2 | kind:2 | low nibble     kind 0 bool, 1 int, 2 text, 3 bytes
//
//   low nibble as flags: bit 3 cookies, bit 2 payload, bit 1 the bool (kind 0),
//   bit 0 with bit 2: payload length unknown.
//
//   form            byte 0                 then
//   bool            flags | value << 1     [cookies] [payload length]
//   compact int     0x10 | value (< 15)    -
//   escaped int     0x1F                   value (frame varint)
//   general int     0x10 | flags           value, [cookies], [payload length]
//   compact text    k << 4 | length (<15)  bytes
//   escaped text    k << 4 | 0xF           length, bytes
//   general text    k << 4 | flags         length, bytes, [cookies], [payload length]
//
// Cookies are a frame varint length and the blob; the payload length is a
// frame varint. Compact and escaped forms carry no cookies and no payload.
//
// A whole-frame reader recognises the compact forms by the total length
// alone: one byte of kind 1, or n + 1 bytes of kind 2 or 3 with low nibble n.
// The writer therefore never lets a general text or bytes frame come out at
// exactly n + 1 bytes (see encode_response_header).

#include <cstdint>
#include <optional>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/frames/command.hpp"
#include "qx/frames/frame_payload.hpp"

namespace qx {

/// A response header. The command's text or bytes and the cookie blob are
/// views of the reader's input, or of the response being written.
struct ResponseHeader {
  PayloadMode payload_mode = PayloadMode::None;
  std::uint64_t payload_length = 0;  // Declared only
  CommandRef command;
  std::optional<ByteView> cookies;  // may be present and empty
  std::uint8_t version = 0;         // the reader gives 0; the writer takes 0..3
  std::uint64_t header_length = 0;  // set by the reader: the payload offset

  friend bool operator==(const ResponseHeader& a, const ResponseHeader& b) noexcept;
};

/// Reads the header at the start of `data` (a whole frame or its first
/// bytes). Low nibbles 0xF of kinds 1 to 3 are the escape; other nibbles are
/// flags, except that with bits 3 and 2 clear the two low bits are a small
/// integer or text length (so a compact frame of value 4 to 14 reads as a
/// general one; whole frames go through parse_response_frame_header).
/// Errors: Truncated while the header is incomplete; Invalid "Unsupported
/// version" or "invalid utf-8".
[[nodiscard]] Result<ResponseHeader, WireError> parse_response_header(ByteView data) noexcept;

/// The compact form of a whole frame, recognised by its total length: one
/// byte of kind 1, or n + 1 bytes of kind 2 or 3 with low nibble n (not 0xF),
/// version 0. nullopt for any other frame. The result has mode None, no
/// cookies and a header length of the whole frame.
/// Error: Invalid "invalid utf-8 in command" for a text that is not UTF-8.
[[nodiscard]] std::optional<Result<ResponseHeader, WireError>> read_compact_response(ByteView frame) noexcept;

/// The header of a whole frame: its compact form, else parse_response_header.
/// The payload is then take_frame_payload(frame, header_length, ...).
[[nodiscard]] Result<ResponseHeader, WireError> parse_response_frame_header(ByteView frame) noexcept;

/// Appends the header to `out`. Compact and escaped forms are used for mode
/// None without cookies. A general text or bytes frame that would be exactly
/// n + 1 bytes long (n its low nibble; header plus declared payload) writes
/// its length one frame-varint size wider, so whole-frame readers never take
/// it for a compact one. With mode Unknown the frame's length is open, so the
/// command length and then the cookie length are widened until the header
/// alone is longer than n + 1 bytes.
/// Errors: Invalid "version must be 0..3" and TooLarge for the command (2^62
/// or more, value or length) before anything is appended; TooLarge for the
/// cookie or payload length after the command. Callers drop `out` on error.
[[nodiscard]] Status<WireError> encode_response_header(const ResponseHeader& header, ByteBuffer& out);

/// The text and bytes command: `byte0` (version, kind and flags so far), then
/// the length and the bytes. Compact allowed and up to 14 bytes: the length
/// goes into the low nibble; otherwise the nibble is 0xF (compact allowed) or
/// stays the flags, and the length follows as a frame varint of
/// `length_width` bytes (0: the smallest form). Error: TooLarge for 2^62 bytes
/// or more (nothing appended).
[[nodiscard]] Status<WireError> encode_command_bytes(ByteBuffer& out, std::uint8_t byte0, bool compact_allowed,
                                                     ByteView bytes, std::size_t length_width = 0);

}  // namespace qx
