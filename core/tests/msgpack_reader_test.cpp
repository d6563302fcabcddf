#include "qx/serialization/msgpack_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hex.hpp"
#include "qx/serialization/msgpack.hpp"
#include "qx/serialization/value_dump.hpp"

namespace qx {
namespace {

struct Case {
  std::string hex;
  std::string expect;  // dump of the value, or "error: " and the message
};

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::string error_text(MsgpackError e) { return "error: " + std::string(message(e)); }

// Decodes the whole of `hex` with decode_value and, where the flags allow,
// with decode_value_ref and skip_values too, checking that they agree;
// returns the dump of the value or the error text.
std::string decode(std::string_view hex, bool raw_str = false, bool ext_as_bytes = true) {
  const Bytes input = from_hex(hex);
  std::size_t cursor = 0;
  auto owned = decode_value(input, cursor, raw_str, ext_as_bytes);
  const std::string result = owned ? dump(*owned) : error_text(owned.error());
  if (owned) {
    EXPECT_EQ(cursor, input.size()) << "value does not fill the input";
  }

  if (ext_as_bytes) {
    std::size_t ref_cursor = 0;
    auto borrowed = decode_value_ref(input, ref_cursor, raw_str);
    EXPECT_EQ(borrowed ? dump(*borrowed) : error_text(borrowed.error()), result) << "borrowed decoding differs";
    if (borrowed) {
      EXPECT_EQ(ref_cursor, cursor);
    }
  }
  if (owned) {
    std::size_t skip_cursor = 0;
    EXPECT_TRUE(skip_values(input, skip_cursor, 1).has_value());
    EXPECT_EQ(skip_cursor, cursor) << "skip_values ends elsewhere";
  }
  return result;
}

void run(const std::vector<Case>& cases, bool raw_str = false, bool ext_as_bytes = true) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex.size() > 80 ? c.hex.substr(0, 80) + "..." : c.hex);
    EXPECT_EQ(decode(c.hex, raw_str, ext_as_bytes), c.expect);
  }
}

const std::string kTruncated = error_text(MsgpackError::Truncated);
const std::string kReserved = error_text(MsgpackError::ReservedMarker);
const std::string kBadUtf8 = error_text(MsgpackError::InvalidUtf8);
const std::string kBadTimestamp = error_text(MsgpackError::InvalidTimestamp);
const std::string kExtCode = error_text(MsgpackError::ExtCode);
const std::string kInvalid = error_text(MsgpackError::InvalidValue);
const std::string kDepth = error_text(MsgpackError::RecursionLimit);

TEST(MsgpackRead, ErrorTexts) {
  EXPECT_EQ(message(MsgpackError::RecursionLimit), "msgpack recursion limit exceeded");
  EXPECT_EQ(message(MsgpackError::Truncated), "truncated msgpack data");
  EXPECT_EQ(message(MsgpackError::TrailingBytes), "extra bytes after msgpack value");
  EXPECT_EQ(message(MsgpackError::ReservedMarker), "reserved msgpack marker 0xc1");
  EXPECT_EQ(message(MsgpackError::InvalidUtf8), "invalid utf-8 in msgpack str");
  EXPECT_EQ(message(MsgpackError::InvalidTimestamp), "invalid msgpack timestamp payload");
  EXPECT_EQ(message(MsgpackError::ExtCode), "msgpack ext code must be 0..=127");
  EXPECT_EQ(message(MsgpackError::InvalidValue), "invalid value for msgpack encoding");
}

