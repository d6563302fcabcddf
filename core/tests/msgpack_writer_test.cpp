/*
 * Checks the MessagePack writer's output byte for byte. Each table case goes through run and
 * encode, which call encode_value, encoded_len and encode_to_vec on the same value and require
 * them to agree, so every expectation covers all three entry points. The tables walk the boundary
 * between each pair of adjacent encodings for integers, strings, binaries, containers, timestamps
 * and extensions. Later tests cover the depth limit, appending to an existing buffer, reuse after
 * failures, random round trips through the readers, and concurrent encoding.
 */
#include "qx/serialization/msgpack_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hex.hpp"
#include "qx/serialization/msgpack.hpp"
#include "qx/serialization/value_dump.hpp"

namespace qx {
namespace {

// Builds expected hex for long bodies; n of 0 gives an empty string.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The "error: " prefix holds a space and a colon, which hex never contains, so an error result can
// never equal an expected byte string.
std::string error_text(MsgpackError e) { return "error: " + std::string(message(e)); }

Bytes filled(std::size_t n, std::uint8_t byte) { return Bytes(n, byte); }

// Encodes with encode_value, checks that encoded_len and encode_to_vec
// agree, and returns the hex or the error text.
std::string encode(const Value& value) {
  // Each entry point gets its own output, so the cross-checks below compare independent results.
  ByteBuffer out;
  auto status = encode_value(value, out, 0);
  std::size_t total = 0;
  // encoded_len adds to total rather than overwriting it, so total must start at 0 for the
  // comparison with out.size() to hold.
  auto measured = encoded_len(value, 0, total);
  auto vec = encode_to_vec(value);
  // On failure only encode_to_vec is checked against encode_value's error; the measured length is
  // not required to fail too.
  if (!status) {
    EXPECT_FALSE(vec.has_value());
    if (!vec) {
      EXPECT_EQ(vec.error(), status.error());
    }
    return error_text(status.error());
  }
  EXPECT_TRUE(measured.has_value());
  EXPECT_EQ(total, out.size()) << "encoded_len differs from the bytes written";
  EXPECT_TRUE(vec.has_value());
  if (vec) {
    EXPECT_EQ(to_hex(*vec), to_hex(out.view()));
  }
  return to_hex(out.view());
}

// hex holds either the lowercase hex of the expected bytes or the error_text of the expected
// error.
struct Case {
  Value value;
  std::string hex;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The trace is cut to 80 characters because some cases hold 65536-character strings.
    SCOPED_TRACE(dump(c.value).substr(0, 80));
    EXPECT_EQ(encode(c.value), c.hex);
  }
}

// Wraps inner in `levels` one-element arrays, each encoded as the single header byte 91. With
// levels 0 it returns inner unchanged.
Value nest_arrays(std::size_t levels, Value inner) {
  for (std::size_t i = 0; i < levels; ++i) {
    Value::Array one;
    one.push_back(std::move(inner));
    inner = Value::array(std::move(one));
  }
  return inner;
}

// Each pair sits on a form boundary. For example, 127 is the last positive fixint, 128 needs cc
// plus one byte, and -32 is the last negative fixint before d0. Signed values always take the
// smallest form that holds them.
TEST(MsgpackWrite, Integers) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Positive values in the signed and unsigned constructors encode identically, as the uinteger(5)
  // and uinteger(300) cases show.
  run({
      {Value::integer(0), "00"},
      {Value::integer(127), "7f"},
      {Value::integer(128), "cc80"},
      {Value::integer(200), "ccc8"},
      {Value::integer(255), "ccff"},
      {Value::integer(256), "cd0100"},
      {Value::integer(65535), "cdffff"},
      {Value::integer(65536), "ce00010000"},
      {Value::integer(4294967295), "ceffffffff"},
      {Value::integer(4294967296), "cf0000000100000000"},
      {Value::integer(kMax), "cf7fffffffffffffff"},
      {Value::integer(-1), "ff"},
      {Value::integer(-32), "e0"},
      {Value::integer(-33), "d0df"},
      {Value::integer(-128), "d080"},
      {Value::integer(-129), "d1ff7f"},
      {Value::integer(-32768), "d18000"},
      {Value::integer(-32769), "d2ffff7fff"},
      {Value::integer(-2147483648), "d280000000"},
      {Value::integer(-2147483649), "d3ffffffff7fffffff"},
      {Value::integer(kMin), "d38000000000000000"},
      {Value::uinteger(std::uint64_t{1} << 63), "cf8000000000000000"},
      {Value::uinteger(std::numeric_limits<std::uint64_t>::max()), "cfffffffffffffffff"},
      // A small UInt (never made by the reader) still takes the smallest form.
      {Value::uinteger(5), "05"},
      {Value::uinteger(300), "cd012c"},
  });
}

