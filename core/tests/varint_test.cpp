/*
 * Checks write_varint and read_varint. The top two bits of the first byte select 1, 2, 4 or 8
 * bytes, and the rest hold the value big-endian. For example 64 takes two bytes, 4040, and
 * kVarintMax fills eight bytes with ff. Reading also accepts longer forms, and errors leave the
 * output untouched.
 */
#include "qx/typed/varint.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

namespace qx {
namespace {

TEST(Varint, ShortestFormsAndRoundTrip) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},
      {37, "25"},
      {63, "3f"},
      {64, "4040"},
      {16383, "7fff"},
      {16384, "80004000"},
      {1073741823, "bfffffff"},
      {1073741824, "c000000040000000"},
      {kVarintMax, "ffffffffffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    ByteBuffer out;
    ASSERT_TRUE(write_varint(c.value, out).has_value());
    EXPECT_EQ(to_hex(out.view()), c.hex);
    auto read = read_varint(out.view());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->value, c.value);
    EXPECT_EQ(read->length, out.size());
  }
}

TEST(Varint, LongerFormsReadAndErrors) {
  Bytes two = from_hex("4025");
  auto read = read_varint(two);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value, 37u);
  EXPECT_EQ(read->length, 2u);

  EXPECT_EQ(read_varint(from_hex("")).error(), WireError::truncated());
  // The 10 prefix asks for four bytes, but only three are present.
  EXPECT_EQ(read_varint(from_hex("800000")).error(), WireError::truncated());

  ByteBuffer out;
  EXPECT_EQ(write_varint(kVarintMax + 1, out).error(), WireError::too_large());
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace qx