TEST(MsgpackRead, Scalars) {
  run({
      {"00", "0"},
      {"7f", "127"},
      {"e0", "-32"},
      {"ff", "-1"},
      {"c0", "nil"},
      {"c2", "false"},
      {"c3", "true"},
      {"c1", kReserved},
      // Unsigned forms give Int up to 2^63-1, UInt above.
      {"cc00", "0"},
      {"ccff", "255"},
      {"cd0100", "256"},
      {"cdffff", "65535"},
      {"ceffffffff", "4294967295"},
      {"cf0000000100000000", "4294967296"},
      {"cf7fffffffffffffff", "9223372036854775807"},
      {"cf8000000000000000", "9223372036854775808u"},
      {"cfffffffffffffffff", "18446744073709551615u"},
      // Signed forms sign-extend.
      {"d07f", "127"},
      {"d080", "-128"},
      {"d0ff", "-1"},
      {"d18000", "-32768"},
      {"d1ffff", "-1"},
      {"d280000000", "-2147483648"},
      {"d38000000000000000", "-9223372036854775808"},
      {"d3ffffffffffffffff", "-1"},
      {"d30000000000000005", "5"},
      // Floats, the 32-bit form widened.
      {"ca3fc00000", "1.5"},
      {"cb3ff8000000000000", "1.5"},
      {"cb3ff0000000000000", "1.0"},
      {"cb8000000000000000", "-0.0"},
      {"cbfff0000000000000", "-inf"},
      {"ca7fc00000", "nan"},
      {"ca7f800000", "inf"},
  });
}

TEST(MsgpackRead, StrAndBinLengths) {
  const std::string x31 = repeat("78", 31);
  const std::string x32 = repeat("78", 32);
  const std::string x255 = repeat("78", 255);
  const std::string x256 = repeat("78", 256);
  const std::string x65536 = repeat("78", 65536);
  run({
      {"a0", R"("")"},
      {"a161", R"("a")"},
      {"bf" + x31, "\"" + std::string(31, 'x') + "\""},
      {"d920" + x32, "\"" + std::string(32, 'x') + "\""},
      {"d9ff" + x255, "\"" + std::string(255, 'x') + "\""},
      {"da0100" + x256, "\"" + std::string(256, 'x') + "\""},
      {"db00010000" + x65536, "\"" + std::string(65536, 'x') + "\""},
      // Longer forms than needed are read as well.
      {"d900", R"("")"},
      {"da000161", R"("a")"},
      {"db0000000161", R"("a")"},
      {"c400", "bin()"},
      {"c401ff", "bin(ff)"},
      {"c50002abcd", "bin(abcd)"},
      {"c50100" + x256, "bin(" + x256 + ")"},
      {"c600010000" + x65536, "bin(" + x65536 + ")"},
      {"c60000000100", "bin(00)"},
  });
}

TEST(MsgpackRead, Utf8) {
  run({
      {"a3e282ac", R"("\xe2\x82\xac")"},          // U+20AC
      {"a4f09f9880", R"("\xf0\x9f\x98\x80")"},    // U+1F600
      {"a4f48fbfbf", R"("\xf4\x8f\xbf\xbf")"},    // U+10FFFF
      {"a2c280", R"("\xc2\x80")"},                // U+0080
      {"a2fffe", kBadUtf8},
      {"a2c080", kBadUtf8},    // overlong
      {"a3e08080", kBadUtf8},  // overlong
      {"a3eda080", kBadUtf8},  // surrogate
      {"a4f4908080", kBadUtf8},  // above U+10FFFF
      {"a180", kBadUtf8},      // stray continuation
      {"a1e2", kBadUtf8},      // cut sequence
      {"a2e282", kBadUtf8},
      // Non-ASCII after a run of 16 ASCII bytes, and inside an 8-byte block.
      {"b1" + repeat("61", 16) + "ff", kBadUtf8},
      {"ab" + repeat("61", 10) + "ff", kBadUtf8},
      {"b4" + repeat("61", 17) + "e282ac", "\"" + std::string(17, 'a') + "\\xe2\\x82\\xac\""},
  });
  // raw_str: the bytes unchanged and unchecked, map keys included.
  run({{"a2fffe", "bin(fffe)"}, {"81a16101", "{bin(61): 1}"}, {"c401ff", "bin(ff)"}}, /*raw_str=*/true);
}

TEST(MsgpackRead, ArraysAndMaps) {
  run({
      {"90", "[]"},
      {"80", "{}"},
      {"9101", "[1]"},
      {"93010203", "[1, 2, 3]"},
      {"9f" + repeat("00", 15), "[" + repeat("0, ", 14) + "0]"},
      {"dc0000", "[]"},
      {"dc000101", "[1]"},
      {"dd0000000101", "[1]"},
      {"81a16101", R"({"a": 1})"},
      {"82a16101a16102", R"({"a": 1, "a": 2})"},  // duplicates kept in wire order
      {"82a16202a16101", R"({"b": 2, "a": 1})"},
      {"de0000", "{}"},
      {"de0001c0c0", "{nil: nil}"},
      {"df0000000101c3", "{1: true}"},
      {"81920102a0", R"({[1, 2]: ""})"},
      {"9390809180", "[[], {}, [{}]]"},
      {"91928101029101", "[[{1: 2}, [1]]]"},
  });
}

