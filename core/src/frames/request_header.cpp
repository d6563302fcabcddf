/*
 * Reads and writes the request header. Byte 0 holds the version in bits 6-7 and a two-bit selector
 * for each of transport, method and route, meaning inline text, a code, or the default. The
 * selectors decide which optional bytes follow, in a fixed order: a codes byte with transport and
 * method nibbles, a route code, the inline text lengths, and then the texts. A lengths byte
 * follows with the payload and cookie flags and the widths of the URL and cookie length fields,
 * then the URL, the cookie blob and, for a declared payload, a varint length. The parser and the
 * encoder walk this layout in the same order.
 */
#include "qx/frames/request_header.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "qx/base/endian.hpp"
#include "qx/frames/frame_codes.hpp"
#include "qx/frames/frame_varint.hpp"
#include "qx/serialization/utf8.hpp"

namespace qx {

namespace {

// The encoder writes only these three selector values. The parser reads selector 3 as the default
// for all three fields.
constexpr std::uint8_t kInline = 0;
constexpr std::uint8_t kCoded = 1;
constexpr std::uint8_t kDefault = 2;

// These are flag bits of the lengths byte. Bits 4-5 carry the URL width code and bits 2-3 the
// cookie width code.
constexpr std::uint8_t kPayloadBit = 0x80;
constexpr std::uint8_t kCookieBit = 0x40;
constexpr std::uint8_t kUnknownBit = 0x01;

// Nibble -> name, so the reader resolves a code with one load.
template <std::size_t N>
consteval std::array<std::string_view, 16> by_code(const std::array<FrameCode, N>& table) {
  std::array<std::string_view, 16> out{};
  // A nibble with no row stays an empty view whose data() is null, and the parser refuses it as an
  // unknown code.
  for (const FrameCode& row : table) out[row.code] = row.name;
  return out;
}
constexpr auto kTransportByCode = by_code(TRANSPORT_CODES);
constexpr auto kMethodByCode = by_code(METHOD_CODES);

bool same_bytes(ByteView a, ByteView b) noexcept {
  // The empty check keeps memcmp from being called on the possibly null data of empty views.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

std::uint8_t ascii_lower(std::uint8_t c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + ('a' - 'A')) : c;
}

// Whether `text` lower-cased in ASCII is exactly `lower` (already lower case).
bool lower_equals(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(static_cast<std::uint8_t>(text[i])) != static_cast<std::uint8_t>(lower[i])) return false;
  }
  return true;
}

// Width code of a URL or cookie length field: 0 one byte, 1 two, 2 four, 3 eight.
std::uint8_t width_code(std::uint64_t length) noexcept {
  // For example, a 255-byte URL takes code 0 (a one-byte field), while a 300-byte URL takes code 1
  // (a two-byte field).
  return length < (std::uint64_t{1} << 8) ? 0 : length < (std::uint64_t{1} << 16) ? 1 : length < (std::uint64_t{1} << 32) ? 2 : 3;
}

std::uint64_t load_width(const std::uint8_t* at, std::size_t width) noexcept {
  switch (width) {
    case 1: return at[0];
    case 2: return load_be<std::uint16_t>(at);
    case 4: return load_be<std::uint32_t>(at);
    default: return load_be<std::uint64_t>(at);
  }
}

void store_width(std::uint8_t* at, std::uint64_t value, std::size_t width) noexcept {
  switch (width) {
    case 1: at[0] = static_cast<std::uint8_t>(value); break;
    case 2: store_be<std::uint16_t>(at, static_cast<std::uint16_t>(value)); break;
    case 4: store_be<std::uint32_t>(at, static_cast<std::uint32_t>(value)); break;
    default: store_be<std::uint64_t>(at, value);
  }
}

// Bounds-checked walk over the header bytes.
class Cursor {
 public:
  explicit Cursor(ByteView data) noexcept : data_(data) {}

