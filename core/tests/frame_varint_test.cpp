/*
 * Checks the frame varint codec and the payload slicer. write_frame_varint picks the smallest of
 * four widths: 2, 3, 5 or 8 bytes, chosen by the top two bits of the first byte.
 * write_frame_varint_as forces a wider width, and read_frame_varint must give back the value and
 * the number of bytes it used. Short input reports truncated, and values above kFrameVarintMax
 * report too_large. take_frame_payload is checked for each PayloadMode against a 4-byte frame.
 */
#include "qx/frames/frame_varint.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "qx/frames/frame_payload.hpp"

namespace qx {
namespace {

TEST(FrameVarint, SmallestFormsAndRoundTrip) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  };
  // The widths hold 14, 22, 38 and 62 value bits. For example, 16384 is 0x4000, one more than 3fff
  // fits in 2 bytes, so it takes the 3-byte form: prefix bits 01 give 40 40 00.
  const Case cases[] = {
      {0, "0000"},
      {5, "0005"},
      {16383, "3fff"},
      {16384, "404000"},
      {4194303, "7fffff"},
      {4194304, "8000400000"},
      {(std::uint64_t{1} << 38) - 1, "bfffffffff"},
      {std::uint64_t{1} << 38, "c000004000000000"},
      {kFrameVarintMax, "ffffffffffffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    ByteBuffer out;
    ASSERT_TRUE(write_frame_varint(c.value, out).has_value());
    EXPECT_EQ(to_hex(out.view()), c.hex);
    // The predicted length must equal the bytes actually written, so callers can size a frame
    // before writing it.
    EXPECT_EQ(frame_varint_length(c.value), out.size());
    auto read = read_frame_varint(out.view());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->value, c.value);
    EXPECT_EQ(read->length, out.size());
  }
}

TEST(FrameVarint, WiderFormsReadBackAsTheSameValue) {
  struct Case {
    std::uint64_t value;
    std::size_t length;
    const char* hex;
  };
  // A non-minimal width is still valid input: 0 written as 3 bytes reads back as 0 with length 3.
  const Case cases[] = {
      {0, 3, "400000"},
      {5, 5, "8000000005"},
      {5, 8, "c000000000000005"},
      {16384, 5, "8000004000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    ByteBuffer out;
    ASSERT_TRUE(write_frame_varint_as(c.value, c.length, out).has_value());
    EXPECT_EQ(to_hex(out.view()), c.hex);
    auto read = read_frame_varint(out.view());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->value, c.value);
    EXPECT_EQ(read->length, c.length);
  }
  ByteBuffer out;
  // A forced width too narrow for the value throws InternalError instead of returning a WireError;
  // 16384 needs more than 14 bits.
  EXPECT_THROW((void)write_frame_varint_as(16384, 2, out), InternalError);
}

TEST(FrameVarint, TruncatedAndTooLarge) {
  // Each input is shorter than its first byte announces: 3f wants 2 bytes, 40ff wants 3, 80000000
  // wants 5 and c0000000000000 wants 8. Empty input has no prefix at all.
  for (const char* hex : {"", "00", "3f", "40ff", "80000000", "c0000000000000"}) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(read_frame_varint(from_hex(hex)).error(), WireError::truncated());
  }
  ByteBuffer out;
  EXPECT_EQ(write_frame_varint(kFrameVarintMax + 1, out).error(), WireError::too_large());
  EXPECT_EQ(write_frame_varint_as(kFrameVarintMax + 1, 8, out).error(), WireError::too_large());
  // Neither failing write appended anything to the buffer.
  EXPECT_TRUE(out.empty());
}

TEST(FramePayload, ModesAgainstTheFrameLength) {
  const Bytes frame = from_hex("aa bb cc dd");  // a header of 2 bytes, then 2 more
  struct Case {
    PayloadMode mode;
    std::uint64_t declared;
    std::uint64_t header;
    const char* expect;  // hex of the payload, "-" for none, or the error
  };
  // None needs the header to end exactly at the frame end, Unknown takes whatever follows the
  // header, and Declared must match the remaining bytes exactly. Even the largest 64-bit declared
  // length must report truncated, so adding it to the header must not wrap around.
  const Case cases[] = {
      {PayloadMode::None, 0, 4, "-"},
      {PayloadMode::None, 0, 3, "Trailing bytes"},
      {PayloadMode::Unknown, 0, 2, "ccdd"},
      {PayloadMode::Unknown, 0, 4, ""},
      {PayloadMode::Declared, 2, 2, "ccdd"},
      {PayloadMode::Declared, 0, 4, ""},
      {PayloadMode::Declared, 3, 2, "truncated wire buffer"},
      {PayloadMode::Declared, ~std::uint64_t{0}, 2, "truncated wire buffer"},
      {PayloadMode::Declared, 1, 2, "Trailing bytes"},
      {PayloadMode::None, 0, 5, "truncated wire buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    auto payload = take_frame_payload(frame, c.header, c.mode, c.declared);
    // There are three outcomes: an error gives its display text, success without a payload gives
    // "-", and a payload gives its hex, so an empty payload shows as "".
    const std::string got = !payload ? payload.error().display() : !*payload ? "-" : to_hex(**payload);
    EXPECT_EQ(got, c.expect);
  }
}

}  // namespace
}  // namespace qx