// Floats always take the 9-byte cb form, even 1.0 and -0.0. Strings switch form at 31/32, 255/256
// and 65535/65536. Binaries have no fixed form, so an empty one is still c400.
TEST(MsgpackWrite, ScalarsStrBin) {
  run({
      {Value::nil(), "c0"},
      {Value::boolean(false), "c2"},
      {Value::boolean(true), "c3"},
      {Value::float64(1.5), "cb3ff8000000000000"},
      {Value::float64(1.0), "cb3ff0000000000000"},
      {Value::float64(-0.0), "cb8000000000000000"},
      {Value::float64(std::numeric_limits<double>::infinity()), "cb7ff0000000000000"},
      {Value::str(""), "a0"},
      {Value::str("a"), "a161"},
      {Value::str(std::string(31, 'x')), "bf" + repeat("78", 31)},
      {Value::str(std::string(32, 'x')), "d920" + repeat("78", 32)},
      {Value::str(std::string(255, 'x')), "d9ff" + repeat("78", 255)},
      {Value::str(std::string(256, 'x')), "da0100" + repeat("78", 256)},
      {Value::str(std::string(65535, 'x')), "daffff" + repeat("78", 65535)},
      {Value::str(std::string(65536, 'x')), "db00010000" + repeat("78", 65536)},
      {Value::bin({}), "c400"},
      {Value::bin({0x01}), "c40101"},
      {Value::bin(filled(255, 0xab)), "c4ff" + repeat("ab", 255)},
      {Value::bin(filled(256, 0xab)), "c50100" + repeat("ab", 256)},
      {Value::bin(filled(65535, 0xab)), "c5ffff" + repeat("ab", 65535)},
      {Value::bin(filled(65536, 0xab)), "c600010000" + repeat("ab", 65536)},
  });
}

// Arrays and maps move from the fixed form to the 16-bit form at 16 items and to the 32-bit form
// at 65536. A map counts pairs, not keys.
TEST(MsgpackWrite, ArraysAndMaps) {
  auto ints = [](std::size_t n) {
    Value::Array a(n, Value::integer(1));
    return Value::array(std::move(a));
  };
  auto pairs = [](std::size_t n) {
    Value::Map m(n, Value::Pair{Value::nil(), Value::boolean(true)});
    return Value::map(std::move(m));
  };
  // Duplicate keys are written as given and in order; the writer neither merges nor rejects them.
  Value::Map dup;
  dup.emplace_back(Value::str("a"), Value::integer(1));
  dup.emplace_back(Value::str("a"), Value::integer(2));
  run({
      {ints(0), "90"},
      {ints(15), "9f" + repeat("01", 15)},
      {ints(16), "dc0010" + repeat("01", 16)},
      {ints(65535), "dcffff" + repeat("01", 65535)},
      {ints(65536), "dd00010000" + repeat("01", 65536)},
      {pairs(0), "80"},
      {pairs(15), "8f" + repeat("c0c3", 15)},
      {pairs(16), "de0010" + repeat("c0c3", 16)},
      {pairs(65536), "df00010000" + repeat("c0c3", 65536)},
      {Value::map(dup), "82a16101a16102"},
  });
}

