/*
 * Checks the response header codec byte by byte. encode_response_header is compared against fixed
 * hex forms and its error results. parse_response_header reads a header from the front of a buffer
 * and ignores what follows it. parse_response_frame_header sees the whole frame, so it can take
 * the compact forms by their exact length; take_frame_payload then checks the body. Helpers reduce
 * every result to one string (a dump of the header fields or the error's display text), and
 * write_cases feeds both the writer test and the prefix test.
 */
#include "qx/frames/response_header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.hpp"
#include "qx/frames/frame_varint.hpp"

namespace qx {
namespace {

// Renders every compared field, header_length included, so two headers match exactly when their
// strings do. An empty text or bytes command leaves a double space, as in "bytes  declared 0".
// Cookies that are present but empty print as "cookies=", while absent ones print "-".
std::string dump(const ResponseHeader& h) {
  std::string out;
  switch (h.command.kind) {
    case CommandKind::Bool: out = h.command.number ? "true" : "false"; break;
    case CommandKind::Int: out = "int " + std::to_string(h.command.number); break;
    case CommandKind::Str: out = "str '" + std::string(h.command.data) + "'"; break;
    case CommandKind::Bytes: out = "bytes " + to_hex(as_bytes(h.command.data)); break;
  }
  out += h.payload_mode == PayloadMode::None      ? " none"
         : h.payload_mode == PayloadMode::Unknown ? " unknown"
                                                  : " declared " + std::to_string(h.payload_length);
  out += " cookies=" + (h.cookies ? to_hex(*h.cookies) : std::string("-"));
  out += " len=" + std::to_string(h.header_length);
  return out;
}

// Header-first reading. The parser sees the whole buffer but reports through header_length how
// much it consumed, so bytes after the header do not show in the result.
std::string header_first(std::string_view hex) {
  const Bytes wire = from_hex(hex);
  auto header = parse_response_header(wire);
  return header ? dump(*header) : header.error().display();
}

// Whole-frame reading. The buffer length decides whether a frame is a compact form, so the same
// leading byte can read differently here than in header_first.
std::string whole_frame(std::string_view hex) {
  const Bytes wire = from_hex(hex);
  auto header = parse_response_frame_header(wire);
  return header ? dump(*header) : header.error().display();
}

// Returns the hex of whatever encode_response_header put in the buffer, or the error text when it
// fails.
std::string encoded(const ResponseHeader& h) {
  ByteBuffer out;
  auto status = encode_response_header(h, out);
  return status ? to_hex(out.view()) : status.error().display();
}

// kEmpty gives cookies that are present but zero bytes long. The writer still sets the cookie bit
// for them and writes a zero length, as in "18 0005 0000".
const Bytes kBlob = from_hex("a1a2a3");
const Bytes kBlob4 = from_hex("a1a2a3a4");
const Bytes kEmpty;

// Version and header_length keep their defaults; payload_length only matters for Declared.
ResponseHeader header(CommandRef command, PayloadMode mode = PayloadMode::None, std::uint64_t length = 0,
                      std::optional<ByteView> cookies = std::nullopt) {
  ResponseHeader h;
  h.command = command;
  h.payload_mode = mode;
  h.payload_length = length;
  h.cookies = cookies;
  return h;
}

struct WriteCase {
  const char* name;
  ResponseHeader header;
  const char* hex;
};

// Each hex string is spaced by field in the order the writer emits them: leading byte, command,
// cookies, payload length. For "int 5, declared 7", 14 is the int kind with the payload bit, 0005
// the command and 0007 the length. The high nibble of byte zero gives the kind: 0 bool, 1 int, 2
// text, 3 bytes.
std::vector<WriteCase> write_cases() {
  const std::string text14(14, 'a');
  static const std::string text15(15, 'b');
  static const std::string hello = "hello";
  using enum PayloadMode;
  return {
      {"int 0", header(CommandRef::integer(0)), "10"},
      {"int 5", header(CommandRef::integer(5)), "15"},
      {"int 14", header(CommandRef::integer(14)), "1e"},
      {"int 15 escaped", header(CommandRef::integer(15)), "1f 000f"},
      {"int 404 escaped", header(CommandRef::integer(404)), "1f 0194"},
      {"largest int", header(CommandRef::integer(kFrameVarintMax)), "1f ffffffffffffffff"},
      {"bool true", header(CommandRef::boolean(true)), "02"},
      {"bool false", header(CommandRef::boolean(false)), "00"},
      {"bool true, cookies", header(CommandRef::boolean(true), None, 0, ByteView(kBlob)), "0a 0003 a1a2a3"},
      {"bool false, declared 7", header(CommandRef::boolean(false), Declared, 7), "04 0007"},
      {"text hello", header(CommandRef::text(hello)), "25 68656c6c6f"},
      {"text of 14", header(CommandRef::text("aaaaaaaaaaaaaa")), "2e 6161616161616161616161616161"},
      {"text of 15 escaped", header(CommandRef::text(text15)), "2f 000f 626262626262626262626262626262"},
      {"empty text", header(CommandRef::text("")), "20"},
      {"empty bytes", header(CommandRef::bytes({})), "30"},
      {"text ok is not normalised here", header(CommandRef::text("ok")), "22 6f6b"},
      {"int 5, declared 7", header(CommandRef::integer(5), Declared, 7), "14 0005 0007"},
      {"int 5, cookies", header(CommandRef::integer(5), None, 0, ByteView(kBlob)), "18 0005 0003 a1a2a3"},
      {"int 5, unknown", header(CommandRef::integer(5), Unknown), "15 0005"},
      {"int 5, declared 0", header(CommandRef::integer(5), Declared, 0), "14 0005 0000"},
      {"int 5, empty cookies", header(CommandRef::integer(5), None, 0, ByteView(kEmpty)), "18 0005 0000"},
      {"text with cookies and payload", header(CommandRef::text("ab"), Declared, 16384, ByteView(kBlob)),
       "2c 0002 6162 0003 a1a2a3 404000"},
      // Frames that would be n + 1 bytes long get a wider command length.
      {"empty bytes, declared 0", header(CommandRef::bytes({}), Declared, 0), "34 400000 0000"},
      {"empty text, declared 0", header(CommandRef::text(""), Declared, 0), "24 400000 0000"},
      {"text abc, declared 0 is long enough", header(CommandRef::text("abc"), Declared, 0), "24 0003 616263 0000"},
      {"empty text, 4-byte cookies", header(CommandRef::text(""), None, 0, ByteView(kBlob4)),
       "28 400000 0004 a1a2a3a4"},
      {"empty bytes, empty cookies, declared 0", header(CommandRef::bytes({}), Declared, 0, ByteView(kEmpty)),
       "3c 0000 0000 0000"},
      // An open payload length: the header alone passes n + 1 bytes.
      {"empty text, unknown", header(CommandRef::text(""), Unknown), "25 c000000000000000"},
      {"text abc, unknown", header(CommandRef::text("abc"), Unknown), "25 400003 616263"},
      {"text abcd, unknown", header(CommandRef::text("abcd"), Unknown), "25 0004 61626364"},
      {"empty bytes, empty cookies, unknown", header(CommandRef::bytes({}), Unknown, 0, ByteView(kEmpty)),
       "3d c000000000000000 c000000000000000"},
      {"text, 4-byte cookies, unknown", header(CommandRef::text("a"), Unknown, 0, ByteView(kBlob4)),
       "2d c000000000000001 61 0004 a1a2a3a4"},
  };
}

// from_hex followed by to_hex turns the spaced expectation into the unspaced form that encoded
// returns.
TEST(ResponseHeader, WriterForms) {
  for (const WriteCase& c : write_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.header), to_hex(from_hex(c.hex)));
  }
}

