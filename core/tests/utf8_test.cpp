/*
 * Checks utf8_scan and utf8_kind against reference_scan, a plain decoder that works one sequence
 * at a time. expect_same requires agreement on validity. For valid text it also requires agreement
 * on the Ascii kind, the code point count and the width: the smallest of 1, 2 or 4 that holds the
 * largest code point. The exhaustive test feeds every two-byte tail after several pads. It also
 * feeds three- and four-byte sequences with continuation bytes at their boundary values. A table
 * of cases and a kinds test pin specific answers.
 */
#include "qx/serialization/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qx {
namespace {

// Straightforward reference: decode each sequence, then check the range.
// Valid text also gives its code point count and the largest code point.
struct Reference {
  bool valid = true;
  std::size_t code_points = 0;
  // This stays 0 for empty input, which expect_same then expects to be Ascii with width 1.
  std::uint32_t max = 0;
};

Reference reference_scan(const std::string& s) {
  Reference out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length. Below 0x80 is one byte, 110xxxxx is two, 1110xxxx is three
    // and 11110xxx is four. Continuation bytes and 0xf8-0xff give 0, which is invalid: 0xe4 >> 4
    // is 14, so 3 bytes.
    std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
    // This also refuses a sequence cut off by the end of the input.
    if (n == 0 || i + n > s.size()) return {false};
    // 0x7f >> n keeps the lead's payload bits. That is 0x1f for two bytes, 0x0f for three and 0x07
    // for four.
    std::uint32_t cp = n == 1 ? lead : lead & (0x7fu >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return {false};
      cp = cp << 6 | (c & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin refuses overlong forms: c0 80 decodes to 0, which is below 0x80. The other tests refuse
    // surrogates and values past U+10FFFF, such as f4 90 80 80 = 0x110000.
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {false};
    ++out.code_points;
    out.max = cp > out.max ? cp : out.max;
    i += n;
  }
  return out;
}

// An ASSERT here returns only from this helper, so the calling loops go on while gtest records the
// failure.
void expect_same(const std::string& s) {
  const Utf8Scan scan = utf8_scan(as_bytes(s));
  const Reference ref = reference_scan(s);
  ASSERT_EQ(scan.kind != Utf8Kind::Invalid, ref.valid) << "input of " << s.size() << " bytes";
  ASSERT_EQ(utf8_kind(as_bytes(s)), scan.kind);
  // The count and width are compared only for valid input.
  if (!ref.valid) return;
  ASSERT_EQ(scan.kind == Utf8Kind::Ascii, ref.max < 0x80);
  ASSERT_EQ(scan.code_points, ref.code_points);
  // For example U+00E9 gives 1, U+0100 gives 2 and U+1F600 gives 4.
  ASSERT_EQ(scan.width, ref.max < 0x100 ? 1 : ref.max < 0x10000 ? 2 : 4) << "largest code point " << ref.max;
}

TEST(Utf8, MatchesReferenceOnEveryShortSequence) {
  // Every 1- and 2-byte string, alone, behind ASCII runs that put it at
  // each offset of the 8- and 16-byte blocks, and right after multi-byte
  // sequences (inside a run of them).
  const std::string pads[] = {"", "abc", std::string(7, 'a'), std::string(15, 'a'), std::string(21, 'a'),
                              "\xd0\x9c", "x\xe4\xb8\xad", "\xf0\x9f\x98\x80"};
  for (const std::string& pad : pads) {
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        const std::string s = pad + static_cast<char>(a) + static_cast<char>(b);
        expect_same(s);
        // The ASCII tail makes the scan go on past the pair, whether the pair ended a sequence or
        // cut one short.
        expect_same(s + "tail of ascii text");
      }
    }
  }
  // 3- and 4-byte sequences: every lead byte from 0xe0 with continuation
  // bytes near each boundary.
  const int seconds[] = {0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
  for (int lead = 0xe0; lead < 256; ++lead) {
    for (int second : seconds) {
      // 0x41 and 0xc0 are not continuation bytes, so they end a sequence early. 0x80 and 0xbf are
      // the lowest and highest continuation bytes.
      for (int third : {0x41, 0x80, 0xbf, 0xc0}) {
        const std::string three{static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third)};
        expect_same(three);
        expect_same(std::string(16, 'x') + three);
        // A fourth byte completes four-byte leads and trails three-byte ones.
        for (int fourth : {0x41, 0x80, 0xbf}) expect_same(three + static_cast<char>(fourth));
      }
    }
  }
}

TEST(Utf8, ScansTextOfEveryWidth) {
  struct Case {
    std::string text;
    Utf8Kind kind;
    std::uint8_t width;
    std::size_t code_points;
  };
  // Ascii means every code point is below 0x80. Width goes by the largest code point, so Unicode
  // text can still have width 1.
  const Case cases[] = {
      {"", Utf8Kind::Ascii, 1, 0},
      {std::string(40, 'a'), Utf8Kind::Ascii, 1, 40},
      {"caf\xc3\xa9", Utf8Kind::Unicode, 1, 4},                                         // U+00E9
      {"\xc3\xbf\xc4\x80", Utf8Kind::Unicode, 2, 2},                                   // U+00FF U+0100
      {"\xd0\x9c\xd0\xb8\xd1\x80 " + std::string(20, 'x'), Utf8Kind::Unicode, 2, 24},  // Cyrillic
      {"\xe4\xb8\xad\xe6\x96\x87", Utf8Kind::Unicode, 2, 2},                         // CJK
      {"\xef\xbf\xbf", Utf8Kind::Unicode, 2, 1},                                       // U+FFFF
      {"a\xf0\x9f\x98\x80" "b", Utf8Kind::Unicode, 4, 3},                             // U+1F600
      {"\xf4\x8f\xbf\xbf", Utf8Kind::Unicode, 4, 1},                                   // U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Utf8Scan scan = utf8_scan(as_bytes(c.text));
    EXPECT_EQ(scan.kind, c.kind);
    EXPECT_EQ(scan.width, c.width);
    EXPECT_EQ(scan.code_points, c.code_points);
  }
}

TEST(Utf8, Kinds) {
  EXPECT_EQ(utf8_kind(as_bytes("")), Utf8Kind::Ascii);
  EXPECT_EQ(utf8_kind(as_bytes(std::string(100, 'a'))), Utf8Kind::Ascii);
  EXPECT_EQ(utf8_kind(as_bytes(std::string(100, 'a') + "\xc3\xa9")), Utf8Kind::Unicode);
  EXPECT_EQ(utf8_kind(as_bytes(std::string(100, 'a') + "\xc3")), Utf8Kind::Invalid);
  // A NUL byte is valid UTF-8. The explicit length of 1 keeps it in the view.
  EXPECT_TRUE(is_valid_utf8(as_bytes(std::string_view("\0", 1))));
}

}  // namespace
}  // namespace qx