// With zero nanoseconds and seconds that fit in 32 bits, the 4-byte form is used. Otherwise,
// seconds below 2^34 use the 8-byte form, with nanoseconds shifted left 34. For (1, 1) that gives
// 0x0000000400000001. Negative or larger seconds use the 12-byte form, and nanoseconds of 1e9 or
// more give InvalidValue.
TEST(MsgpackWrite, Timestamps) {
  run({
      {Value::timestamp(0, 0), "d6ff00000000"},
      {Value::timestamp(1, 0), "d6ff00000001"},
      {Value::timestamp(4294967295, 0), "d6ffffffffff"},
      {Value::timestamp(1, 1), "d7ff0000000400000001"},
      {Value::timestamp(4294967296, 0), "d7ff0000000100000000"},
      {Value::timestamp(17179869183, 999999999), "d7ffee6b27ffffffffff"},
      {Value::timestamp(17179869184, 0), "c70cff00000000" "0000000400000000"},
      {Value::timestamp(-1, 0), "c70cff00000000ffffffffffffffff"},
      {Value::timestamp(-1, 500), "c70cff000001f4ffffffffffffffff"},
      {Value::timestamp(std::numeric_limits<std::int64_t>::min(), 999999999), "c70cff3b9ac9ff8000000000000000"},
      {Value::timestamp(1, 1000000000), error_text(MsgpackError::InvalidValue)},
      {Value::timestamp(-5, 4294967295), error_text(MsgpackError::InvalidValue)},
  });
}

// Bodies of exactly 1, 2, 4, 8 or 16 bytes take fixext forms; every other size, 0 included, uses
// ext8, ext16 or ext32. Type codes above 127 are rejected. A nested value's body is the inner
// encoding: a 300-character string is 3 header bytes plus 300, so 303 bytes (0x12f) in ext16. A
// 65533-byte binary is 3 plus 65533, which makes 65536 and needs ext32. An error inside a nested
// value propagates.
TEST(MsgpackWrite, Extensions) {
  // The word holds bytes 0 to 31, so its expected hex is easy to read.
  std::array<std::uint8_t, 32> word{};
  for (std::size_t i = 0; i < word.size(); ++i) word[i] = static_cast<std::uint8_t>(i);
  run({
      {Value::ext(5, {}), "c70005"},
      {Value::ext(5, {0x01}), "d40501"},
      {Value::ext(5, filled(2, 0xab)), "d505abab"},
      {Value::ext(5, filled(3, 0xab)), "c70305ababab"},
      {Value::ext(5, filled(4, 0xab)), "d605abababab"},
      {Value::ext(5, filled(8, 0xab)), "d705" + repeat("ab", 8)},
      {Value::ext(5, filled(16, 0xab)), "d805" + repeat("ab", 16)},
      {Value::ext(5, filled(17, 0xab)), "c71105" + repeat("ab", 17)},
      {Value::ext(5, filled(255, 0xab)), "c7ff05" + repeat("ab", 255)},
      {Value::ext(5, filled(256, 0xab)), "c8010005" + repeat("ab", 256)},
      {Value::ext(5, filled(65536, 0xab)), "c90001000005" + repeat("ab", 65536)},
      {Value::ext(127, {0x00}), "d47f00"},
      {Value::ext(128, {0x00}), error_text(MsgpackError::InvalidValue)},
      {Value::ext(200, {}), error_text(MsgpackError::InvalidValue)},
      {Value::bigint({}), "c70023"},
      {Value::bigint({0xff}), "d423ff"},
      {Value::bigint({0x01, 0x00, 0x00}), "c70323010000"},
      {Value::bigint(filled(9, 0)), "c70923" + repeat("00", 9)},
      {Value::u256(word), "c72024" + to_hex(word)},
      {Value::nested(Value::nil()), "d425c0"},
      {Value::nested(Value::integer(256)), "c70325cd0100"},
      {Value::nested(Value::nested(Value::integer(256))), "c70625c70325cd0100"},
      {Value::nested(Value::str(std::string(300, 'x'))), "c8012f25da012c" + repeat("78", 300)},
      {Value::nested(Value::bin(filled(65533, 1))), "c9000100002" "5c5fffd" + repeat("01", 65533)},
      {Value::nested(Value::timestamp(0, 1000000000)), error_text(MsgpackError::InvalidValue)},
  });
}

