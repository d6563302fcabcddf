/*
 * Checks the user_friendly codec. encode_full reads bytes as one big-endian integer and writes it
 * in base 62 with the FULL alphabet. decode reverses that, or returns an error whose message
 * quotes the first character it refuses. Golden pairs pin both directions. Further cases cover
 * zero, dropped leading zero bytes, the dash-separated decimal input that decode also accepts, and
 * how refused characters are quoted. A seeded random round trip checks sizes up to 600 bytes.
 */
#include "qx/user_friendly/user_friendly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "hex.hpp"

namespace qx::user_friendly {
namespace {

// Folds success and failure into one string: the hex of the decoded bytes, or "error: " plus the
// message. One EXPECT_EQ then compares either outcome against a single expected text.
std::string decoded_hex(std::string_view text) {
  auto bytes = decode(text);
  if (!bytes) return "error: " + bytes.error().message();
  return to_hex(bytes->view());
}

// Golden texts from Python's own integers.
TEST(UserFriendly, EncodesAsBase62AndBack) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // Digits A-Z, a-z and 0-9 stand for 0 to 61, most significant first. For example 0x0100 is 256 =
  // 4*62 + 8, which gives E then I, and 0x3e is 62, which gives BA.
  const Case cases[] = {
      {"01", "B"},
      {"3d", "9"},
      {"3e", "BA"},
      {"ff", "EH"},
      {"0100", "EI"},
      {"ffff", "RDB"},
      {"ffffffffffffffff", "V8qRkBGKRiP"},
      {"010000000000000000", "V8qRkBGKRiQ"},
      {"deadbeefcafebabe0011223344556677", "GwLrTpXtDgh3QZKvjvvhVF"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "8rt2u6nKGYjBKVBiwRgjgwIVVQHRtx4MKCtF1Y6IhzB"},
      {"8000000000000000000000000000000000000000000000000000000000000000",
       "eV16XdTkDMRfkKfwYIvRvYEKpnDn137GFBWh5rdEQ4g"},
      {"0726456483a2c1e0ff1e3d5c7b9ab9d8f71635547392b1d0ef0e2d4c6b8aa9c8e70625446382a1c0dffe1d3c5b7a99b8d7f6153453"
       "7291b0cfee0d2c4b6a89a8c7e60524436281a0bfdefd1c3b5a7998b7d6f51433527190afceed0c2b4a6988a7c6e504234261809fbedd"
       "fc1b3a597897b6d5f4133251708faecdec0b2a496887a6c5e4032241607f9ebddcfb1a39587796b5d4f31231506f8eadcceb0a294867"
       "86a5c4e30221405f7e9dbcdbfa1938577695b4d3f211304f6e8daccbea0928476685a4c3e201203f5e7d9cbbdaf91837567594b3d2f1"
       "102f4e6d8cabcae90827466584a3c2e1001f3e5d7c9bbad9f81736557493b2d1f00f2e4d6c8baac9e8",
       "BcqHt0seT2Mk0dcazkhbeSLeE9HscDGgpsUmU5JwkvXR8WgaoFrNy5uMMEJ8YiCaFxTuT8H4bkahIWjwJmG9AEZnWnJ0fFxZkFw9xKXFvkHbD8"
       "DDmaVYb9gfPR4UwYNtCfYMXOpjfC6jHscuiunTF8EcAjLVJGOSphkGwcJOzstrOqBsHGjslfLXWXDZG9suujtKU0Pcxwfz74FSQoifLfVeIo4"
       "d2s3dgWsGchDCUKonw9Zlkd2AoipENNBAnn1gcAyblcpio1PjyxpMgHEVioMB3dFRLLUXRgGhaK77sy0SHfeAjR3UmT2rjLKAgjzo1J0ckeeN"
       "1gqaStHjntRUVm2E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each pair is checked both ways, so the encoder and the decoder must agree on the same text.
    EXPECT_EQ(encode_full(from_hex(c.hex)), c.text);
    EXPECT_EQ(decoded_hex(c.text), c.hex);
  }
}

TEST(UserFriendly, ZeroAndLeadingZeros) {
  // Zero of any byte length, including no bytes at all, encodes as the single digit A. Leading
  // zero bytes add nothing: 000102 is 258 = 4*62 + 10, which gives EK.
  EXPECT_EQ(encode_full({}), "A");
  EXPECT_EQ(encode_full(from_hex("00")), "A");
  EXPECT_EQ(encode_full(Bytes(100, 0)), "A");
  EXPECT_EQ(encode_full(from_hex("0001")), "B");
  EXPECT_EQ(encode_full(from_hex("000102")), "EK");

  struct Case {
    const char* text;
    const char* hex;
  };
  // Text holding a dash is read as a decimal number with its dashes skipped, so 12-34 is 1234 =
  // 0x04d2. Text without a dash is base 62, which is why 0 alone gives 0x34. Any text whose value
  // is zero decodes to no bytes.
  const Case cases[] = {
      {"", ""},          {"A", ""},    {"AAAA", ""},  {"-", ""},   {"---", ""},  {"0-0", ""},
      {"AAB", "01"},     {"BA", "3e"}, {"9", "3d"},   {"0", "34"},  // '0' is digit 52 in base 62
      {"1-0", "0a"},     {"12-34", "04d2"},             {"-255", "ff"},
      {"1234-5678-9012-3456-7890", "ab54a98ceb1f0ad2"}, {"18446744073709551616-", "010000000000000000"},
      {"000-000-001", "01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decoded_hex(c.text), c.hex);
  }
}

TEST(UserFriendly, InvalidCharactersAreQuoted) {
  struct Case {
    // A string_view keeps the embedded NUL of the "a\0b"sv case. Built from a plain literal it
    // would stop at the NUL, and "a" would decode without error.
    std::string_view text;
    const char* message;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"B-A", "invalid userFriendly char 'B'"},
      {"B!", "invalid userFriendly char '!'"},
      {"1-2-x", "invalid userFriendly char 'x'"},
      {"AB CD", "invalid userFriendly char ' '"},
      {"\"", "invalid userFriendly char '\"'"},
      {"+/=", "invalid userFriendly char '+'"},
      {"a\0b"sv, "invalid userFriendly char '\\0'"},
      {"\t", "invalid userFriendly char '\\t'"},
      {"\n", "invalid userFriendly char '\\n'"},
      {"\r", "invalid userFriendly char '\\r'"},
      {"'", "invalid userFriendly char '\\''"},
      {"\\", "invalid userFriendly char '\\\\'"},
      {"\x1b", "invalid userFriendly char '\\u{1b}'"},
      {"\x7f", "invalid userFriendly char '\\u{7f}'"},
      {"\x80", "invalid userFriendly char '\\u{80}'"},
      {"\xa0", "invalid userFriendly char '\\u{a0}'"},
      {"\xad", "invalid userFriendly char '\\u{ad}'"},
      {"\xa1", "invalid userFriendly char '\xc2\xa1'"},
      {"caf\xc3\xa9", "invalid userFriendly char '\xc3\x83'"},  // é reported by its first byte, U+00C3
      {"\xff", "invalid userFriendly char '\xc3\xbf'"},
      {"12-\xe2\x82\xac", "invalid userFriendly char '\xc3\xa2'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto bytes = decode(c.text);
    // ASSERT stops this iteration before error() is read from a result that holds a value.
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().message(), c.message);
  }
}

TEST(UserFriendly, RandomBytesWithoutLeadingZeroRoundTrip) {
  std::mt19937_64 rng(62);
  // Sizes run one by one from 1 to 80, then in steps of 37 up to 598.
  for (std::size_t size = 1; size <= 600; size += (size < 80 ? 1 : 37)) {
    Bytes data(size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // A nonzero first byte leaves no leading zeros to drop. The decoded bytes must then match in
    // length, and the text can never begin with the zero digit A.
    data[0] |= 1;
    SCOPED_TRACE(size);
    const std::string text = encode_full(data);
    ASSERT_NE(text.front(), 'A');
    ASSERT_TRUE(std::ranges::all_of(text, [](char c) { return FULL.find(c) != std::string_view::npos; }));
    auto back = decode(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(std::ranges::equal(back->view(), data));
  }
}

}  // namespace
}  // namespace qx::user_friendly