  [[nodiscard]] std::size_t pos() const noexcept { return pos_; }
  [[nodiscard]] bool byte(std::uint8_t& out) noexcept {
    if (pos_ >= data_.size()) return false;
    out = data_[pos_++];
    return true;
  }
  // `length` bytes as a view; false when they reach past the end.
  [[nodiscard]] bool take(std::uint64_t length, ByteView& out) noexcept {
    // The check compares against the remaining size instead of computing pos_ + length, so a
    // 64-bit length read from the wire cannot overflow.
    if (length > data_.size() - pos_) return false;
    out = data_.subspan(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return true;
  }
  // A big-endian length of `width` bytes, then that many bytes.
  [[nodiscard]] bool sized(std::size_t width, ByteView& out) noexcept {
    // The length field itself is bounds-checked before it is read.
    if (width > data_.size() - pos_) return false;
    const std::uint64_t length = load_width(data_.data() + pos_, width);
    pos_ += width;
    return take(length, out);
  }
  [[nodiscard]] ByteView rest() const noexcept { return data_.subspan(pos_); }
  // This step is not checked; the parser uses it only for byte 0 and for the varint that
  // read_frame_varint measured inside rest().
  void skip(std::size_t n) noexcept { pos_ += n; }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

// An inline text: `length` bytes of UTF-8.
Result<std::string_view, WireError> inline_text(Cursor& cursor, std::uint8_t length) noexcept {
  ByteView text;
  if (!cursor.take(length, text)) return fail(WireError::truncated());
  if (!is_valid_utf8(text)) return fail(WireError::invalid("invalid utf-8"));
  return as_text(text);
}

}  // namespace

bool operator==(const RequestHeader& a, const RequestHeader& b) noexcept {
  return a.payload_mode == b.payload_mode && a.payload_length == b.payload_length && a.transport == b.transport &&
         a.method == b.method && a.route == b.route && a.url == b.url && a.cookies.has_value() == b.cookies.has_value() &&
         (!a.cookies || same_bytes(*a.cookies, *b.cookies)) && a.version == b.version &&
         a.header_length == b.header_length;
}

Result<RequestHeader, WireError> parse_request_header(ByteView data) noexcept {
  if (data.empty()) return fail(WireError::truncated());
  const std::uint8_t b0 = data[0];
  // Any set bit in 6-7 is refused, so only version 0 frames are read, and header.version is not
  // set by this parser.
  if (b0 >= 0x40) return fail(WireError::invalid("Unsupported version"));
  const std::uint8_t t = (b0 >> 4) & 3;
  const std::uint8_t m = (b0 >> 2) & 3;
  const std::uint8_t r = b0 & 3;

  Cursor cursor(data);
  cursor.skip(1);
  std::uint8_t codes = 0;
  std::uint8_t route_code = 0;
  std::uint8_t t_len = 0;
  std::uint8_t m_len = 0;
  std::uint8_t r_len = 0;
  // Method selector 3 still carries a codes byte (its nibble is ignored).
  if (t == kCoded || m == kCoded || m == 3) {
    if (!cursor.byte(codes)) return fail(WireError::truncated());
  }
  // The order of these reads fixes the wire layout, and encode_request_header writes the same
  // bytes in the same order.
  if (r == kCoded && !cursor.byte(route_code)) return fail(WireError::truncated());
  if (t == kInline && !cursor.byte(t_len)) return fail(WireError::truncated());
  if (m == kInline && !cursor.byte(m_len)) return fail(WireError::truncated());
  if (r == kInline && !cursor.byte(r_len)) return fail(WireError::truncated());

  RequestHeader header;
  if (t == kInline) {
    auto text = inline_text(cursor, t_len);
    if (!text) return fail(text.error());
    header.transport = *text;
  } else if (t == kCoded) {
    header.transport = kTransportByCode[codes >> 4];
    // An unassigned transport nibble gives a null view, which is refused here.
    if (header.transport.data() == nullptr) return fail(WireError::invalid("transport"));
  } else {
    header.transport = kDefaultTransport;
  }

  if (m == kInline) {
    auto text = inline_text(cursor, m_len);
    if (!text) return fail(text.error());
    header.method = *text;
  } else if (m == kCoded) {
    header.method = kMethodByCode[codes & 15];
    if (header.method.data() == nullptr) return fail(WireError::invalid("method"));
  } else {
    header.method = kDefaultMethod;
  }

  if (r == kInline) {
    auto text = inline_text(cursor, r_len);
    if (!text) return fail(text.error());
    header.route = *text;
  } else if (r == kCoded) {
    // Only one route code exists, so any other route byte is refused.
    if (route_code != ROUTE_CODES[0].code) return fail(WireError::invalid("route"));
    header.route = ROUTE_CODES[0].name;
  } else {
    header.route = kDefaultRoute;
  }

  std::uint8_t lengths = 0;
  if (!cursor.byte(lengths)) return fail(WireError::truncated());
  ByteView url;
  // The width is 1 << code; for example, code 2 reads a four-byte big-endian URL length.
  if (!cursor.sized(std::size_t{1} << ((lengths >> 4) & 3), url)) return fail(WireError::truncated());
  // The URL is not checked for UTF-8 here; the request reader does that.
  header.url = as_text(url);
  if (lengths & kCookieBit) {
    ByteView blob;
    if (!cursor.sized(std::size_t{1} << ((lengths >> 2) & 3), blob)) return fail(WireError::truncated());
    header.cookies = blob;
  }
  // The payload bit alone means a declared length follows as a varint. The payload and unknown
  // bits together mean mode Unknown with no length. Without the payload bit, the unknown bit is
  // ignored.
  if ((lengths & (kPayloadBit | kUnknownBit)) == kPayloadBit) {
    auto length = read_frame_varint(cursor.rest());
    if (!length) return fail(length.error());
    cursor.skip(length->length);
    header.payload_mode = PayloadMode::Declared;
    header.payload_length = length->value;
  } else if (lengths & kPayloadBit) {
    header.payload_mode = PayloadMode::Unknown;
  }
  // header_length counts every byte up to and including the payload varint, so the payload starts
  // exactly at this offset.
  header.header_length = cursor.pos();
  return header;
}

Status<WireError> encode_request_header(const RequestHeader& header, ByteBuffer& out) {
  // The version must fit the two bits above the three selectors.
  if (header.version > 3) return fail(WireError::invalid("version must be 0..3"));

  std::uint8_t t = kInline;
  std::uint8_t m = kInline;
  std::uint8_t r = kInline;
  std::uint8_t t_code = 0;
  std::uint8_t m_code = 0;
  // Transport and route are matched exactly. The method is matched ignoring ASCII case and written
  // in lower case, so "GET" and "get" encode the same way.
  if (header.transport == kDefaultTransport) {
    t = kDefault;
  } else if ((t_code = frame_code_of(TRANSPORT_CODES, header.transport)) != 0) {
    t = kCoded;
  }
  if (lower_equals(header.method, kDefaultMethod)) {
    m = kDefault;
  } else {
    for (const FrameCode& row : METHOD_CODES) {
      if (lower_equals(header.method, row.name)) {
        m = kCoded;
        m_code = row.code;
        break;
      }
    }
  }
  if (header.route == kDefaultRoute) {
    r = kDefault;
  } else if (header.route == ROUTE_CODES[0].name) {
    r = kCoded;
  }

  out.push_back(static_cast<std::uint8_t>(header.version << 6 | t << 4 | m << 2 | r));
  if (t == kInline && header.transport.size() > 255) return fail(WireError::invalid("transport"));
  if (m == kInline && header.method.size() > 255) return fail(WireError::invalid("method"));
  if (r == kInline && header.route.size() > 255) return fail(WireError::invalid("route"));

  const std::size_t t_len = t == kInline ? header.transport.size() : 0;
  const std::size_t m_len = m == kInline ? header.method.size() : 0;
  const std::size_t r_len = r == kInline ? header.route.size() : 0;
  const std::uint8_t url_code = width_code(header.url.size());
  const std::size_t url_width = std::size_t{1} << url_code;
  const std::uint8_t cookie_code = header.cookies ? width_code(header.cookies->size()) : 0;
  const std::size_t cookie_width = std::size_t{1} << cookie_code;

  // The bytes between byte 0 and the payload varint are sized in one sum so the buffer is extended
  // once, with each true bool adding one byte. For example, a coded transport and method, default
  // route, 20-byte URL and no cookies give 1 codes byte + 1 lengths byte + 1 width byte + 20 = 23.
  std::size_t size = std::size_t{t == kCoded || m == kCoded} + std::size_t{r == kCoded} + std::size_t{t == kInline} +
                     std::size_t{m == kInline} + std::size_t{r == kInline} + t_len + m_len + r_len + 1 + url_width +
                     header.url.size();
  if (header.cookies) size += cookie_width + header.cookies->size();

  std::uint8_t* at = out.extend(size);
  if (t == kCoded || m == kCoded) *at++ = static_cast<std::uint8_t>(t_code << 4 | m_code);
  if (r == kCoded) *at++ = ROUTE_CODES[0].code;
  if (t == kInline) *at++ = static_cast<std::uint8_t>(t_len);
  if (m == kInline) *at++ = static_cast<std::uint8_t>(m_len);
  if (r == kInline) *at++ = static_cast<std::uint8_t>(r_len);
  if (t_len != 0) at = std::copy_n(reinterpret_cast<const std::uint8_t*>(header.transport.data()), t_len, at);
  // Inline methods are written lower-cased, byte by byte.
  for (std::size_t i = 0; i < m_len; ++i) *at++ = ascii_lower(static_cast<std::uint8_t>(header.method[i]));
  if (r_len != 0) at = std::copy_n(reinterpret_cast<const std::uint8_t*>(header.route.data()), r_len, at);

  // None sets no payload bits, Unknown sets both bits, and Declared sets only the payload bit;
  // these are the three patterns the parser reads.
  std::uint8_t lengths = header.payload_mode == PayloadMode::None      ? 0x00
                         : header.payload_mode == PayloadMode::Unknown ? kPayloadBit | kUnknownBit
                                                                       : kPayloadBit;
  lengths = static_cast<std::uint8_t>(lengths | url_code << 4);
  if (header.cookies) lengths = static_cast<std::uint8_t>(lengths | kCookieBit | cookie_code << 2);
  *at++ = lengths;
  store_width(at, header.url.size(), url_width);
  at += url_width;
  if (!header.url.empty()) at = std::copy_n(reinterpret_cast<const std::uint8_t*>(header.url.data()), header.url.size(), at);
  if (header.cookies) {
    store_width(at, header.cookies->size(), cookie_width);
    at += cookie_width;
    if (!header.cookies->empty()) std::copy_n(header.cookies->data(), header.cookies->size(), at);
  }
  // The varint is appended after the extended block because its length is not included in `size`.
  if (header.payload_mode == PayloadMode::Declared) return write_frame_varint(header.payload_length, out);
  return {};
}

}  // namespace qx