// The encodings show that a container or nested value at depth 512 fails, while a scalar there
// still fits. So 512 arrays around an integer encode, but 512 arrays around an empty array do not.
TEST(MsgpackWrite, DepthLimit) {
  const std::string depth_error = error_text(MsgpackError::RecursionLimit);
  EXPECT_EQ(encode(nest_arrays(512, Value::integer(1))), repeat("91", 512) + "01");
  EXPECT_EQ(encode(nest_arrays(513, Value::integer(1))), depth_error);
  // Empty containers count, unlike in the reader.
  EXPECT_EQ(encode(nest_arrays(511, Value::array({}))), repeat("91", 511) + "90");
  EXPECT_EQ(encode(nest_arrays(512, Value::array({}))), depth_error);
  EXPECT_EQ(encode(nest_arrays(512, Value::map({}))), depth_error);
  // A nested value at depth 512 fails; at 511 it fits.
  EXPECT_EQ(encode(nest_arrays(511, Value::nested(Value::nil()))), repeat("91", 511) + "d425c0");
  EXPECT_EQ(encode(nest_arrays(512, Value::nested(Value::nil()))), depth_error);
  // Each nested wrapper adds its header to the body, so after 512 wrappers around an integer the
  // outermost one is ext16 (c8). A 513th wrapper reaches the limit.
  Value nested = Value::integer(1);
  for (int i = 0; i < 512; ++i) nested = Value::nested(std::move(nested));
  EXPECT_EQ(encode(nested).substr(0, 2), "c8");
  EXPECT_EQ(encode(Value::nested(std::move(nested))), depth_error);
  // A caller's starting depth counts too.
  ByteBuffer out;
  // A scalar is accepted even at starting depth 4000, so only containers and nested values check
  // the depth.
  EXPECT_EQ(encode_value(Value::array({}), out, 512).error(), MsgpackError::RecursionLimit);
  EXPECT_TRUE(encode_value(Value::integer(1), out, 4000).has_value());
  std::size_t total = 0;
  EXPECT_EQ(encoded_len(Value::map({}), 512, total).error(), MsgpackError::RecursionLimit);
}

// At the 32-bit maximum each writer picks its 32-bit form. The ext header puts the type byte after
// the length.
TEST(MsgpackWrite, HeaderWritersAtThe32BitLimits) {
  ByteBuffer out;
  msgpack::write_str_header(out, 0xffffffff);
  msgpack::write_bin_header(out, 0xffffffff);
  msgpack::write_array_header(out, 0xffffffff);
  msgpack::write_map_header(out, 0xffffffff);
  msgpack::write_ext_header(out, 0xffffffff, 7);
  EXPECT_EQ(to_hex(out.view()), "dbffffffff" "c6ffffffff" "ddffffffff" "dfffffffff" "c9ffffffff07");
  // The sizes go on past 2^32 (encoded_len applies no length limit).
  EXPECT_EQ(msgpack::str_header_len(std::uint64_t{1} << 32), 5u);
  EXPECT_EQ(msgpack::ext_header_len(std::uint64_t{1} << 32), 6u);
  EXPECT_EQ(msgpack::container_header_len(std::uint64_t{1} << 32), 5u);
}

// encode_value appends after existing bytes and does not roll back on error. The array header 92
// and the first item 07 stay when the second item fails.
TEST(MsgpackWrite, AppendsAndKeepsBytesBeforeAnError) {
  ByteBuffer out;
  out.append(std::string_view("\x01\x02"));
  ASSERT_TRUE(encode_value(Value::str("a"), out, 0).has_value());
  EXPECT_EQ(to_hex(out.view()), "0102a161");

  Value::Array items;
  items.push_back(Value::integer(7));
  items.push_back(Value::ext(200, {}));
  out.clear();
  EXPECT_EQ(encode_value(Value::array(std::move(items)), out, 0).error(), MsgpackError::InvalidValue);
  EXPECT_EQ(to_hex(out.view()), "9207");

  // A failing nested value leaves nothing of itself behind.
  Value::Array wrapped;
  wrapped.push_back(Value::integer(7));
  wrapped.push_back(Value::nested(Value::array({})));
  // The nested value sits at depth 511 and its empty array at 512, so the failure comes from
  // inside the nested value. No ext header is left in the output.
  Value failing = nest_arrays(510, Value::array(std::move(wrapped)));
  out.clear();
  EXPECT_EQ(encode_value(failing, out, 0).error(), MsgpackError::RecursionLimit);
  EXPECT_EQ(to_hex(out.view()), repeat("91", 510) + "9207");

  // encoded_len accumulates: 10 already in total plus 2 for a161 gives 12.
  std::size_t total = 10;
  ASSERT_TRUE(encoded_len(Value::str("a"), 0, total).has_value());
  EXPECT_EQ(total, 12u);
}

