/*
 * Reads and writes the header of a response frame. Byte 0 packs a two-bit version, a two-bit
 * command kind and a four-bit nibble, and varint lengths, command bytes and a cookie blob may
 * follow it. Parsing has two routes: read_compact_response accepts a whole frame whose size alone
 * marks it compact, and parse_response_header walks the general form with a bounds-checked Cursor.
 * parse_response_frame_header tries the compact route first. For that reason the encoder, through
 * general_widths, widens length fields so that no general frame has the size of a compact one.
 */
#include "qx/frames/response_header.hpp"

#include <cstring>

#include "qx/frames/frame_varint.hpp"
#include "qx/serialization/utf8.hpp"

namespace qx {

namespace {

// Flag bits of the nibble in the general form. When the payload bit is set, the unknown bit
// selects an open payload length over a declared one.
constexpr std::uint8_t kCookieFlag = 0x08;
constexpr std::uint8_t kPayloadFlag = 0x04;
constexpr std::uint8_t kBoolFlag = 0x02;
constexpr std::uint8_t kUnknownFlag = 0x01;
// With a non-zero kind, a nibble of 0x0f is an escape: a varint value or length follows, and the
// header ends after the command, with no cookies or payload. Compact values and lengths stop at 14
// because 15 is taken by the escape.
constexpr std::uint8_t kEscape = 0x0f;
constexpr std::uint8_t kCompactMax = 14;

// The empty check keeps memcmp away from the data pointers of empty views.
bool same_bytes(ByteView a, ByteView b) noexcept {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Bounds-checked walk over the header bytes.
class Cursor {
 public:
  // Starts at 1 because the caller decodes byte 0 itself.
  explicit Cursor(ByteView data) noexcept : data_(data), pos_(1) {}

  [[nodiscard]] std::size_t pos() const noexcept { return pos_; }
  [[nodiscard]] Result<std::uint64_t, WireError> varint() noexcept {
    auto read = read_frame_varint(data_.subspan(pos_));
    if (!read) return fail(read.error());
    pos_ += read->length;
    return read->value;
  }
  [[nodiscard]] bool take(std::uint64_t length, ByteView& out) noexcept {
    // Compares with the remaining count instead of computing pos_ + length, so a huge 64-bit
    // length from the wire cannot wrap. The cast below then fits in size_t.
    if (length > data_.size() - pos_) return false;
    out = data_.subspan(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return true;
  }

 private:
  ByteView data_;
  std::size_t pos_;
};

// The text or bytes of a command, `length` bytes at the cursor.
Result<CommandRef, WireError> command_bytes(Cursor& cursor, std::uint8_t kind, std::uint64_t length) noexcept {
  ByteView bytes;
  // Kind 3 is raw bytes. Any other kind reaching here is text and must be valid UTF-8.
  if (!cursor.take(length, bytes)) return fail(WireError::truncated());
  if (kind == 3) return CommandRef::bytes(bytes);
  if (!is_valid_utf8(bytes)) return fail(WireError::invalid("invalid utf-8"));
  return CommandRef::text(as_text(bytes));
}

// The length-field sizes of a general text or bytes header. A whole-frame
// reader takes any frame of exactly n + 1 bytes (n: the low nibble) for a
// compact one, so such a frame gets a wider command length; with an open
// payload length (Unknown) the header alone must pass n + 1 bytes.
struct LengthWidths {
  // The width of the command length varint. The cookie width stays 0 when the header has no
  // cookies.
  std::size_t command;
  std::size_t cookie;
};

// Starts from the minimal widths and widens only when the frame could reach exactly n + 1 bytes.
// Example: cookies with a declared payload give nibble 0x0c and limit 13. If the header plus the
// payload varint plus the payload bytes total 13, the command length moves to a wider varint form.
LengthWidths general_widths(const ResponseHeader& header, std::uint8_t nibble, std::uint64_t command_length) noexcept {
  const std::uint64_t cookie_length = header.cookies ? header.cookies->size() : 0;
  LengthWidths widths{frame_varint_length(command_length), header.cookies ? frame_varint_length(cookie_length) : 0};
  // n + 1 is at most 16: longer parts rule every collision out, and keep the
  // sums below small enough never to overflow.
  constexpr std::uint64_t kSmall = 16;
  const std::uint64_t limit = nibble + 1u;
  // Any part longer than 16 bytes already pushes the frame past every possible limit, so the
  // minimal widths stand.
  if (command_length > kSmall || cookie_length > kSmall) return widths;
  auto header_size = [&] {
    return 1 + widths.command + command_length + (header.cookies ? widths.cookie + cookie_length : 0);
  };
  // Example: an open payload without cookies gives nibble 0x05 and limit 6. Any header of 6 bytes
  // or fewer keeps widening the command length. With cookies, widening moves on to the cookie
  // length once the command length is 8 bytes wide.
  if (header.payload_mode == PayloadMode::Unknown) {
    while (header_size() <= limit) {
      if (widths.command < 8) {
        widths.command = wider_frame_varint_length(widths.command);
      } else if (header.cookies && widths.cookie < 8) {
        widths.cookie = wider_frame_varint_length(widths.cookie);
      } else {
        break;  // not reached: eight-byte lengths already pass 16 bytes
      }
    }
    return widths;
  }
  // A declared payload ends the frame, so its varint and bytes count toward the total. With no
  // payload, the header alone is the frame, e.g. cookies only: nibble 0x08, limit 9.
  std::uint64_t payload = 0;
  if (header.payload_mode == PayloadMode::Declared) {
    if (header.payload_length > kSmall) return widths;
    payload = frame_varint_length(header.payload_length) + header.payload_length;
  }
  // One step is enough: the sizes collide only on exact equality, and a wider field adds at least
  // one byte.
  if (header_size() + payload == limit) widths.command = wider_frame_varint_length(widths.command);
  return widths;
}

}  // namespace

bool operator==(const ResponseHeader& a, const ResponseHeader& b) noexcept {
  // Cookies compare by content. header_length is compared too, so the same command parsed from
  // different encodings is not equal.
  return a.payload_mode == b.payload_mode && a.payload_length == b.payload_length && a.command == b.command &&
         a.cookies.has_value() == b.cookies.has_value() && (!a.cookies || same_bytes(*a.cookies, *b.cookies)) &&
         a.version == b.version && a.header_length == b.header_length;
}

Result<ResponseHeader, WireError> parse_response_header(ByteView data) noexcept {
  if (data.empty()) return fail(WireError::truncated());
  const std::uint8_t b0 = data[0];
  // Any set version bit is refused here, so only version 0 parses.
  if (b0 >= 0x40) return fail(WireError::invalid("Unsupported version"));
  const std::uint8_t kind = (b0 >> 4) & 3;
  const std::uint8_t nibble = b0 & 15;
  Cursor cursor(data);
  ResponseHeader header;

  // The escaped form, e.g. kind 1 with nibble 0x0f, reads one varint integer and stops.
  if (kind != 0 && nibble == kEscape) {
    auto value = cursor.varint();
    if (!value) return fail(value.error());
    if (kind == 1) {
      header.command = CommandRef::integer(*value);
    } else {
      auto command = command_bytes(cursor, kind, *value);
      if (!command) return fail(command.error());
      header.command = *command;
    }
    // Counts byte 0 and every field read. Payload bytes are not included.
    header.header_length = cursor.pos();
    return header;
  }

  if (kind == 0) {
    // Kind 0 takes its value from the bool flag. Its cookie and payload flags are still handled
    // below.
    header.command = CommandRef::boolean((nibble & kBoolFlag) != 0);
  } else {
    // Without cookie and payload bits the two low bits are the value itself.
    std::uint64_t value = nibble & 3;
    // Any cookie or payload flag moves the value into a varint. Example: kind 1 with nibble 0x02
    // is integer 2 with no more fields. Kind 1 with nibble 0x04 reads the integer from a varint
    // and then a declared payload length.
    if ((nibble & (kCookieFlag | kPayloadFlag)) != 0) {
      auto read = cursor.varint();
      if (!read) return fail(read.error());
      value = *read;
    }
    if (kind == 1) {
      header.command = CommandRef::integer(value);
    } else {
      auto command = command_bytes(cursor, kind, value);
      if (!command) return fail(command.error());
      header.command = *command;
    }
  }

  // Cookies come before the payload length, the same order the encoder writes.
  if (nibble & kCookieFlag) {
    auto length = cursor.varint();
    if (!length) return fail(length.error());
    ByteView blob;
    if (!cursor.take(*length, blob)) return fail(WireError::truncated());
    header.cookies = blob;
  }
  if (nibble & kPayloadFlag) {
    // An open payload leaves payload_length unset by the parse.
    if (nibble & kUnknownFlag) {
      header.payload_mode = PayloadMode::Unknown;
    } else {
      auto length = cursor.varint();
      if (!length) return fail(length.error());
      header.payload_mode = PayloadMode::Declared;
      header.payload_length = *length;
    }
  }
  header.header_length = cursor.pos();
  return header;
}

std::optional<Result<ResponseHeader, WireError>> read_compact_response(ByteView frame) noexcept {
  // Returns nullopt when the frame is not compact, so the caller can fall back to the general
  // parser. A compact-sized text frame with bad UTF-8 returns an error instead of falling back.
  // Kind 0, the escape and any version bit never count as compact.
  if (frame.empty()) return std::nullopt;
  const std::uint8_t b0 = frame[0];
  const std::uint8_t kind = (b0 >> 4) & 3;
  const std::uint8_t nibble = b0 & 15;
  if (b0 >= 0x40 || nibble == kEscape || kind == 0) return std::nullopt;
  ResponseHeader header;
  // A compact frame is all header and carries no payload.
  header.header_length = frame.size();
  if (kind == 1) {
    // Example: 0x17 on its own is integer 7. If more bytes follow, the general parser takes the
    // frame.
    if (frame.size() != 1) return std::nullopt;
    header.command = CommandRef::integer(nibble);
    return header;
  }
  // Example: 0x23 followed by three bytes, four in all, is a three-byte text command.
  if (frame.size() != nibble + 1u) return std::nullopt;
  const ByteView bytes = frame.subspan(1);
  if (kind == 3) {
    header.command = CommandRef::bytes(bytes);
    return header;
  }
  if (!is_valid_utf8(bytes)) return fail(WireError::invalid("invalid utf-8 in command"));
  header.command = CommandRef::text(as_text(bytes));
  return header;
}

Result<ResponseHeader, WireError> parse_response_frame_header(ByteView frame) noexcept {
  // The order matters because the general parser would read a compact nibble as flags. For
  // example, 0x2c with 12 text bytes would be taken as a cookie and a payload.
  if (auto compact = read_compact_response(frame)) return *compact;
  return parse_response_header(frame);
}

// Writes byte 0 and the command's bytes. When compact is allowed and the length is at most 14, the
// length goes in the nibble; otherwise a length varint follows byte 0. A length_width of 0 means
// the minimal width.
Status<WireError> encode_command_bytes(ByteBuffer& out, std::uint8_t byte0, bool compact_allowed, ByteView bytes,
                                       std::size_t length_width) {
  const std::uint64_t length = bytes.size();
  if (length > kFrameVarintMax) return fail(WireError::too_large());
  if (compact_allowed && length <= kCompactMax) {
    std::uint8_t* at = out.extend(1 + bytes.size());
    at[0] = static_cast<std::uint8_t>(byte0 | length);
    if (!bytes.empty()) std::memcpy(at + 1, bytes.data(), bytes.size());
    return {};
  }
  const std::size_t width = length_width != 0 ? length_width : frame_varint_length(length);
  // A width below the minimal one, or outside the listed set, throws InternalError rather than
  // returning a wire error.
  if (width < frame_varint_length(length) || (width != 2 && width != 3 && width != 5 && width != 8)) {
    throw InternalError("command length field too small");
  }
  std::uint8_t* at = out.extend(1 + width + bytes.size());
  // Only a compact-allowed header uses the escape. A general header keeps its flag nibble, and the
  // parser reads the length as the first varint.
  at[0] = compact_allowed ? static_cast<std::uint8_t>(byte0 | kEscape) : byte0;
  store_frame_varint(at + 1, length, width);
  if (!bytes.empty()) std::memcpy(at + 1 + width, bytes.data(), bytes.size());
  return {};
}

Status<WireError> encode_response_header(const ResponseHeader& header, ByteBuffer& out) {
  // Writes byte 0, the command, the cookies and the declared payload length, in the order
  // parse_response_header reads them. The payload bytes are not written here.
  if (header.version > 3) return fail(WireError::invalid("version must be 0..3"));
  std::uint8_t b0 = static_cast<std::uint8_t>(header.version << 6);
  if (header.cookies) b0 |= kCookieFlag;
  if (header.payload_mode == PayloadMode::Unknown) b0 |= kPayloadFlag | kUnknownFlag;
  if (header.payload_mode == PayloadMode::Declared) b0 |= kPayloadFlag;
  // The nibble can hold a value or the escape only when there are neither cookies nor a payload.
  const bool compact = header.payload_mode == PayloadMode::None && !header.cookies;

  const CommandRef& command = header.command;
  std::size_t cookie_width = 0;
  switch (command.kind) {
    case CommandKind::Bool:
      // A bool is always one byte, and its kind bits are 0.
      out.push_back(command.number != 0 ? static_cast<std::uint8_t>(b0 | kBoolFlag) : b0);
      break;
    case CommandKind::Int: {
      if (command.number > kFrameVarintMax) return fail(WireError::too_large());
      // Example: integer 9 in the compact case becomes the single byte 0x19.
      if (compact && command.number <= kCompactMax) {
        out.push_back(static_cast<std::uint8_t>(b0 | 0x10 | command.number));
        break;
      }
      // In the general case the set cookie or payload flag makes the parser read the varint. In
      // the compact case, values over 14 take the escape.
      out.push_back(static_cast<std::uint8_t>(b0 | (compact ? 0x10 | kEscape : 0x10)));
      (void)write_frame_varint(command.number, out);
      break;
    }
    case CommandKind::Str:
    case CommandKind::Bytes: {
      const ByteView bytes = as_bytes(command.data);
      // The enum value goes straight into the kind bits, and the parser reads 3 as bytes.
      const auto kind_bits = static_cast<std::uint8_t>(static_cast<std::uint8_t>(command.kind) << 4);
      std::size_t command_width = 0;
      // Over-long commands skip general_widths and are rejected as too large by
      // encode_command_bytes.
      if (!compact && bytes.size() <= kFrameVarintMax) {
        const LengthWidths widths = general_widths(header, b0 & 15, bytes.size());
        command_width = widths.command;
        cookie_width = widths.cookie;
      }
      auto written = encode_command_bytes(out, static_cast<std::uint8_t>(b0 | kind_bits), compact, bytes, command_width);
      if (!written) return written;
      break;
    }
  }

  if (header.cookies) {
    const std::uint64_t length = header.cookies->size();
    // Uses the widened cookie width from general_widths. Int and bool commands leave it 0, which
    // means a minimal varint.
    auto written = cookie_width != 0 ? write_frame_varint_as(length, cookie_width, out)
                                     : write_frame_varint(length, out);
    if (!written) return written;
    out.append(*header.cookies);
  }
  if (header.payload_mode == PayloadMode::Declared) return write_frame_varint(header.payload_length, out);
  return {};
}

}  // namespace qx