TEST(MsgpackRead, Extensions) {
  const std::string word = repeat("ab", 32);
  run({
      // Every header form.
      {"d40501", "ext(5, 01)"},
      {"d5050102", "ext(5, 0102)"},
      {"d60501020304", "ext(5, 01020304)"},
      {"d7050102030405060708", "ext(5, 0102030405060708)"},
      {"d805" + repeat("ab", 16), "ext(5, " + repeat("ab", 16) + ")"},
      {"c70005", "ext(5, )"},
      {"c70305010203", "ext(5, 010203)"},
      {"c800010501", "ext(5, 01)"},
      {"c9000000010501", "ext(5, 01)"},
      {"d47f00", "ext(127, 00)"},
      {"d40000", "ext(0, 00)"},
      // Type bytes 0x80..0xfe are refused; 0xff is the timestamp.
      {"d48000", kExtCode},
      {"d4fe00", kExtCode},
      {"c700fe", kExtCode},
      // 35: big integer of any length; 36: exactly 32 bytes.
      {"c70023", "bigint()"},
      {"d423ff", "bigint(ff)"},
      {"c7032301020f", "bigint(01020f)"},
      {"c72024" + word, "u256(" + word + ")"},
      {"c71f24" + repeat("ab", 31), kInvalid},
      {"c72124" + repeat("ab", 33), kInvalid},
      {"d824" + repeat("ab", 16), kInvalid},
      // Opaque fdmap and typed extensions.
      {"d41e01", "ext(30, 01)"},
      {"d42101", "ext(33, 01)"},
  });
}

TEST(MsgpackRead, ExtAsBytes) {
  const std::vector<Case> as_bytes = {
      {"d41407", "bin(07)"},       // 20
      {"d41107", "bin(07)"},       // 17
      {"d41b07", "bin(07)"},       // 27
      {"d41d07", "bin(07)"},       // 29
      {"c70014", "bin()"},
      {"d41007", "ext(16, 07)"},   // 16
      {"d41c07", "ext(28, 07)"},   // 28
      {"d41e07", "ext(30, 07)"},   // 30
  };
  run(as_bytes);
  run({
          {"d41407", "ext(20, 07)"},
          {"d41107", "ext(17, 07)"},
          {"d41b07", "ext(27, 07)"},
          {"d41d07", "ext(29, 07)"},
          {"d41c07", "ext(28, 07)"},
      },
      /*raw_str=*/false, /*ext_as_bytes=*/false);
}

TEST(MsgpackRead, Timestamps) {
  run({
      {"d6ff00000000", "ts(0, 0)"},
      {"d6ff00000001", "ts(1, 0)"},
      {"d6ffffffffff", "ts(4294967295, 0)"},  // unsigned, not -1
      {"d7ff0000000400000001", "ts(1, 1)"},
      {"d7ff00000003ffffffff", "ts(17179869183, 0)"},
      {"d7ffee6b27ffffffffff", "ts(17179869183, 999999999)"},
      // Nanoseconds of 1e9 or more carry into the seconds.
      {"d7ffee6b28140000000a", "ts(11, 5)"},
      {"d7ffffffffffffffffff", "ts(17179869184, 73741823)"},
      {"c70cff00000000ffffffffffffffff", "ts(-1, 0)"},
      {"c70cff3b9ac9ff8000000000000000", "ts(-9223372036854775808, 999999999)"},
      {"c70cff773594010000000000000005", "ts(7, 1)"},
      {"c70cff77359401fffffffffffffffb", "ts(-3, 1)"},
      // The carry saturates at 2^63-1.
      {"c70cffffffffff7fffffffffffffff", "ts(9223372036854775807, 294967295)"},
      {"c70cffffffffff7ffffffffffffffd", "ts(9223372036854775807, 294967295)"},
      // Payloads of other lengths.
      {"d4ff00", kBadTimestamp},
      {"d5ff0000", kBadTimestamp},
      {"c700ff", kBadTimestamp},
      {"c705ff0000000000", kBadTimestamp},
      {"d8ff" + repeat("00", 16), kBadTimestamp},
      {"c70dff" + repeat("00", 13), kBadTimestamp},
  });
}