// The version takes the top two bits of byte zero. Version 2 over int 5 (0x15) gives 0x95, version
// 1 over text "ab" (0x22) gives 0x62, and version 3 over declared text (0x24) gives 0xe4.
TEST(ResponseHeader, VersionGoesIntoByteZero) {
  ResponseHeader h = header(CommandRef::integer(5));
  h.version = 2;
  EXPECT_EQ(encoded(h), "95");
  h = header(CommandRef::text("ab"));
  h.version = 1;
  EXPECT_EQ(encoded(h), "626162");
  h.version = 3;
  h.payload_mode = PayloadMode::Declared;
  EXPECT_EQ(encoded(h), "e40002616200" "00");
}

// Each case also records what is left in the buffer after the failure. Version and
// oversized-command errors leave it empty. An oversized payload length fails only after the
// leading byte, command and cookies are written, so the buffer is not left untouched on every
// failure.
TEST(ResponseHeader, WriterErrors) {
  struct Case {
    const char* name;
    ResponseHeader header;
    std::uint8_t version;
    const char* expect;
    const char* left;
  };
  const Case cases[] = {
      {"version 4", header(CommandRef::integer(5)), 4, "version must be 0..3", ""},
      {"int 2^62", header(CommandRef::integer(kFrameVarintMax + 1)), 0, "value too large for wire encoding", ""},
      {"int 2^62 with cookies", header(CommandRef::integer(~std::uint64_t{0}), PayloadMode::None, 0, ByteView(kBlob)),
       0, "value too large for wire encoding", ""},
      {"payload length after the command and cookies",
       header(CommandRef::integer(5), PayloadMode::Declared, kFrameVarintMax + 1, ByteView(kBlob)), 0,
       "value too large for wire encoding", "1c0005" "0003a1a2a3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHeader h = c.header;
    h.version = c.version;
    ByteBuffer out;
    auto status = encode_response_header(h, out);
    // Stops the case before error() is read from a success.
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().display(), c.expect);
    EXPECT_EQ(to_hex(out.view()), c.left);
  }
}

