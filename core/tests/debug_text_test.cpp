#include "qx/base/debug_text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace qx {
namespace {

using namespace std::string_view_literals;

TEST(DebugText, QuotesAndEscapes) {
  struct Case {
    std::string_view text;
    char quote;
    const char* expect;
  };
  const Case cases[] = {
      {"", '"', "\"\""},
      {"plain text", '"', "\"plain text\""},
      {"a\"b'c", '"', "\"a\\\"b'c\""},  // only the quote in use is escaped
      {"a\"b'c", '\'', "'a\"b\\'c'"},
      {"\\", '"', "\"\\\\\""},
      {"\0\t\n\r"sv, '"', "\"\\0\\t\\n\\r\""},
      {"\x01\x1b\x1f\x7f", '"', "\"\\u{1}\\u{1b}\\u{1f}\\u{7f}\""},
      {"\xc2\x80\xc2\x9f\xc2\xa0\xc2\xad", '"', "\"\\u{80}\\u{9f}\\u{a0}\\u{ad}\""},  // C1, NBSP, soft hyphen
      {"\xe2\x80\xa8\xe2\x80\xa9", '"', "\"\\u{2028}\\u{2029}\""},                  // line and paragraph separators
      {"\xe2\x80\xa7\xe2\x80\xaa\xe2\x80", '"', "\"\xe2\x80\xa7\xe2\x80\xaa\xe2\x80\""},  // their neighbours; cut short
      {"\xc2\xa1\xc3\xa9\xe2\x82\xac", '"', "\"\xc2\xa1\xc3\xa9\xe2\x82\xac\""},     // printable: as they are
      {"\xff\xc2", '"', "\"\xff\xc2\""},                                             // not UTF-8: as it is
      {" ", '\'', "' '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    EXPECT_EQ(debug_quoted(c.text, c.quote), c.expect);
  }
  std::string out = "Invalid(";
  append_debug_quoted(out, "x", '"');
  EXPECT_EQ(out, "Invalid(\"x\"");
}

}  // namespace
}  // namespace qx