TEST(MsgpackRead, Nested) {
  run({
      {"d425c0", "nested(nil)"},
      {"c70325cd0100", "nested(256)"},
      {"c70625c70325cd0100", "nested(nested(256))"},
      {"d52592c0", kTruncated},  // payload [0x92, 0xc0]: the array needs one more element
      {"c7032592c0c0", "nested([nil, nil])"},
      {"92d425c001", "[nested(nil), 1]"},
      {"81c70225a161d42501", R"({nested("a"): nested(1)})"},
      {"81d425a161d42501", kInvalid},  // the key "a" lies partly after its payload
      // Not exactly one value in the payload.
      {"c70325010203", kInvalid},
      {"c7022501", kTruncated},  // the payload runs past the input
      {"92c7002501", kInvalid},  // empty payload: the value read lies after it
      {"c70025", kTruncated},
      // The inner value reaches past the payload end into later bytes.
      {"d425920102", kInvalid},
      // The payload's own errors come first.
      {"d425c1", kReserved},
      {"d525a1ff", kBadUtf8},
  });
}

TEST(MsgpackRead, Truncation) {
  run({
      {"", kTruncated},
      {"cc", kTruncated},
      {"cd00", kTruncated},
      {"ce000000", kTruncated},
      {"cf00000000000000", kTruncated},
      {"d0", kTruncated},
      {"d100", kTruncated},
      {"d2000000", kTruncated},
      {"d300", kTruncated},
      {"ca0000", kTruncated},
      {"cb00000000000000", kTruncated},
      {"a1", kTruncated},
      {"a261", kTruncated},
      {"d9", kTruncated},
      {"d901", kTruncated},
      {"da00", kTruncated},
      {"db000000", kTruncated},
      {"dbffffffff61", kTruncated},
      {"c4", kTruncated},
      {"c401", kTruncated},
      {"c5", kTruncated},
      {"c6000000", kTruncated},
      {"c6ffffffff00", kTruncated},
      {"c7", kTruncated},
      {"c701", kTruncated},       // no type byte
      {"c70105", kTruncated},     // no payload
      {"c8000105", kTruncated},
      {"c9ffffffff05", kTruncated},
      {"d4", kTruncated},
      {"d405", kTruncated},
      {"d8050000", kTruncated},
      {"d6ff0000", kTruncated},
      {"91", kTruncated},
      {"9201", kTruncated},
      {"81", kTruncated},
      {"81a161", kTruncated},  // key without its value
      {"dc00", kTruncated},
      {"dd000000", kTruncated},
      {"de00", kTruncated},
      {"df000000", kTruncated},
      // A forged count allocates nothing big and ends as Truncated...
      {"ddffffffff010203", kTruncated},
      {"dfffffffff010203", kTruncated},
      // ...unless an error of the input comes first.
      {"ddffffffff01c1", kReserved},
      {"dfffffffffa1ff", kBadUtf8},
      {"ddffffffff91d4ff00", kBadTimestamp},
  });
}

TEST(MsgpackRead, DepthLimit) {
  const std::string deepest_ok = repeat("91", 1024);
  run({
      {deepest_ok + "01", "[" + repeat("[", 1023) + "1" + repeat("]", 1024)},
      {deepest_ok + "9101", kDepth},
      // Empty containers open nothing, so they fit at the 1,025th level.
      {deepest_ok + "90", repeat("[", 1025) + repeat("]", 1025)},
      {deepest_ok + "80", repeat("[", 1024) + "{}" + repeat("]", 1024)},
      // Maps and nested extensions count alike.
      {repeat("8101", 1024) + "01", repeat("{1: ", 1024) + "1" + repeat("}", 1024)},
      {repeat("8101", 1025) + "01", kDepth},
      {repeat("91", 1023) + "d425c0", repeat("[", 1023) + "nested(nil)" + repeat("]", 1023)},
      {deepest_ok + "d425c0", kDepth},
      // An error after the limit is passed is never reached.
      {deepest_ok + "91c1", kDepth},
  });
}

