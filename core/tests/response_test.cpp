/*
 * Tests RsQxResponse, which builds frames on the header codec. serialize writes a whole frame from
 * a command, cookies and an eager payload. serialize_header and serialize_stream_header write only
 * the leading part, for a body sent afterwards. deserialize and deserialize_header read frames
 * back, checking UTF-8 commands, that cookies form a map, and the body length. Helpers reduce each
 * outcome to hex or an error's display text; the last test checks that a read frame is forwarded
 * byte for byte.
 */
#include "qx/frames/response.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hex.hpp"
#include "qx/container/container.hpp"
#include "qx/frames/frame_varint.hpp"
#include "qx/frames/request.hpp"
#include "qx/frames/response_header.hpp"
#include "qx/payload/test_producer.hpp"

namespace qx {
namespace {

Value S(std::string s) { return Value::str(std::move(s)); }

// Wraps a value as a decoded STP body; the optional compression argument lets a test send the same
// value through another write path.
Payload stp(Value value, std::optional<CompressionInfo> compression = std::nullopt) {
  return Payload(TempDataObject::decoded(Stp{0, compression, std::move(value)}));
}
// A body held as undecoded bytes, copied into its own SharedBytes block.
Payload raw(const Bytes& bytes) { return Payload(TempDataObject::raw(SharedBytes::copy_of(bytes))); }

// An empty cookie vector leaves the cookies unset rather than present with zero bytes.
RsQxResponse response(CommandValue command, Payload payload = {}, Bytes cookies = {}) {
  RsQxResponse r;
  r.command = std::move(command);
  r.payload = std::move(payload);
  if (!cookies.empty()) r.cookies = Cookies(SharedBytes::copy_of(cookies));
  return r;
}

std::string written(const RsQxResponse& r) {
  ByteBuffer out;
  auto s = r.serialize(out);
  return s ? to_hex(out.view()) : s.error().display();
}

std::string header_of(const RsQxResponse& r) {
  auto h = r.serialize_header();
  return h ? to_hex(h->view()) : h.error().display();
}

std::string stream_header_of(const RsQxResponse& r, PayloadMode mode, std::uint64_t size) {
  auto h = r.serialize_stream_header(mode, size);
  return h ? to_hex(h->view()) : h.error().display();
}

// Only eager payloads can be inspected; a streaming payload has no eager object, so this throws
// and fails the test.
const TempDataObject& body_of(const RsQxResponse& r) {
  const TempDataObject* body = r.payload.eager();
  if (body == nullptr) throw std::logic_error("streaming body");
  return *body;
}

const SharedBytes& raw_of(const RsQxResponse& r) {
  const SharedBytes* raw = body_of(r).raw_bytes();
  if (raw == nullptr) throw std::logic_error("body not raw");
  return *raw;
}

// A raw body shows as hex, possibly empty ("raw "). A decoded body adds nothing, so the dump
// cannot tell an STP body from none.
std::string dump(const RsQxResponse& r) {
  std::string out;
  switch (r.command.kind()) {
    case CommandKind::Bool: out = r.command.as_bool() ? "true" : "false"; break;
    case CommandKind::Int: out = "int " + std::to_string(r.command.as_int()); break;
    case CommandKind::Str: out = "str '" + std::string(r.command.text()) + "'"; break;
    case CommandKind::Bytes: out = "bytes " + to_hex(r.command.bytes()); break;
  }
  const TempDataObject& body = body_of(r);
  if (const SharedBytes* bytes = body.raw_bytes()) out += " raw " + to_hex(bytes->view());
  if (!r.cookies.empty()) out += " cookies " + to_hex(r.cookies.bytes());
  return out;
}

std::string read(std::string_view hex) {
  const Bytes wire = from_hex(hex);
  auto r = RsQxResponse::deserialize(wire);
  return r ? dump(*r) : r.error().display();
}

// Text "ok" is written as the bool true: 02 alone, or 06 with a body. An STP nil body adds no
// payload bits. A 7-byte raw body gives the declared form 14 0005 0007. 2^62 is refused as too
// large for the wire.
TEST(Response, ByteExamples) {
  struct Case {
    const char* name;
    RsQxResponse response;
    std::string hex;
  };
  const Bytes seven = from_hex("01020304050607");
  const Case cases[] = {
      {"int 5", response(CommandValue::integer(5)), "15"},
      {"int 14", response(CommandValue::integer(14)), "1e"},
      {"int 15", response(CommandValue::integer(15)), "1f000f"},
      {"int 404", response(CommandValue::integer(404)), "1f0194"},
      {"int 200, STP nil", response(CommandValue::integer(200), stp(Value::nil())), "1f00c8"},
      {"text ok", response(CommandValue::text("ok")), "02"},
      {"false", response(CommandValue::boolean(false)), "00"},
      {"true", response(CommandValue::boolean(true)), "02"},
      {"hello", response(CommandValue::text("hello")), "2568656c6c6f"},
      {"14-byte text", response(CommandValue::text("abcdefghijklmn")), "2e" + to_hex(as_bytes("abcdefghijklmn"))},
      {"15-byte text", response(CommandValue::text("abcdefghijklmno")), "2f000f" + to_hex(as_bytes("abcdefghijklmno"))},
      {"bytes ab", response(CommandValue::bytes(as_bytes("ab"))), "326162"},
      {"int 5 with 7 payload bytes", response(CommandValue::integer(5), raw(seven)), "1400050007" + to_hex(seven)},
      {"int 5 with a 3-byte blob", response(CommandValue::integer(5), {}, from_hex("a1a2a3")), "1800050003a1a2a3"},
      {"ok with a body", response(CommandValue::text("ok"), raw(seven)), "060007" + to_hex(seven)},
      {"STP 1", response(CommandValue::integer(5), stp(Value::integer(1))), "14000500050002000001"},
      {"int 2^62", response(CommandValue::integer(std::uint64_t{1} << 62)), "value too large for wire encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written(c.response), c.hex);
  }
}

// serialize_header must produce a prefix of serialize's output. serialize_stream_header takes mode
// and size from its caller: Declared 10 ends in 000a, Unknown writes no length, and None falls
// back to the escaped form 1f00c8.
TEST(Response, HeaderWritersMatchTheFrame) {
  const RsQxResponse cases[] = {
      response(CommandValue::integer(200), stp(Value::nil())),
      response(CommandValue::integer(200), stp(Value::map({{S("a"), Value::integer(1)}}))),
      response(CommandValue::text("qx:app:404"), raw(Bytes(1000, 3)), from_hex("80")),
      response(CommandValue::bytes({}), raw({})),
  };
  for (const RsQxResponse& r : cases) {
    const std::string header = header_of(r);
    EXPECT_TRUE(written(r).starts_with(header)) << header;
  }
  // Effectively empty: no payload bits, in both writers.
  EXPECT_EQ(header_of(cases[0]), "1f00c8");

  const RsQxResponse r200 = response(CommandValue::integer(200));
  EXPECT_EQ(stream_header_of(r200, PayloadMode::Declared, 10), "1400c8000a");
  EXPECT_EQ(stream_header_of(r200, PayloadMode::Unknown, 10), "1500c8");
  EXPECT_EQ(stream_header_of(r200, PayloadMode::Declared, 0), "1400c80000");
  EXPECT_EQ(stream_header_of(r200, PayloadMode::None, 0), "1f00c8");
}

// Both whole-frame writers refuse a producer body, and the refusal comes before the command check;
// otherwise 2^62 would fail as too large. serialize_stream_header ignores the payload, so it works
// once the command fits.
TEST(Response, StreamingBodyIsRefused) {
  TestProducer producer;
  RsQxResponse r = response(CommandValue::integer(std::uint64_t{1} << 62), producer.payload());
  const std::string refusal = "stream payload must be sent via serialize_header + streaming, not serialize()";
  EXPECT_EQ(written(r), refusal);
  EXPECT_EQ(header_of(r), refusal);
  r.command = CommandValue::integer(200);
  EXPECT_EQ(stream_header_of(r, PayloadMode::Declared, 10), "1400c8000a");
}

// Errors come in a fixed order. The STP body is encoded first (600 nested arrays fail), then the
// version is checked, then the command size. Once all three pass, version 3 over declared int 5
// puts 0xd4 in byte zero.
TEST(Response, WriteErrorsInOrder) {
  Value deep = Value::nil();
  for (int i = 0; i < 600; ++i) deep = Value::array({std::move(deep)});
  RsQxResponse r = response(CommandValue::integer(std::uint64_t{1} << 62), stp(deep));
  r.version = 4;
  EXPECT_EQ(written(r), "bad msgpack payload");
  r.payload = stp(Value::integer(1));
  EXPECT_EQ(written(r), "version must be 0..3");
  r.version = 3;
  EXPECT_EQ(written(r), "value too large for wire encoding");
  r.command = CommandValue::integer(5);
  EXPECT_EQ(written(r), "d4000500050002000001");
}

// The STP value written straight into the frame gives the container writer's
// bytes.
TEST(Response, StpFastPathMatchesTheGeneralPath) {
  // Values of different shapes and sizes, including a 70000-byte string and a 300-byte binary
  // inside a nested map.
  const Value values[] = {
      Value::integer(-3),
      S(std::string(70000, 'x')),
      Value::map({{S("items"), Value::array({Value::float64(1.5), Value::boolean(true), Value::bin(Bytes(300, 1))})}}),
  };
  for (const Value& v : values) {
    // fast has no compression info, while general carries a default CompressionInfo. Both must
    // produce the same bytes, ending in the Stp container's own serialization of the value.
    const RsQxResponse fast = response(CommandValue::text("ok"), stp(v), from_hex("80"));
    const RsQxResponse general = response(CommandValue::text("ok"), stp(v, CompressionInfo()), from_hex("80"));
    const std::string bytes = written(fast);
    EXPECT_EQ(bytes, written(general));
    EXPECT_TRUE(bytes.ends_with(to_hex(Stp{0, std::nullopt, v}.serialize()->view())));
  }
}

// 1500c8 is three bytes, not one, so it reads as the general unknown form with an empty body
// rather than compact int 5. Cookies must parse as a map: 80 passes, while an empty blob or 01
// fails. In the 1c frames the stray byte is reported before the cookie is checked.
TEST(Response, ReadCompactAndGeneralForms) {
  struct Case {
    const char* hex;
    const char* expect;
  };
  const Case cases[] = {
      {"15", "int 5"},
      {"1e", "int 14"},
      {"1f0194", "int 404"},
      {"2568656c6c6f", "str 'hello'"},
      {"2568656cff6f", "invalid utf-8 in command"},
      {"30", "bytes "},
      {"3161", "bytes 61"},
      {"02", "true"},
      {"00", "false"},
      {"40", "Unsupported version"},
      {"55", "Unsupported version"},
      {"7161", "Unsupported version"},
      {"", "truncated wire buffer"},
      {"1400050003aabbcc", "int 5 raw aabbcc"},
      {"1400050003aabb", "truncated wire buffer"},
      {"1400050003aabbccdd", "Trailing bytes"},
      {"1500c8", "int 200 raw "},
      {"1500c8abcd", "int 200 raw abcd"},
      {"1400c80000", "int 200 raw "},
      {"1800050001" "80", "int 5 cookies 80"},
      {"1800050000", "cookies must be a map"},
      {"1800050001" "80" "ff", "Trailing bytes"},
      {"1c00050001" "01" "0001" "aa" "ff", "Trailing bytes"},  // payload length before cookies
      {"1c00050001" "01" "0001" "aa", "cookies must be a map"},
      {"2f000f" "616263646566676869ff6b6c6d6e6f", "invalid utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(read(c.hex), c.expect);
  }
}

TEST(Response, HeaderFirst) {
  const Bytes wire = from_hex("2c" "000a" "71783a6170703a343034" "0001" "80" "0007" "01020304050607");
  // Reads only the header of a frame with text, cookies and a declared 7-byte body. header_length
  // stops where the body starts, and every shorter prefix must fail as truncated.
  auto whole = RsQxResponse::deserialize_header(wire);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->header_length, wire.size() - 7);
  EXPECT_EQ(whole->payload_mode, PayloadMode::Declared);
  EXPECT_EQ(whole->payload_length, 7u);
  EXPECT_EQ(dump(whole->object), "str 'qx:app:404' cookies 80");
  for (std::size_t n = 0; n < whole->header_length; ++n) {
    SCOPED_TRACE(n);
    auto prefix = RsQxResponse::deserialize_header(ByteView(wire).first(n));
    ASSERT_FALSE(prefix.has_value());
    EXPECT_EQ(prefix.error(), WireError::truncated());
  }
  auto unknown = RsQxResponse::deserialize_header(from_hex("1500c8"));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->payload_mode, PayloadMode::Unknown);
  EXPECT_EQ(RsQxResponse::deserialize_header(from_hex("1800050000")).error().display(), "cookies must be a map");
}

// A general text or bytes frame of exactly n + 1 bytes (n its low nibble)
// would read back as a compact one: the writer widens the command length.
TEST(Response, NoGeneralFrameReadsBackAsCompact) {
  // An empty raw body still produces the declared form, with length 0.
  const RsQxResponse r = response(CommandValue::bytes({}), raw({}));
  EXPECT_EQ(written(r), "344000000000");  // 34, a three-byte empty length, declared 0
  auto back = RsQxResponse::deserialize(from_hex(written(r)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(dump(*back), "bytes  raw ");

  // Every short text, bytes and cookie size with bodies of 0 to 20 bytes,
  // whole frames and stream headers followed by the body.
  for (CommandKind kind : {CommandKind::Str, CommandKind::Bytes}) {
    for (std::size_t text = 0; text < 12; ++text) {
      for (std::size_t blob = 0; blob < 4; ++blob) {
        for (std::size_t body = 0; body <= 20; ++body) {
          SCOPED_TRACE(std::to_string(text) + " " + std::to_string(blob) + " " + std::to_string(body));
          const std::string command(text, 'c');
          RsQxResponse w = response(kind == CommandKind::Str ? CommandValue::text(command)
                                                             : CommandValue::bytes(as_bytes(command)),
                                    raw(Bytes(body, 0xb0)), blob ? Bytes(blob, 0x80) : Bytes{});
          // The frame read back must keep both the command and the Declared mode; a compact
          // reading would lose the mode.
          ByteBuffer out;
          ASSERT_TRUE(w.serialize(out).has_value());
          auto frame = parse_response_frame_header(out.view());
          ASSERT_TRUE(frame.has_value());
          EXPECT_EQ(frame->command, w.command.ref());
          EXPECT_EQ(frame->payload_mode, PayloadMode::Declared);

          // The Unknown stream header carries no length, so it must be wide enough that no
          // appended body makes the whole frame compact.
          auto stream = w.serialize_stream_header(PayloadMode::Unknown, 0);
          ASSERT_TRUE(stream.has_value());
          stream->append(Bytes(body, 0xb0));
          auto streamed = parse_response_frame_header(stream->view());
          ASSERT_TRUE(streamed.has_value());
          EXPECT_EQ(streamed->command, w.command.ref());
          EXPECT_EQ(streamed->payload_mode, PayloadMode::Unknown);
        }
      }
    }
  }
}

TEST(Response, ForwardingIsByteForByte) {
  // The fixed seed makes the random body the same on every run.
  std::mt19937 rng(11);
  Bytes random(1 << 16);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  const Bytes zstd_body = Stp{0, CompressionInfo(1, 0, 0, 2), Value::bin(random)}.serialize()->to_bytes();
  const Bytes bodies[] = {zstd_body, from_hex("ffff0102"), {}};
  const CommandValue commands[] = {CommandValue::integer(200), CommandValue::boolean(false),
                                   CommandValue::text("qx:app:404"), CommandValue::bytes(as_bytes("\x01\x02"))};
  for (const Bytes& body : bodies) {
    for (const CommandValue& command : commands) {
      for (bool with_cookies : {false, true}) {
        RsQxResponse source = response(command, raw(body), with_cookies ? from_hex("81a16101") : Bytes{});
        ByteBuffer wire;
        ASSERT_TRUE(source.serialize(wire).has_value());
        // Re-serializing the frame that was read must reproduce the wire exactly, and the body
        // must stay Raw throughout.
        auto r = RsQxResponse::deserialize(wire.view());
        ASSERT_TRUE(r.has_value());
        ByteBuffer out;
        ASSERT_TRUE(r->serialize(out).has_value());
        EXPECT_TRUE(std::ranges::equal(out.view(), wire.view()));
        EXPECT_EQ(body_of(*r).state(), TempDataObject::State::Raw);
        // Reading from SharedBytes lets the raw body point into that same block rather than into a
        // copy.
        const SharedBytes shared = SharedBytes::copy_of(wire.view());
        auto sliced = RsQxResponse::deserialize(shared);
        ASSERT_TRUE(sliced.has_value());
        ByteBuffer again;
        ASSERT_TRUE(sliced->serialize(again).has_value());
        EXPECT_TRUE(std::ranges::equal(again.view(), wire.view()));
        EXPECT_TRUE(raw_of(*sliced).shares_block_with(shared));

        // serialize_lending writes only the header into head and returns the body as a separate
        // view; together they must equal the whole frame.
        ByteBuffer head;
        auto lent = r->serialize_lending(head);
        ASSERT_TRUE(lent.has_value());
        EXPECT_EQ(head.size() + lent->size(), wire.size());
        EXPECT_TRUE(std::ranges::equal(lent.value(), wire.view().subspan(head.size())));
      }
    }
  }
}

}  // namespace
}  // namespace qx