// A 100000-byte binary encodes as c6, a 4-byte length and the data, 100005 bytes in all. The later
// calls check that failures and a large earlier result do not change what encode_to_vec returns
// next.
TEST(MsgpackWrite, ScratchBufferSurvivesFailures) {
  Value big = Value::bin(filled(100000, 7));
  auto first = encode_to_vec(big);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 100005u);
  EXPECT_EQ(encode_to_vec(Value::timestamp(0, 2000000000)).error(), MsgpackError::InvalidValue);
  EXPECT_EQ(encode_to_vec(nest_arrays(600, Value::nil())).error(), MsgpackError::RecursionLimit);
  auto small = encode_to_vec(Value::integer(1));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(to_hex(*small), "01");
  auto again = encode_to_vec(big);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
}

// Bytes that the reference MessagePack implementations write for the types
// the format shares (msgpack.org's own example first).
TEST(MsgpackWrite, GoldenVectors) {
  // Pairs keep insertion order, so "compact" is written before "schema".
  Value::Map example;
  example.emplace_back(Value::str("compact"), Value::boolean(true));
  example.emplace_back(Value::str("schema"), Value::integer(0));
  Value::Array list;
  for (int i = 1; i <= 3; ++i) list.push_back(Value::integer(i));
  Value::Map one;
  one.emplace_back(Value::str("a"), Value::integer(1));
  run({
      {Value::map(std::move(example)), "82a7636f6d70616374c3a6736368656d6100"},
      {Value::array(std::move(list)), "93010203"},
      {Value::map(std::move(one)), "81a16101"},
      {Value::str("\xc3\xa9t\xc3\xa9"), "a5c3a974c3a9"},
      {Value::float64(0.1), "cb3fb999999999999a"},
      {Value::float64(-1e300), "cbfe37e43c8800759c"},
      {Value::integer(-2147483648), "d280000000"},
      {Value::timestamp(1, 0), "d6ff00000001"},
      {Value::timestamp(1600000000, 123456789), "d7ff1d6f34545f5e1000"},
      {Value::timestamp(-1, 999999999), "c70cff3b9ac9ffffffffffffffffff"},
  });
}

// ---- round trips -----------------------------------------------------------

// Random values in the form the reader gives back: Int for every signed
// value, UInt only above, valid UTF-8, extension types the reader keeps as
// Ext, nanoseconds below 1e9, finite floats (NaN never compares equal).
class ValueGen {
 public:
  // A fixed seed makes every run produce the same sequence of values.
  explicit ValueGen(std::uint32_t seed) : rng_(seed) {}