TEST(MsgpackRead, LeavesLaterBytesUnread) {
  const Bytes input = from_hex("01 02 9100 ff");
  std::size_t cursor = 0;
  auto first = decode_value(input, cursor, false, true);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(dump(*first), "1");
  EXPECT_EQ(cursor, 1u);
  auto second = decode_value(input, cursor, false, true);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(dump(*second), "2");
  auto third = decode_value_ref(input, cursor, false);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(dump(*third), "[0]");
  EXPECT_EQ(cursor, 4u);
  // A cursor at or past the end.
  std::size_t end = input.size();
  EXPECT_EQ(decode_value(input, end, false, true).error(), MsgpackError::Truncated);
  std::size_t past = input.size() + 3;
  EXPECT_EQ(decode_value_ref(input, past, false).error(), MsgpackError::Truncated);
}

TEST(MsgpackRead, BorrowedPayloadsPointIntoInput) {
  const Bytes input = from_hex("94 a3616263 c4020102 d40509 c72024" + repeat("11", 32));
  std::size_t cursor = 0;
  auto value = decode_value_ref(input, cursor, false);
  ASSERT_TRUE(value.has_value());
  const auto& items = value->as_array();
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(items[0].as_str().data()), input.data() + 2);
  EXPECT_EQ(items[1].as_bin().data(), input.data() + 7);
  EXPECT_EQ(items[2].as_ext().payload.data(), input.data() + 11);
  EXPECT_EQ(items[3].as_u256().bytes.data(), input.data() + 15);
}

// ---- skip_values -----------------------------------------------------------

TEST(MsgpackSkip, CountsAndErrors) {
  struct SkipCase {
    const char* hex;
    std::uint64_t count;
    std::size_t end;  // cursor after success
    std::optional<MsgpackError> error;
  };
  const SkipCase cases[] = {
      {"", 0, 0, std::nullopt},
      {"c1", 0, 0, std::nullopt},
      {"", 1, 0, MsgpackError::Truncated},
      {"c1", 1, 0, MsgpackError::ReservedMarker},
      {"81a161010506", 2, 5, std::nullopt},
      {"81a161010506", 3, 6, std::nullopt},
      {"81a161010506", 4, 0, MsgpackError::Truncated},
      {"9201", 1, 0, MsgpackError::Truncated},
      {"92c101", 1, 0, MsgpackError::ReservedMarker},
      {"ddffffffff01", 1, 0, MsgpackError::Truncated},
      {"dfffffffffc1", 1, 0, MsgpackError::ReservedMarker},
      {"c70105", 1, 0, MsgpackError::Truncated},
      {"c7010501", 1, 4, std::nullopt},
      {"cf00", 1, 0, MsgpackError::Truncated},
      // Payload content is not checked.
      {"a2fffe", 1, 3, std::nullopt},
      {"d4fe00", 1, 3, std::nullopt},
      {"d5ff0000", 1, 4, std::nullopt},
      {"c71f24" "00000000000000000000000000000000000000000000000000000000000000", 1, 34, std::nullopt},
      {"d425010203", 1, 3, std::nullopt},
      {"0102", 1, 1, std::nullopt},
  };
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes input = from_hex(c.hex);
    std::size_t cursor = 0;
    auto status = skip_values(input, cursor, c.count);
    if (c.error) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error(), *c.error);
    } else {
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(cursor, c.end);
    }
  }
}

TEST(MsgpackSkip, NoDepthLimitAndHugeCounts) {
  const Bytes deep = from_hex(repeat("91", 5000) + "01");
  std::size_t cursor = 0;
  ASSERT_TRUE(skip_values(deep, cursor, 1).has_value());
  EXPECT_EQ(cursor, deep.size());
  // A count near 2^64 plus a forged map count: still just Truncated.
  const Bytes forged = from_hex("dfffffffff dfffffffff");
  cursor = 0;
  EXPECT_EQ(skip_values(forged, cursor, ~std::uint64_t{0}).error(), MsgpackError::Truncated);
  // Starting in the middle of an input.
  const Bytes two = from_hex("01 a161 02");
  cursor = 1;
  ASSERT_TRUE(skip_values(two, cursor, 2).has_value());
  EXPECT_EQ(cursor, 4u);
}