// For int, text or bytes, low nibble 15 is the escaped form with the value or length in a varint.
// Otherwise the nibble is read as flags: 8 for cookies, 4 for payload, and 1 with 4 for unknown.
// That is why a lone 15 is truncated. The cases also show several rules: wide varints are
// accepted, bytes past header_length are ignored, bit 0 without bit 2 is ignored on a bool (01
// reads false), version 1 is refused, and a huge cookie length reads as truncated.
TEST(ResponseHeader, HeaderFirstReader) {
  struct Case {
    const char* hex;
    const char* expect;
  };
  const Case cases[] = {
      {"10", "int 0 none cookies=- len=1"},
      {"13", "int 3 none cookies=- len=1"},
      {"22 6162", "str 'ab' none cookies=- len=3"},
      {"31 ff", "bytes ff none cookies=- len=2"},
      {"1f 0194", "int 404 none cookies=- len=3"},
      {"1f c000000000000005", "int 5 none cookies=- len=9"},
      {"2f 0002 6162 ffff", "str 'ab' none cookies=- len=5"},
      {"14 0005 0007", "int 5 declared 7 cookies=- len=5"},
      {"18 0005 0003 a1a2a3", "int 5 none cookies=a1a2a3 len=8"},
      {"15 0005", "int 5 unknown cookies=- len=3"},
      {"00", "false none cookies=- len=1"},
      {"02", "true none cookies=- len=1"},
      {"01", "false none cookies=- len=1"},
      {"0a 0003 a1a2a3", "true none cookies=a1a2a3 len=6"},
      {"0f 0000", "true unknown cookies= len=3"},
      {"34 400000 0000", "bytes  declared 0 cookies=- len=6"},
      {"3c 0000 0000 0000", "bytes  declared 0 cookies= len=7"},
      // A compact frame of value 4 to 14 is not a header-first form.
      {"15", "truncated wire buffer"},
      {"", "truncated wire buffer"},
      {"40", "Unsupported version"},
      {"55", "Unsupported version"},
      {"2f 0002 ffff", "invalid utf-8"},
      {"22 c328", "invalid utf-8"},
      // The text is checked before the fields after it are read.
      {"24 0002 c328", "invalid utf-8"},
      {"24 0005 6162", "truncated wire buffer"},
      {"1c 0005 ffffffffffffffff", "truncated wire buffer"},
      {"3c 0000 0000", "truncated wire buffer"},
      {"2f ffffffffffffffff", "truncated wire buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(header_first(c.hex), c.expect);
  }
}

// A one-byte int frame with low nibble 4 to 14 is compact. So is a text or bytes frame exactly
// nibble plus one bytes long: 25 plus five bytes, or 34 plus four. Any other length falls to the
// general reading, so 25 followed by four bytes is unknown-payload text "ab".
TEST(ResponseHeader, WholeFrameReaderTakesCompactFormsByLength) {
  struct Case {
    const char* hex;
    const char* expect;
  };
  const Case cases[] = {
      {"15", "int 5 none cookies=- len=1"},
      {"1e", "int 14 none cookies=- len=1"},
      {"14", "int 4 none cookies=- len=1"},
      {"1c", "int 12 none cookies=- len=1"},
      {"25 68656c6c6f", "str 'hello' none cookies=- len=6"},
      {"25 68656c6cff", "invalid utf-8 in command"},
      {"20", "str '' none cookies=- len=1"},
      {"30", "bytes  none cookies=- len=1"},
      {"35 0102030405", "bytes 0102030405 none cookies=- len=6"},
      // Kept as the format has it: five bytes of nibble 4 are a compact form.
      {"34 0000 0000", "bytes 00000000 none cookies=- len=5"},
      {"40", "Unsupported version"},
      {"55", "Unsupported version"},
      {"65 68656c6c6f", "Unsupported version"},
      // Everything else is a general frame.
      {"02", "true none cookies=- len=1"},
      {"1f 000f", "int 15 none cookies=- len=3"},
      {"2f 0003 616263", "str 'abc' none cookies=- len=6"},
      {"25 0002 6162", "str 'ab' unknown cookies=- len=5"},
      {"14 0005 0007 00000000000000", "int 5 declared 7 cookies=- len=5"},
      {"24 0002 c328 0000", "invalid utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(whole_frame(c.hex), c.expect);
  }
}

// A declared body must fill the rest exactly: too short is truncated, too long is trailing bytes.
// An unknown body is whatever follows, possibly nothing. A frame with no payload must end at its
// header. No body at all prints "-", which differs from an empty unknown body printed as "".
TEST(ResponseHeader, WholeFramePayloadChecks) {
  struct Case {
    const char* hex;
    const char* expect;
  };
  const Case cases[] = {
      {"14 0005 0003 aabbcc", "aabbcc"},
      {"14 0005 0003 aabb", "truncated wire buffer"},
      {"14 0005 0003 aabbccdd", "Trailing bytes"},
      {"18 0005 0001 ff 00", "Trailing bytes"},
      {"15 0005 aabb", "aabb"},
      {"15 0005", ""},
      {"15", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes frame = from_hex(c.hex);
    auto h = parse_response_frame_header(frame);
    ASSERT_TRUE(h.has_value());
    auto payload = take_frame_payload(frame, h->header_length, h->payload_mode, h->payload_length);
    const std::string got = !payload ? payload.error().display() : !*payload ? "-" : to_hex(**payload);
    EXPECT_EQ(got, c.expect);
  }
}

// Whether the header-first reader reads `wire` as written (it cannot for the
// compact forms of value or length 4 to 14).
bool header_first_form(const ResponseHeader& h) {
  // Only a frame with no payload and no cookies can be compact. A bool encodes the same either
  // way. Values or lengths 0 to 3 put nibbles 0 to 3 in byte zero, which carry no payload or
  // cookie bit, and values from 15 use the escape. That leaves only 4 to 14 for the header-first
  // reader to misread as flags.
  const bool compact = h.payload_mode == PayloadMode::None && !h.cookies;
  if (!compact) return true;
  switch (h.command.kind) {
    case CommandKind::Bool: return true;
    case CommandKind::Int: return h.command.number < 4 || h.command.number > 14;
    default: return h.command.data.size() < 4 || h.command.data.size() > 14;
  }
}

// For every case this reader can take, the parse must consume exactly the encoded bytes. Every
// shorter prefix, the empty one included, must fail as truncated rather than parse as something
// shorter.
TEST(ResponseHeader, EveryProperPrefixIsTruncated) {
  for (const WriteCase& c : write_cases()) {
    if (!header_first_form(c.header)) continue;
    SCOPED_TRACE(c.name);
    const Bytes wire = from_hex(c.hex);
    auto full = parse_response_header(wire);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->header_length, wire.size());
    for (std::size_t n = 0; n < wire.size(); ++n) {
      auto h = parse_response_header(ByteView(wire).first(n));
      ASSERT_FALSE(h.has_value()) << n;
      EXPECT_EQ(h.error(), WireError::truncated()) << n;
    }
  }
}

// Every small command, cookie blob and payload: the whole frame reads back
// as written, through both readers where they apply, and lengths are widened
// only where a frame would otherwise read as a compact one.
TEST(ResponseHeader, SmallFramesReadBackAsWritten) {
  std::vector<CommandRef> commands = {CommandRef::boolean(false), CommandRef::boolean(true)};
  // The ints sit on each side of the compact range (3/4, 14/15) and of the step where 16384 first
  // takes a three-byte varint, as in "404000".
  for (std::uint64_t v : {0u, 1u, 3u, 4u, 14u, 15u, 16383u, 16384u}) commands.push_back(CommandRef::integer(v));
  static const std::string text(300, 't');
  static const Bytes bytes(300, 0xb0);
  // The lengths sit around the compact range edges and the widths a collision can hit. Each
  // command is a view into the static text or bytes, so it stays valid for the whole loop.
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 9u, 12u, 13u, 14u, 15u, 16u, 17u, 300u}) {
    commands.push_back(CommandRef::text(std::string_view(text).substr(0, n)));
    commands.push_back(CommandRef::bytes(ByteView(bytes).first(n)));
  }
  const Bytes blob(20, 0xc0);
  const Bytes body(20, 0xee);

  for (const CommandRef& command : commands) {
    // -1 means no cookies and 0 means present but empty; larger values take up to 17 bytes of the
    // 20-byte blob.
    for (int cookie_size = -1; cookie_size <= 17; ++cookie_size) {
      for (int mode = 0; mode < 3; ++mode) {
        // Mode 0 runs only with an empty body, the other modes with bodies of 0 to 20 bytes.
        // payload_length is set only for Declared, so an unknown header keeps length 0.
        for (std::size_t payload = 0; payload <= (mode == 0 ? 0u : 20u); ++payload) {
          ResponseHeader h;
          h.command = command;
          if (cookie_size >= 0) h.cookies = ByteView(blob).first(static_cast<std::size_t>(cookie_size));
          h.payload_mode = static_cast<PayloadMode>(mode);
          if (h.payload_mode == PayloadMode::Declared) h.payload_length = payload;
          SCOPED_TRACE(dump(h) + " body " + std::to_string(payload));

          ByteBuffer frame;
          ASSERT_TRUE(encode_response_header(h, frame).has_value());
          // header_size is the header alone, taken before the body is appended; the reader's
          // header_length must equal it.
          const std::size_t header_size = frame.size();
          frame.append(ByteView(body).first(payload));

          auto back = parse_response_frame_header(frame.view());
          ASSERT_TRUE(back.has_value()) << back.error().display();
          // The expectation is the input with header_length filled in, so the read must return the
          // same command, mode, length and cookies.
          ResponseHeader expect = h;
          expect.header_length = header_size;
          ASSERT_EQ(dump(*back), dump(expect));
          auto got = take_frame_payload(frame.view(), back->header_length, back->payload_mode, back->payload_length);
          ASSERT_TRUE(got.has_value());
          ASSERT_EQ(got->has_value(), h.payload_mode != PayloadMode::None);
          if (*got) {
            ASSERT_EQ((*got)->size(), payload);
          }

          if (header_first_form(h)) {
            auto first = parse_response_header(frame.view());
            ASSERT_TRUE(first.has_value());
            ASSERT_EQ(dump(*first), dump(expect));
          }

          // The widening is the least that avoids a compact reading.
          const bool text_kind = command.kind == CommandKind::Str || command.kind == CommandKind::Bytes;
          // Only a text or bytes frame with a payload or cookies can be mistaken for a compact
          // frame, whose whole length is its low nibble plus one.
          const bool general = h.payload_mode != PayloadMode::None || h.cookies;
          if (text_kind && general) {
            // natural writes each length at frame_varint_length's width and a two-byte declared
            // length, which covers the bodies of at most 20 bytes here. For empty text declared 0
            // it is 1 + 2 + 0 + 2 = 5.
            const std::size_t natural = 1 + frame_varint_length(command.data.size()) + command.data.size() +
                                        (h.cookies ? frame_varint_length(h.cookies->size()) + h.cookies->size() : 0) +
                                        (h.payload_mode == PayloadMode::Declared ? 2 : 0);
            // This is the length a compact frame with this leading byte would have: 0x24 gives 5
            // and 0x25 gives 6.
            const std::size_t limit = (frame[0] & 15u) + 1;
            // A declared frame collides when header plus body is exactly limit. An unknown body
            // can be any length, so such a frame collides whenever the header alone does not pass
            // limit. Empty text declared 0 gives 5 == 5 and is widened to "24 400000 0000". Empty
            // text unknown gives 3 <= 6 and is widened to nine bytes.
            const bool collides = h.payload_mode == PayloadMode::Unknown ? natural <= limit : natural + payload == limit;
            // Without a collision the writer must keep the natural size, so it never widens when
            // it does not need to.
            if (!collides) {
              ASSERT_EQ(header_size, natural);
            }
            if (h.payload_mode == PayloadMode::Unknown) {
              ASSERT_GT(header_size, limit);
            }
            // Whatever the mode, the finished frame must never be exactly limit bytes long.
            ASSERT_NE(frame.size(), limit);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qx