  Value make(int depth) {
    // Beyond depth 4 only choices 0 to 10 remain, so trees stop growing there. Choice 13 falls to
    // the default case and makes a nested value.
    switch (pick(depth > 4 ? 11 : 14)) {
      case 0: return Value::nil();
      case 1: return Value::boolean(pick(2) == 1);
      case 2: return Value::integer(integer());
      // The top bit is always set, so the value exceeds the int64 range, as the reader requires
      // for UInt. rng_ yields 32 bits, so only the low half varies.
      case 3: return Value::uinteger((std::uint64_t{1} << 63) | rng_());
      // An integer scaled by 2^-100 to 2^99 always stays finite.
      case 4: return Value::float64(std::ldexp(static_cast<double>(integer()), pick(200) - 100));
      case 5: return Value::str(text());
      case 6: return Value::bin(bytes());
      // Nanoseconds come from [0, 1e9), so the encoder never rejects them.
      case 7: return Value::timestamp(integer(), static_cast<std::uint32_t>(pick(1000000000)));
      case 8: {
        // The class comment says the reader keeps these types as Ext.
        static constexpr std::uint8_t kTypes[] = {0, 5, 16, 28, 30, 31, 34, 38, 127};
        return Value::ext(kTypes[pick(9)], bytes());
      }
      case 9: return Value::bigint(bytes());
      case 10: {
        std::array<std::uint8_t, 32> word;
        for (auto& b : word) b = static_cast<std::uint8_t>(rng_());
        return Value::u256(word);
      }
      case 11: {
        Value::Array items;
        for (int i = pick(20); i > 0; --i) items.push_back(make(depth + 1));
        return Value::array(std::move(items));
      }
      case 12: {
        Value::Map pairs;
        for (int i = pick(12); i > 0; --i) pairs.emplace_back(make(depth + 1), make(depth + 1));
        return Value::map(std::move(pairs));
      }
      default: return Value::nested(make(depth + 1));
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
  std::int64_t integer() {
    // bits runs from 1 to 63, giving v in [0, 2^bits). Mapping the negative side to -v-1 covers
    // down to -2^63 without overflow; for example, bits 1 yields 0, 1, -1 or -2.
    const int bits = pick(63) + 1;
    auto v = static_cast<std::int64_t>((std::uint64_t{rng_()} << 32 | rng_()) >> (64 - bits));
    return pick(2) == 1 ? v : -v - 1;
  }
  Bytes bytes() {
    static constexpr std::size_t kLengths[] = {0, 1, 2, 3, 4, 8, 15, 16, 17, 31, 32, 33, 255, 256, 70000};
    // One time in eight all 15 lengths are possible, including 255, 256 and 70000. Otherwise only
    // the first 12 are possible, up to 33 bytes.
    Bytes out(kLengths[pick(pick(8) == 0 ? 15 : 12)]);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    return out;
  }
  std::string text() {
    static constexpr std::string_view kPieces[] = {"a", "key", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                                   "0123456789abcdef", "\x00"};
    std::string out;
    // One time in eight the text has up to 199 pieces, enough to cross string header boundaries.
    for (int i = pick(pick(8) == 0 ? 200 : 12); i > 0; --i) out += kPieces[pick(7)];
    return out;
  }

  std::mt19937 rng_;
};

// Each of 400 values must encode, have a matching measured length, and decode back equal while
// consuming every byte. The borrowing reader must dump identically, and skip_values must step over
// exactly one value.
TEST(MsgpackRoundTrip, DecodeOfEncodeIsIdentity) {
  ValueGen gen(12345);
  for (int i = 0; i < 400; ++i) {
    const Value value = gen.make(0);
    SCOPED_TRACE(dump(value).substr(0, 200));
    auto bytes = encode_to_vec(value);
    ASSERT_TRUE(bytes.has_value());
    std::size_t total = 0;
    ASSERT_TRUE(encoded_len(value, 0, total).has_value());
    EXPECT_EQ(total, bytes->size());

    std::size_t cursor = 0;
    auto owned = decode_value(*bytes, cursor, false, true);
    ASSERT_TRUE(owned.has_value());
    EXPECT_EQ(cursor, bytes->size());
    EXPECT_TRUE(*owned == value);

    cursor = 0;
    auto borrowed = decode_value_ref(*bytes, cursor, false);
    ASSERT_TRUE(borrowed.has_value());
    EXPECT_EQ(dump(*borrowed), dump(value));

    cursor = 0;
    ASSERT_TRUE(skip_values(*bytes, cursor, 1).has_value());
    EXPECT_EQ(cursor, bytes->size());
  }
}

// ---- threads ---------------------------------------------------------------

TEST(MsgpackThreads, EncodeToVecOnManyThreadsAtOnce) {
  // The expected bytes are computed on the main thread before any worker starts, so the workers
  // only read shared data.
  ValueGen gen(777);
  std::vector<Value> values;
  std::vector<Bytes> expected;
  for (int i = 0; i < 16; ++i) {
    values.push_back(gen.make(0));
    expected.push_back(*encode_to_vec(values.back()));
  }
  // Type 255 is above 127, so every call fails. This mixes error paths with successful encodes on
  // each thread.
  const Value failing = Value::ext(255, {});
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counters need no locking.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Offsetting by t makes threads encode different values in the same round.
        const std::size_t i = static_cast<std::size_t>(round + t) % values.size();
        auto bytes = encode_to_vec(values[i]);
        if (!bytes || *bytes != expected[i]) ++mismatches[static_cast<std::size_t>(t)];
        if (encode_to_vec(failing).has_value()) ++mismatches[static_cast<std::size_t>(t)];
        std::size_t cursor = 0;
        auto back = decode_value(expected[i], cursor, false, true);
        if (!back || !(*back == values[i])) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace qx