// ---- the engine with other builders ----------------------------------------

// Records the events it receives; refuses the `fail_at`-th one.
struct LogBuilder {
  std::string log;
  int events = 0;
  int fail_at = -1;
  int abandoned = 0;
  std::size_t input_size = 0;

  bool note(const std::string& event) {
    if (abandoned != 0) ADD_FAILURE() << "event after abandon: " << event;
    log += event + " ";
    return events++ != fail_at;
  }
  bool nil() { return note("nil"); }
  bool boolean(bool b) { return note(b ? "true" : "false"); }
  bool int64(std::int64_t i) { return note(std::to_string(i)); }
  bool uint64(std::uint64_t u) { return note(std::to_string(u) + "u"); }
  bool float64(double) { return note("float"); }
  bool str(ByteView text, const Utf8Scan& scan) {
    return note("str:" + std::string(as_text(text)) + (scan.kind == Utf8Kind::Ascii ? "" : "*"));
  }
  bool bin(ByteView bytes) { return note("bin:" + to_hex(bytes)); }
  bool timestamp(std::int64_t s, std::uint32_t ns) { return note("ts:" + std::to_string(s) + "." + std::to_string(ns)); }
  bool ext(std::uint8_t type, ByteView payload) { return note("ext" + std::to_string(type) + ":" + to_hex(payload)); }
  bool bigint(ByteView payload) { return note("bigint:" + to_hex(payload)); }
  bool u256(ByteView bytes) { return note("u256:" + std::to_string(bytes.size())); }
  bool empty_array() { return note("[]"); }
  bool empty_map() { return note("{}"); }
  bool begin_array(std::uint32_t count) { return note("[" + std::to_string(count)); }
  bool begin_map(std::uint32_t count) { return note("{" + std::to_string(count)); }
  bool end_array() { return note("]"); }
  bool end_map() { return note("}"); }
  bool begin_nested() { return note("<"); }
  bool end_nested() { return note(">"); }
  void abandon() noexcept { ++abandoned; }
};
static_assert(msgpack::Builder<LogBuilder>);

TEST(MsgpackEngine, EventOrder) {
  const Bytes input = from_hex("93 82 a161 01 a2c3a9 90 d425c0 c40101");
  LogBuilder b;
  std::size_t cursor = 0;
  ASSERT_TRUE(msgpack::read(input, cursor, {}, b).has_value());
  EXPECT_EQ(b.log, "[3 {2 str:a 1 str:\xc3\xa9* [] } < nil > bin:01 ] ");
  EXPECT_EQ(cursor, input.size());
}

TEST(MsgpackEngine, BuilderFailureIsReportedAfterTheInputIsChecked) {
  const Bytes valid = from_hex("93 01 02 03 ff");
  for (int fail_at = 0; fail_at < 5; ++fail_at) {
    SCOPED_TRACE(fail_at);
    LogBuilder b;
    b.fail_at = fail_at;
    std::size_t cursor = 0;
    auto status = msgpack::read(valid, cursor, {}, b);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().builder_failed);
    EXPECT_EQ(cursor, 4u);  // after the value, before the extra byte
    EXPECT_EQ(b.abandoned, 1);
  }
  // An error of the input after the builder failed still wins.
  const Bytes broken = from_hex("93 01 02 a1ff");
  LogBuilder b;
  b.fail_at = 1;
  std::size_t cursor = 0;
  auto status = msgpack::read(broken, cursor, {}, b);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), (msgpack::ReadFailure{MsgpackError::InvalidUtf8, false}));
  EXPECT_EQ(cursor, 0u);
}

// A builder that recognises the strings "ab" (placed) and "cd" (placing
// fails) before they are validated.
struct KnowingBuilder : LogBuilder {
  msgpack::KnownStr known_str(ByteView text) {
    if (as_text(text) == "ab") return note("known:ab") ? msgpack::KnownStr::Placed : msgpack::KnownStr::Failed;
    if (as_text(text) == "cd") {
      note("known:cd");
      return msgpack::KnownStr::Failed;
    }
    return msgpack::KnownStr::Unknown;
  }
};
static_assert(msgpack::Builder<KnowingBuilder>);

TEST(MsgpackEngine, KnownStringsSkipValidationOthersDoNot) {
  const Bytes input = from_hex("93 a26162 a27a7a a2c3a9");  // ["ab", "zz", "é"]
  KnowingBuilder b;
  std::size_t cursor = 0;
  ASSERT_TRUE(msgpack::read(input, cursor, {}, b).has_value());
  EXPECT_EQ(b.log, "[3 known:ab str:zz str:\xc3\xa9* ] ");

  // A refused known string stops building; a later input error still wins,
  // and under raw_str nothing is asked.
  const Bytes broken = from_hex("93 a26364 a26162 a1ff");
  KnowingBuilder refused;
  cursor = 0;
  auto status = msgpack::read(broken, cursor, {}, refused);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), (msgpack::ReadFailure{MsgpackError::InvalidUtf8, false}));
  EXPECT_EQ(refused.log, "[3 known:cd ");
  EXPECT_EQ(refused.abandoned, 1);
  KnowingBuilder raw;
  cursor = 0;
  ASSERT_TRUE(msgpack::read(input, cursor, {.raw_str = true}, raw).has_value());
  EXPECT_EQ(raw.log, "[3 bin:6162 bin:7a7a bin:c3a9 ] ");
}

TEST(MsgpackEngine, CountsNeverExceedTheBytesLeft) {
  // The array and map announce more items than bytes remain: the builder
  // never sees them, and the input's error is found without building.
  for (const char* hex : {"dd00010000 01", "df00008000 0102", "91 dc0005 01020304"}) {
    SCOPED_TRACE(hex);
    const Bytes input = from_hex(hex);
    LogBuilder b;
    std::size_t cursor = 0;
    auto status = msgpack::read(input, cursor, {}, b);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().error, MsgpackError::Truncated);
    EXPECT_EQ(b.log.find("[65536"), std::string::npos);
    EXPECT_EQ(b.abandoned, 1);
  }
  // Exactly as many items as bytes left is built.
  const Bytes exact = from_hex("dc0003 010203");
  LogBuilder b;
  std::size_t cursor = 0;
  ASSERT_TRUE(msgpack::read(exact, cursor, {}, b).has_value());
  EXPECT_EQ(b.log, "[3 1 2 3 ] ");
}

TEST(MsgpackEngine, CountsOfAllOpenContainersTogetherNeverExceedTheBytesLeft) {
  struct SumCase {
    const char* hex;
    const char* log;  // what the builder saw before it was abandoned
    MsgpackError error;
  };
  const SumCase cases[] = {
      // Each count fits the bytes left, the sum of the open ones does not.
      {"92 92 92 01", "[2 ", MsgpackError::Truncated},
      {"dd00000004 dd00000003 0102 03", "[4 ", MsgpackError::Truncated},
      {"81 a161 81 a162 83 01", "{1 str:a {1 str:b ", MsgpackError::Truncated},
      {"91 c7 02 25 92 01", "[1 < ", MsgpackError::Truncated},  // ext 37 counts no element of its own
      // Recursion found further on still wins over the abandoned builder.
      {"dd00000003 dd00000002 dd00000001 c1", "[3 [2 ", MsgpackError::ReservedMarker},
  };
  for (const SumCase& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes input = from_hex(c.hex);
    LogBuilder b;
    std::size_t cursor = 0;
    auto status = msgpack::read(input, cursor, {}, b);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), (msgpack::ReadFailure{c.error, false}));
    EXPECT_EQ(b.log, c.log);
    EXPECT_EQ(b.abandoned, 1);
  }
  // Tight inputs whose every element is one byte are built whole: the element
  // being read is the container that opens, never counted twice.
  for (const char* hex : {"92 92 01 02 03", "93 91 91 91 01 02 03", "82 a161 81 a162 01 a163 02",
                          "92 c7 02 25 91 01 05"}) {
    SCOPED_TRACE(hex);
    const Bytes input = from_hex(hex);
    LogBuilder b;
    std::size_t cursor = 0;
    ASSERT_TRUE(msgpack::read(input, cursor, {}, b).has_value());
    EXPECT_EQ(b.abandoned, 0);
    EXPECT_EQ(cursor, input.size());
  }
}

}  // namespace
}  // namespace qx
