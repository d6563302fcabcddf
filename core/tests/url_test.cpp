/*
 * Checks the URL reader, writer and parameter list against fixed tables and random input:
 * Url::parse, ParamValue::parse, format_float_repr, build and write_parts, the checked setters,
 * the address helpers and UrlParams. The dump helpers turn a Url or ParamValue into one line of
 * text, so each case compares a single string. That string covers either the parsed fields or the
 * error text. The random tests use fixed seeds, so a failing input comes back on every run and is
 * shown through SCOPED_TRACE. They check the parser against the byte-by-byte splitter from
 * url_split.hpp and the round trip against qx_fuzz::url_folded and
 * qx_fuzz::rewrites_change_nothing from url_fold.hpp. The UrlParams tests compare the indexed list
 * with a plain vector kept in insertion order, through removals, holes, compaction and copies.
 */
#include "qx/url/url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qx/base/keyed_hash.hpp"
#include "url_fold.hpp"
#include "url_split.hpp"

namespace qx {
namespace {

// Renders the kind and payload as Kind(payload), with no payload for None. Bool shows Python's
// True or False, and Float goes through format_float_repr, so expectations read like Python reprs.
// Str and Literal show their stored text without quotes, so Str() is an empty string and Str(x) is
// the text x after any quotes were taken off.
std::string dump(const ParamValue& v) {
  switch (v.kind()) {
    case ParamValue::Kind::None: return "None";
    case ParamValue::Kind::Bool: return v.as_bool() ? "Bool(True)" : "Bool(False)";
    case ParamValue::Kind::Int: return "Int(" + std::to_string(v.as_int()) + ")";
    case ParamValue::Kind::Float: return "Float(" + format_float_repr(v.as_float()) + ")";
    case ParamValue::Kind::Str: return "Str(" + v.text() + ")";
    case ParamValue::Kind::Literal: return "Literal(" + v.text() + ")";
  }
  // Reached only when kind() returns a value outside the six enumerators handled above; the switch
  // has no default, so the function still needs a return after it.
  return "?";
}

std::string opt(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "-"; }

// transport route scheme | host port ip | path | params | fragment
std::string dump(const Url& u) {
  std::string out = opt(u.transport) + " " + opt(u.route) + " '" + u.scheme + "' | " + opt(u.host) + " " +
                    (u.port ? std::to_string(*u.port) : "-") + (u.is_ip ? " ip" : "") + " | '" + u.path + "' |";
  // Parameters are listed in the order the list iterates, so the tables also pin that order. For
  // example, "?a=1&b=2&a=3" shows a=Int(3) before b=Int(2), because the later a replaced the value
  // in the first entry's place.
  for (const auto& [key, value] : u.params) out += " " + key + "=" + dump(value);
  return out + " | " + opt(u.fragment);
}

// Returns either the dump or the parser's error display, so a single expected string covers both
// acceptance and refusal.
std::string parsed(std::string_view text) {
  auto url = Url::parse(text);
  return url ? dump(*url) : url.error().display();
}

TEST(Url, ParsesChainHostPathQueryFragment) {
  struct Case {
    const char* text;
    const char* expect;
  };
  const Case cases[] = {
      {"qx://h", "- - 'qx' | 'h' - | '/' | | -"},
      {"://h", "- - 'qx' | 'h' - | '/' | | -"},
      {"h/p", "Invalid URL: h/p"},
      {"qx://", "Invalid URL: qx://"},
      {"", "Invalid URL: "},
      {"qx:/h", "Invalid URL: qx:/h"},
      // The protocol chain.
      {"t~r~s://h", "'t' 'r' 's' | 'h' - | '/' | | -"},
      {"r~s://h", "- 'r' 's' | 'h' - | '/' | | -"},
      {"t~~s~x://h", "'t' - 's~x' | 'h' - | '/' | | -"},
      {"a~b~~c://h", "'a~b' - 'c' | 'h' - | '/' | | -"},
      {"a~b~c~d://h", "Invalid protocol chain: a~b~c~d"},
      {"~~~://h", "'' - '~' | 'h' - | '/' | | -"},
      {"~~x://h", "'' - 'x' | 'h' - | '/' | | -"},
      {"~~://h", "'' - 'qx' | 'h' - | '/' | | -"},
      {"r~://h", "- 'r' 'qx' | 'h' - | '/' | | -"},
      {"~s://h", "- '' 's' | 'h' - | '/' | | -"},
      {"~~://", "Invalid URL: ~~://"},
      {"a~b~c~d://", "Invalid URL: a~b~c~d://"},
      {"QX://h", "- - 'QX' | 'h' - | '/' | | -"},
      {"a:b://h", "- - 'a:b' | 'h' - | '/' | | -"},
      // Hosts and ports.
      {"qx:///p", "Missing hostname in URL: qx:///p"},
      {"qx://?x=1", "Missing hostname in URL: qx://?x=1"},
      {"a~b~c~d:///p", "Invalid protocol chain: a~b~c~d"},
      {"file:///p", "- - 'file' | - - | '/p' | | -"},
      {"file://?x", "- - 'file' | - - | '/' | x=None | -"},
      {"file://h/p", "- - 'file' | 'h' - | '/p' | | -"},
      {"qx://h:80/x", "- - 'qx' | '::ffff:h' 80 | '/x' | | -"},
      {"qx://127.0.0.1:8/", "- - 'qx' | '::1' 8 | '/' | | -"},
      {"qx://127.0.0.1/", "- - 'qx' | '127.0.0.1' - | '/' | | -"},
      {"qx://[::1]:8/", "- - 'qx' | '::1' 8 ip | '/' | | -"},
      {"qx://[10.0.0.1]/", "- - 'qx' | '::ffff:10.0.0.1' - ip | '/' | | -"},
      {"qx://[127.0.0.1]", "- - 'qx' | '::1' - ip | '/' | | -"},
      {"qx://[ x ]/", "- - 'qx' | '::ffff: x ' - ip | '/' | | -"},
      {"qx://[[::1]/", "- - 'qx' | '[::1' - ip | '/' | | -"},
      {"qx://[a]]/", "Invalid hostname: [a]]"},
      {"qx://[]/", "Invalid hostname: []"},
      {"qx://[]]/", "Invalid hostname: []]"},
      {"qx://[::1/", "Invalid hostname: [::1"},
      {"qx://[::1]x/", "Invalid hostname: [::1]x"},
      {"qx://[::1]:/", "Invalid hostname: [::1]:"},
      {"qx://h:/", "Invalid hostname: h:"},
      {"qx://h:+1/", "Invalid hostname: h:+1"},
      {"qx://h:-1/", "Invalid hostname: h:-1"},
      {"qx://h:1 /", "Invalid hostname: h:1 "},
      {"qx://h:1:2/", "Invalid hostname: h:1:2"},
      {"qx://h x/", "Invalid hostname: h x"},
      {"qx://:80/", "Invalid hostname: :80"},
      {"qx://\xc3\xa9/", "Invalid hostname: \xc3\xa9"},
      {"qx://h\xc3\xa9/", "Invalid hostname: h\xc3\xa9"},
      {"qx://h:18446744073709551615/", "- - 'qx' | '::ffff:h' 18446744073709551615 | '/' | | -"},
      {"qx://h:18446744073709551616/", "Invalid hostname: h:18446744073709551616"},
      {"qx://h:99999999999999999999/", "Invalid hostname: h:99999999999999999999"},
      {"qx://h:0000000000000000000000080/", "- - 'qx' | '::ffff:h' 80 | '/' | | -"},
      {"qx://h:0", "- - 'qx' | '::ffff:h' 0 | '/' | | -"},
      {"qx://*.h/", "- - 'qx' | '*.h' - | '/' | | -"},
      {"qx://a-b.c_d~e@f<g>/", "- - 'qx' | 'a-b.c_d~e@f<g>' - | '/' | | -"},
      {"qx://h?x=1", "- - 'qx' | 'h' - | '/' | x=Int(1) | -"},
      {"qx://h#f", "- - 'qx' | 'h' - | '/' | | 'f'"},
      {"qx://h//a//", "- - 'qx' | 'h' - | '//a//' | | -"},
      // Fragment first, then query.
      {"qx://h/p#", "- - 'qx' | 'h' - | '/p' | | -"},
      {"qx://h/p#f?x=1", "- - 'qx' | 'h' - | '/p' | | 'f?x=1'"},
      {"qx://h/p?a=1#b=2#c", "- - 'qx' | 'h' - | '/p' | a=Int(1) | 'b=2#c'"},
      {"qx://h/p?", "- - 'qx' | 'h' - | '/p' | | -"},
      {"qx://h:1#x/y", "- - 'qx' | '::ffff:h' 1 | '/' | | 'x/y'"},
      // lib: the path as written, the library's host, never a port.
      {"lib://math/sqrt?x=1", "- - 'lib' | 'lib.qx' - | 'math/sqrt' | x=Int(1) | -"},
      {"lib://?x=1", "- - 'lib' | 'lib.qx' - | '' | x=Int(1) | -"},
      {"lib://h:80/p", "- - 'lib' | 'lib.qx' - | 'h:80/p' | | -"},
      {"t~~lib://[x", "'t' - 'lib' | 'lib.qx' - | '[x' | | -"},
      {"LIB://m", "- - 'LIB' | 'm' - | '/' | | -"},
      // The query: replace in place, skip empty pieces, keep later '='.
      {"qx://h/?a&a=2&&b=", "- - 'qx' | 'h' - | '/' | a=Int(2) b=Str() | -"},
      {"qx://h/?a=1&b=2&a=3", "- - 'qx' | 'h' - | '/' | a=Int(3) b=Int(2) | -"},
      {"qx://h/?=x&a=b=c& k =1", "- - 'qx' | 'h' - | '/' | =Str(x) a=Str(b=c)  k =Int(1) | -"},
      {"qx://h/?a?b=1", "- - 'qx' | 'h' - | '/' | a?b=Int(1) | -"},
  };
  // SCOPED_TRACE attaches the input text to any failure, and EXPECT_EQ rather than ASSERT_EQ lets
  // every remaining case run and report.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), c.expect);
  }
}

// Pins ParamValue::parse. Only space, tab, newline, form feed and carriage return are trimmed, and
// only when what remains is a keyword or a number, so " abc " keeps its spaces while "\v5" and a
// no-break space before 5 stay text. The keywords are case-sensitive. Integers follow Python's
// grammar: single underscores between digits, 0x/0o/0b prefixes, and leading zeros only for zero.
// Int holds values that fit in int64, Literal keeps the original text for values up to 2^127-1 in
// magnitude, and anything larger is Str.
TEST(Url, ParameterLiterals) {
  struct Case {
    const char* raw;
    const char* expect;
  };
  // More rules from the table below. A float that overflows becomes inf, one that underflows
  // becomes 0.0 with its sign kept, and other values round to the nearest double. Matching outer
  // quotes are removed only when no backslash or second copy of that quote sits inside. Balanced
  // bracket text becomes a Literal with its text as written, while unbalanced or mismatched
  // brackets stay Str.
  const Case cases[] = {
      // Trim set and keywords.
      {"", "Str()"},
      {"  ", "Str(  )"},
      {" \t\n\f\r", "Str( \t\n\f\r)"},
      {"None", "None"},
      {" True ", "Bool(True)"},
      {"False", "Bool(False)"},
      {"true", "Str(true)"},
      {"NONE", "Str(NONE)"},
      {"\t5\r\n", "Int(5)"},
      {"\v5", "Str(\v5)"},
      {"\xc2\xa0" "5", "Str(\xc2\xa0" "5)"},
      {" abc ", "Str( abc )"},
      // Integers.
      {"5", "Int(5)"},
      {"+5", "Int(5)"},
      {"-0", "Int(0)"},
      {"000", "Int(0)"},
      {"0_0", "Int(0)"},
      {"007", "Str(007)"},
      {"0_7", "Str(0_7)"},
      {"1_000", "Int(1000)"},
      {"1__0", "Str(1__0)"},
      {"_1", "Str(_1)"},
      {"1_", "Str(1_)"},
      {"-0x_1F", "Int(-31)"},
      {"0x_ff", "Int(255)"},
      {"0XfF", "Int(255)"},
      {"0x__1", "Str(0x__1)"},
      {"0x", "Str(0x)"},
      {"-0x", "Str(-0x)"},
      {"0x_", "Str(0x_)"},
      {"0x1_", "Str(0x1_)"},
      {"0o17", "Int(15)"},
      {"0O7_7", "Int(63)"},
      {"0o8", "Str(0o8)"},
      {"0b1", "Int(1)"},
      {"0B102", "Str(0B102)"},
      {"0b", "Str(0b)"},
      {"-", "Str(-)"},
      {"+", "Str(+)"},
      {"--1", "Str(--1)"},
      {"1 2", "Str(1 2)"},
      {"\xd9\xa1", "Str(\xd9\xa1)"},
      {"9223372036854775807", "Int(9223372036854775807)"},
      {"9223372036854775808", "Literal(9223372036854775808)"},
      {"-9223372036854775808", "Int(-9223372036854775808)"},
      {"-9223372036854775809", "Literal(-9223372036854775809)"},
      {" +0x_8000_0000_0000_0000 ", "Literal(+0x_8000_0000_0000_0000)"},
      {"170141183460469231731687303715884105727", "Literal(170141183460469231731687303715884105727)"},
      {"-170141183460469231731687303715884105727", "Literal(-170141183460469231731687303715884105727)"},
      {"170141183460469231731687303715884105728", "Str(170141183460469231731687303715884105728)"},
      {"-170141183460469231731687303715884105728", "Str(-170141183460469231731687303715884105728)"},
      {"0x7fffffffffffffffffffffffffffffff", "Literal(0x7fffffffffffffffffffffffffffffff)"},
      {"0x80000000000000000000000000000000", "Str(0x80000000000000000000000000000000)"},
      {" 99999999999999999999999999999999999999999 ", "Str( 99999999999999999999999999999999999999999 )"},
      // Floats.
      {"1e3", "Float(1000.0)"},
      {"1E3", "Float(1000.0)"},
      {"5.", "Float(5.0)"},
      {".5", "Float(0.5)"},
      {"-.5", "Float(-0.5)"},
      {"+.5", "Float(0.5)"},
      {"5.e3", "Float(5000.0)"},
      {"00.5", "Float(0.5)"},
      {"007.5", "Float(7.5)"},
      {"1_000.5", "Float(1000.5)"},
      {".5_5", "Float(0.55)"},
      {"1e1_0", "Float(10000000000.0)"},
      {"1e+5", "Float(100000.0)"},
      {"1E-5", "Float(1e-05)"},
      {"0.1", "Float(0.1)"},
      {"-0.0", "Float(-0.0)"},
      {"0e0", "Float(0.0)"},
      {"1e400", "Float(inf)"},
      {"-1e400", "Float(-inf)"},
      {"1e-400", "Float(0.0)"},
      {"-1e-400", "Float(-0.0)"},
      {"0.0001e400", "Float(inf)"},
      {"10000e-400", "Float(0.0)"},
      {"1e99999999999999999999999", "Float(inf)"},
      {"2e-324", "Float(0.0)"},
      {"3e-324", "Float(5e-324)"},
      {"1.7976931348623157e308", "Float(1.7976931348623157e+308)"},
      {"1.7976931348623158e308", "Float(1.7976931348623157e+308)"},
      {"1.8e308", "Float(inf)"},
      {"9007199254740993.0", "Float(9007199254740992.0)"},
      {".e3", "Str(.e3)"},
      {"e3", "Str(e3)"},
      {"1e", "Str(1e)"},
      {"1e+", "Str(1e+)"},
      {"1e+-5", "Str(1e+-5)"},
      {"1e5.", "Str(1e5.)"},
      {"1e5e5", "Str(1e5e5)"},
      {"1.2.3", "Str(1.2.3)"},
      {".", "Str(.)"},
      {"-.", "Str(-.)"},
      {"1.5_", "Str(1.5_)"},
      {"1_.5", "Str(1_.5)"},
      {"1._5", "Str(1._5)"},
      {"1_e5", "Str(1_e5)"},
      {"1e_5", "Str(1e_5)"},
      {"1e5_", "Str(1e5_)"},
      {"1+5", "Str(1+5)"},
      {"inf", "Str(inf)"},
      {"-inf", "Str(-inf)"},
      {"nan", "Str(nan)"},
      {"1.5f", "Str(1.5f)"},
      {"0x1.8p1", "Str(0x1.8p1)"},
      // Quotes and brackets.
      {"'x'", "Str(x)"},
      {"\"x\"", "Str(x)"},
      {" 'x' ", "Str(x)"},
      {"''", "Str()"},
      {"'a\"b'", "Str(a\"b)"},
      {"'a\\nb'", "Str('a\\nb')"},
      {"'a'b'", "Str('a'b')"},
      {"'x\"", "Str('x\")"},
      {"'", "Str(')"},
      {"'5'", "Str(5)"},
      {"[1, 2]", "Literal([1, 2])"},
      {" (1,) ", "Literal((1,))"},
      {"{}", "Literal({})"},
      {"{'a': [1]}", "Literal({'a': [1]})"},
      {"[", "Str([)"},
      {"{1: 2]", "Str({1: 2])"},
      {"[x", "Str([x)"},
  };
  // Each raw value is parsed on its own, outside any URL, so no query splitting is involved here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(dump(ParamValue::parse(c.raw)), c.expect);
  }
}

// Stresses the readers with megabyte-long values. The results stay exact, and nesting does not
// stop a balanced literal from being read.
TEST(Url, ParameterLiteralsOfAMegabyte) {
  const std::string digits(1 << 20, '7');
  // A million digits is far beyond 2^127, so the value falls through Int and Literal to Str. The
  // same happens with the 0x prefix.
  EXPECT_EQ(ParamValue::parse(digits).kind(), ParamValue::Kind::Str);
  EXPECT_EQ(ParamValue::parse("0x" + digits).kind(), ParamValue::Kind::Str);
  EXPECT_EQ(dump(ParamValue::parse(digits + ".5")), "Float(inf)");
  // Only as many digits as a double can hold matter here: the result is the double nearest 0.777…,
  // and its repr has sixteen sevens and a rounded last 8.
  EXPECT_EQ(dump(ParamValue::parse("0." + digits)), "Float(0.7777777777777778)");
  // The 2^20 zeros plus the final 1 put the digit at 10^-1048577, and the exponent 1048577 brings
  // it back to 1.0. The exponent must be weighed against the digit count rather than each side
  // overflowing or underflowing alone.
  EXPECT_EQ(dump(ParamValue::parse("0." + std::string(1 << 20, '0') + "1e1048577")), "Float(1.0)");
  // A 1 followed by 2^20 zeros is 10^1048576, and e-1048576 cancels it exactly to 1.0.
  EXPECT_EQ(dump(ParamValue::parse("1" + std::string(1 << 20, '0') + "e-1048576")), "Float(1.0)");
  std::string underscored;
  // 2^18 pairs of "1_" followed by "1.0" make an integer part of 262145 digits, each underscore
  // standing between two digits. The text is a valid float literal and overflows to inf.
  for (int i = 0; i < 1 << 18; ++i) underscored += "1_";
  underscored += "1.0";
  EXPECT_EQ(dump(ParamValue::parse(underscored)), "Float(inf)");
  // One hundred thousand levels of nesting still read as a single Literal that holds the whole
  // text.
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(ParamValue::parse(nested), ParamValue::literal(nested));
}

// format_float_repr gives the shortest digits that read back to the same double. It uses plain
// notation from 1e-4 up to below 1e16, and otherwise scientific notation with at least two
// exponent digits (1e-05, 1e+16). Integral results get ".0", and non-finite values print as inf,
// -inf and nan.
TEST(Url, FloatReprMatchesPython) {
  struct Case {
    double value;
    const char* repr;
  };
  // The 9007199254740993.0 literal is not exactly representable; the double nearest to it prints
  // as 9007199254740992.0, so the repr shows the stored value and not the source text.
  const Case cases[] = {
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {2.5e-5, "2.5e-05"},
      {1.5, "1.5"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {1.5e300, "1.5e+300"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repr);
    EXPECT_EQ(format_float_repr(c.value), c.repr);
  }
}

// What parses writes back as text that parses to the same fields.
TEST(Url, WritesWhatItParsed) {
  // Each case pairs a text with the output of build(UrlPart::kAll) on its parse, or with the parse
  // error.
  struct Case {
    const char* text;
    const char* written;
  };
  // The writer normalises while it writes back. A missing path becomes "/", and a name host with a
  // port is bracketed in its IPv6 form. Numbers are written in canonical form, for example 0x10 as
  // 16, 1e3 as 1000.0 and 1_0.5 as 10.5. Quotes are dropped from strings, a value-less flag is
  // written bare, and an empty query disappears. A Literal such as 0x_8000_0000_0000_0000 comes
  // back exactly as it was typed.
  const Case cases[] = {
      {"qx://h", "qx://h/"},
      {"://h", "qx://h/"},
      {"t~r~s://h:5/p?a=1#f", "t~r~s://[::ffff:h]:5/p?a=1#f"},
      {"t~~s~x://h", "t~~s~x://h/"},
      {"~~x://h", "x://h/"},
      {"~r~s://h", "r~s://h/"},
      {"qx://[::1]/", "qx://[::1]/"},
      {"qx://[::1]:8/", "qx://[::1]:8/"},
      {"qx://127.0.0.1:8/", "qx://[::1]:8/"},
      {"qx://[[::1]:8/", "qx://[[::1]:8/"},
      {"qx://h:007/", "qx://[::ffff:h]:7/"},
      {"qx://h/?a=0x10&b=1e3&c='x'&d=1_0.5&e&f= 7 ", "qx://h/?a=16&b=1000.0&c=x&d=10.5&e&f=7"},
      {"qx://h/?big=0x_8000_0000_0000_0000&l=[1, 2]", "qx://h/?big=0x_8000_0000_0000_0000&l=[1, 2]"},
      {"qx://h/p#f?x=1", "qx://h/p#f?x=1"},
      {"qx://h/p?", "qx://h/p"},
      {"lib://math/sqrt?x=1", "lib://math/sqrt?x=1"},
      {"t~r~lib://", "Invalid URL: t~r~lib://"},
      // An empty transport is written where the scheme's '~' would split.
      {"~~evil~admin~qx://h/p", "~~evil~admin~qx://h/p"},
      {"~~a~~b://h/", "~~a~~b://h/"},
      {"~~~://h", "~~~://h/"},
      {"~~x~y://h/p?q=1", "~~x~y://h/p?q=1"},
      {"~r~x://h", "r~x://h/"},
      // A host that is an address is bracketed, whatever it begins with.
      {"qx://[[::1]/p", "qx://[[::1]/p"},
      {"qx://[[a:b]/p?x=1", "qx://[[a:b]/p?x=1"},
      {"qx://[[x]/", "qx://[::ffff:[x]/"},
      // "lib" with nothing after "://" once read does not parse.
      {"lib://?", "Invalid URL: lib://?"},
      {"lib://#", "Invalid URL: lib://#"},
      {"lib://?#", "Invalid URL: lib://?#"},
      {"lib://?&&", "Invalid URL: lib://?&&"},
      {"lib://?=None", "Invalid URL: lib://?=None"},
      {"lib://?='None'", "Invalid URL: lib://?='None'"},
      {"lib://?=\"None\"", "Invalid URL: lib://?=\"None\""},
      {"lib://?=' None'", "Invalid URL: lib://?=' None'"},
      {"t~~lib://?='None'", "Invalid URL: t~~lib://?='None'"},
      {"lib://?=\"'None'\"", "Invalid URL: lib://?=\"'None'\""},
      {"lib://?=' \" None\"'", "Invalid URL: lib://?=' \" None\"'"},
      {"lib://?=\"'x'\"", "lib://?='x'"},
      {"lib://?='None'#f", "lib://?=None#f"},
      {"lib://m?='None'", "lib://m?=None"},
      {"lib://?=", "lib://?="},
      {"lib://#f", "lib://#f"},
  };
  // When the parse fails, the expected string is the error display, so the refusals in the table
  // are checked through the same comparison.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    EXPECT_EQ(url ? url->build(UrlPart::kAll) : url.error().display(), c.written);
  }
}

// Texts drawn from the URL grammar, each part made of pieces that are often
// separators: the parser refuses the text, or the text written for it
// parses to the same parts (up to the folds of url_folded).
TEST(Url, ParsedTextsReadBackTheSame) {
  // The pieces include every separator, "~~" and "[[", the scheme names lib, file and qx, a port,
  // a space, keywords, an overflowing float and a two-byte UTF-8 letter, so the generated text
  // often lands on an edge of the grammar.
  const std::string_view pieces[] = {"~", "~~", ":", "/", "?", "#", "&", "=", "[", "]", "[[", "::1", "h", "lib",
                                     "file", "qx", "80", " ", "a", "None", "'5'", "1e400", "@", "\xc3\xa9", "."};
  // A fixed seed makes the 60000 texts the same on every run, so a failure traced below can be
  // reproduced.
  std::mt19937 rng(2111);
  // Returns between 0 and `most` pieces, each drawn uniformly from the list.
  const auto piece_run = [&](std::size_t most) {
    std::string out;
    for (std::size_t n = rng() % (most + 1); n > 0; --n) out += pieces[rng() % std::size(pieces)];
    return out;
  };
  int parsed_count = 0;
  for (int i = 0; i < 60000; ++i) {
    std::string text;
    // Adds up to three chain pieces, each ended by "~" or by "~~", so transport and route splits
    // show up in every mixture.
    for (std::size_t n = rng() % 4; n > 0; --n) text += piece_run(2) + (rng() % 2 ? "~" : "~~");
    // Indexes 13 to 15 select "lib", "file" or "qx", so a third of the texts end the chain with
    // one of the known scheme names.
    if (rng() % 3 == 0) text += std::string_view(pieces[13 + rng() % 3]);
    text += piece_run(2) + "://";
    // The host is bracketed random text, unbracketed random text, the plain name "h" or nothing,
    // and each form is followed by an optional port from 0 to 99.
    switch (rng() % 4) {
      case 0: text += "[" + piece_run(3) + "]"; break;
      case 1: text += piece_run(3); break;
      case 2: text += std::string_view(pieces[12]); break;
      default: break;
    }
    if (rng() % 3 == 0) text += ":" + std::to_string(rng() % 100);
    if (rng() % 2) text += "/" + piece_run(3);
    if (rng() % 2) text += "?" + piece_run(5);
    if (rng() % 3 == 0) text += "#" + piece_run(2);
    SCOPED_TRACE(text);
    auto url = Url::parse(text);
    // A refused text only has to be refused; the round-trip rule applies to accepted texts.
    if (!url) continue;
    ++parsed_count;
    const std::string written = url->build(UrlPart::kAll);
    auto again = Url::parse(written);
    ASSERT_TRUE(again) << written << ": " << again.error().display();
    // The written text must read back as the first parse after the folds applied by url_folded,
    // and writing any part with the value it already holds must change nothing.
    EXPECT_EQ(dump(*again), dump(qx_fuzz::url_folded(*url))) << written;
    EXPECT_TRUE(qx_fuzz::rewrites_change_nothing(*url));
  }
  // At least a quarter of the texts must parse, so the generator keeps reaching the writer and
  // does not drift into texts that are always refused.
  EXPECT_GT(parsed_count, 15000);
}

// Lengths for the block scans: every one to 100 (the 16-, 32-, 64- and
// 128-byte steps and the bytes after them), and around the length from
// which a scan takes 32-byte blocks and beyond.
std::vector<std::size_t> scan_lengths() {
  // Gives 120 lengths: 0 to 100 inclusive, 250 to 262, and three each around 384 and 512.
  std::vector<std::size_t> out;
  for (std::size_t n = 0; n <= 100; ++n) out.push_back(n);
  for (std::size_t n = 250; n <= 262; ++n) out.push_back(n);
  for (std::size_t n : {383u, 384u, 385u, 511u, 512u, 513u}) out.push_back(n);
  return out;
}

// Offsets in a text of n bytes: all of them up to 100 bytes, else those near
// either end and at either side of each 16-byte edge; n itself for none.
std::vector<std::size_t> scan_offsets(std::size_t n) {
  // For n = 250 this keeps offsets 0 to 39 and 211 to 250, plus each offset whose value mod 16 is
  // 0 or 15. The offset n itself stands for a body with no stop byte.
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at <= n; ++at) {
    if (n <= 100 || at < 40 || at + 40 > n || at % 16 == 0 || at % 16 == 15) out.push_back(at);
  }
  return out;
}

// The parser's block scans against single-byte searches: a stop byte of
// each part at every offset of a path, key or value, in ASCII, non-ASCII
// and digit filling, with more pieces and a fragment after it or not.
TEST(Url, ScansFindTheFirstStopAtEveryOffset) {
  // The heads place the body as a path, a bare query key, a value, a later key after an existing
  // pair, and a lib path. The tails end it at once or add another parameter and a fragment.
  const std::string_view heads[] = {"qx://h/", "qx://h/?", "qx://h/?k=", "qx://h/p?a=1&", "lib://m"};
  const std::string_view tails[] = {"", "&z=#f"};
  const char stops[] = {'/', '?', '#', '&', '='};
  // The fills are ASCII, the high bytes 0x80 and 0xff, and a digit, so a scan that treats bytes as
  // signed or digit runs as special would show here.
  const char fills[] = {'a', '\x80', '\xff', '7'};
  int compared = 0;
  for (const std::size_t n : scan_lengths()) {
    for (const std::size_t at : scan_offsets(n)) {
      for (const char fill : fills) {
        for (const char stop : stops) {
          std::string body(n, fill);
          // At offset n the body is all fill and has no stop byte.
          if (at < n) body[at] = stop;
          for (const std::string_view head : heads) {
            for (const std::string_view tail : tails) {
              const std::string text = std::string(head) + body + std::string(tail);
              auto url = Url::parse(text);
              ASSERT_TRUE(url) << text;
              // split_by_bytes receives the text after "://" and whether the scheme is lib, and
              // returns the path, parameters and fragment found one byte at a time. The parser's
              // fields must equal them exactly.
              const auto split = qx_fuzz::split_by_bytes(std::string_view(text).substr(text.find("://") + 3),
                                                          url->scheme == "lib");
              ASSERT_EQ(url->path, split.path) << text;
              ASSERT_EQ(url->params, split.params) << text;
              ASSERT_EQ(url->fragment, split.fragment) << text;
              ++compared;
            }
          }
          // With no stop byte the body does not depend on `stop`, so one pass over the stops is
          // enough for that offset.
          if (at == n) break;  // no stop: once for all of them
        }
      }
    }
  }
  // The floor shows that the nested loops really ran through their full sizes.
  EXPECT_GT(compared, 500000);
}

// The value readers' block scans: for runs of digits, the first byte that
// is not one (the bytes either side of '0'..'9' among them) and the first
// that is not '0'; for quoted text, a backslash or the quote. Through the
// parser, at every offset.
TEST(Url, ScansReadLiteralsAtEveryOffset) {
  // Puts the value after "v=" in a query and returns the dump of that parameter, so the literal
  // reader's scans are checked through the full parser.
  const auto read = [](const std::string& value) {
    auto url = Url::parse("qx://h/?v=" + value);
    return url ? dump(*url->params.find("v")) : url.error().display();
  };
  // Decimal digits without '_': an int up to 19 digits, a literal up to 38
  // (39 for a 1 and zeros: both below 2^127), then text.
  const auto as_digits = [](const std::string& text, std::size_t digits, std::size_t most) {
    if (digits <= 19) return "Int(" + std::to_string(std::stoll(text)) + ")";
    return (digits <= most ? "Literal(" : "Str(") + text + ")";
  };
  // Uses strtod as the independent reference for the value, then formats it the same way dump
  // does.
  const auto as_float = [](const std::string& text) {
    return "Float(" + format_float_repr(std::strtod(text.c_str(), nullptr)) + ")";
  };
  int compared = 0;
  for (const std::size_t n : scan_lengths()) {
    if (n == 0) continue;
    for (const std::string sign : {"", "-"}) {
      SCOPED_TRACE(sign + std::to_string(n));
      const std::string sevens = sign + std::string(n, '7');
      EXPECT_EQ(read(sevens), as_digits(sevens, n, 38));
      // Any number of zeros reads as Int(0), because leading zeros are allowed only when every
      // digit is zero.
      EXPECT_EQ(read(sign + std::string(n, '0')), "Int(0)");
      // The offsets run over n-1, so `at` always indexes one of the n digit places after the sign.
      for (const std::size_t at : scan_offsets(n - 1)) {
        // A 1 among zeros: a number only where it leads.
        std::string one = sign + std::string(n, '0');
        one[sign.size() + at] = '1';
        // A 1 at the front gives a plain number of n digits, 1 followed by zeros. Anywhere else
        // the text has a leading zero before a nonzero digit and stays text.
        ASSERT_EQ(read(one), at == 0 ? as_digits(one, n, 39) : "Str(" + one + ")") << one;
        // A byte among sevens: text; or a float for '.', and for 'e' between
        // digits; or an int for '_' between digits.
        for (const char c : {'x', '/', ':', '\x80', '\xff', '.', 'e', '_'}) {
          std::string text = sevens;
          text[sign.size() + at] = c;
          // A byte counts as between digits only when it has a digit on both sides, that is,
          // neither at the front nor at the end.
          const bool between = at > 0 && at + 1 < n;
          std::string expect = "Str(" + text + ")";
          // A '.' makes a float wherever it falls, as long as at least one digit remains; an 'e'
          // does so only between digits.
          if ((c == '.' && n > 1) || (c == 'e' && between)) expect = as_float(text);
          // An underscore between digits leaves n-1 sevens. For up to 19 digits the Int is built
          // from the text without the underscore. Longer runs keep the underscore in the expected
          // text, for example a Literal such as 777_777… for 24 digits, because a Literal keeps
          // what was written.
          if (c == '_' && between) expect = n - 1 <= 19 ? as_digits(sign + std::string(n - 1, '7'), n - 1, 38)
                                                         : as_digits(text, n - 1, 38);
          ASSERT_EQ(read(text), expect) << text;
          ++compared;
        }
      }
    }
    // Quoted text: the other quote may stand inside; a backslash or the same
    // quote keeps the quotes.
    for (const char quote : {'\'', '"'}) {
      for (const std::size_t at : scan_offsets(n - 1)) {
        for (const char c : {'\\', '\'', '"', '\x80'}) {
          std::string inner(n, 'a');
          inner[at] = c;
          const std::string text = quote + inner + quote;
          ASSERT_EQ(read(text), "Str(" + (c == '\\' || c == quote ? text : inner) + ")") << text;
          ++compared;
        }
      }
    }
  }
  // Each reading runs a full parse, so the floor is lower here than in the path scan test.
  EXPECT_GT(compared, 50000);
}

// Dereferences the parse directly; the text must always parse for the tests that use this sample.
Url sample() { return *Url::parse("t~r~s://h:5/p?a=1#f"); }

// Each bit selects a part to write. Any one of the three chain bits writes the whole chain with
// its "://", the hostname bit includes the port, and bits beyond kAll add nothing, as the 0xff
// case shows.
TEST(Url, WritesSelectedParts) {
  struct Case {
    std::uint8_t mask;
    const char* written;
  };
  const Case cases[] = {
      {0, ""},
      {UrlPart::kTransport, "t~r~s://"},
      {UrlPart::kRoute, "t~r~s://"},
      {UrlPart::kScheme, "t~r~s://"},
      {UrlPart::kHostname, "[::ffff:h]:5"},
      {UrlPart::kHostname | UrlPart::kPath, "[::ffff:h]:5/p"},
      {UrlPart::kParams, "?a=1"},
      {UrlPart::kFragment, "#f"},
      {UrlPart::kScheme | UrlPart::kFragment, "t~r~s://#f"},
      {UrlPart::kAll, "t~r~s://[::ffff:h]:5/p?a=1#f"},
      {0xff, "t~r~s://[::ffff:h]:5/p?a=1#f"},
  };
  const Url url = sample();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(url.build(c.mask), c.written);
    // write_parts appends after bytes already in the buffer and does not clear it, so the output
    // must start with the "frame:" prefix written here.
    ByteBuffer out;
    out.append(std::string_view("frame:"));
    url.write_parts(c.mask, out);
    EXPECT_EQ(as_text(out.view()), std::string("frame:") + c.written);
  }
}

TEST(Url, WritesEveryFieldAsStored) {
  struct Case {
    const char* name;
    void (*edit)(Url&);
    const char* written;
  };
  const Case cases[] = {
      {"default", [](Url&) {}, "qx:///"},
      {"empty scheme after a transport", [](Url& u) { u.transport = "t"; }, "t~~:///"},
      {"empty scheme after a route", [](Url& u) { u.route = "r"; }, "r~:///"},
      {"empty transport and route do not count", [](Url& u) {
         u.transport = "";
         u.route = "";
       }, "qx:///"},
      {"port without host", [](Url& u) { u.port = 5; }, "qx:///"},
      {"empty host", [](Url& u) { u.host = ""; }, "qx:///"},
      {"empty ip host", [](Url& u) {
         u.host = "";
         u.is_ip = true;
       }, "qx:///"},
      {"empty host with port", [](Url& u) {
         u.host = "";
         u.port = 1;
       }, "qx://[]:1/"},
      {"ip host", [](Url& u) {
         u.host = "::1";
         u.is_ip = true;
       }, "qx://[::1]/"},
      {"ip host beginning with a bracket", [](Url& u) {
         u.host = "[x";
         u.is_ip = true;
       }, "qx://[[x]/"},
      {"name with port", [](Url& u) {
         u.host = "h";
         u.port = 0;
       }, "qx://[h]:0/"},
      {"empty path", [](Url& u) { u.path = ""; }, "qx://"},
      {"empty fragment", [](Url& u) { u.fragment = ""; }, "qx:///#"},
      {"lone empty flag", [](Url& u) { u.params.insert("", ParamValue()); }, "qx:///"},
      {"empty key with a value", [](Url& u) { u.params.insert("", ParamValue::str("")); }, "qx:///?="},
      {"two empty flags", [](Url& u) {
         u.params.insert("", ParamValue());
         u.params.insert("x", ParamValue());
       }, "qx:///?&x"},
      {"every kind", [](Url& u) {
         u.params.insert("flag", ParamValue());
         u.params.insert("b", ParamValue::boolean(true));
         u.params.insert("n", ParamValue::integer(-3));
         u.params.insert("f", ParamValue::floating(0.5));
         u.params.insert("s", ParamValue::str("text"));
         u.params.insert("l", ParamValue::literal("[1, 2]"));
         u.params.insert("x", ParamValue::str("1"));
         u.params.insert("g", ParamValue::floating(-std::numeric_limits<double>::infinity()));
         u.params.insert("m", ParamValue::integer(std::numeric_limits<std::int64_t>::min()));
       }, "qx:///?flag&b=True&n=-3&f=0.5&s=text&l=[1, 2]&x=1&g=-inf&m=-9223372036854775808"},
      {"lib never writes its host", [](Url& u) {
         u.scheme = "lib";
         u.host = "lib.qx";
         u.port = 9;
         u.path = "math/sqrt";
       }, "lib://math/sqrt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a default Url, whose scheme is qx and path is "/" according to the
    // first case.
    Url url;
    c.edit(url);
    EXPECT_EQ(url.build(UrlPart::kAll), c.written);
  }
}

// Parsing lib stores the host kLibHost, but build leaves it out even when only the hostname part
// is asked for. Reading the written text back restores it, so the two dumps agree.
TEST(Url, LibHostIsKeptButNotWritten) {
  auto url = Url::parse("lib://math/sqrt?x=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, std::string(kLibHost));
  EXPECT_EQ(url->build(UrlPart::kAll), "lib://math/sqrt?x=1");
  EXPECT_EQ(url->build(UrlPart::kHostname), "");
  EXPECT_EQ(dump(*Url::parse(url->build(UrlPart::kAll))), dump(*url));
}

TEST(Url, SetUrlReplacesEverythingOrNothing) {
  // The base has all three chain pieces, an IP host with a port, a query and a fragment, so each
  // successful set shows which fields it replaces.
  const Url before = *Url::parse("a~b~c://[::1]:5/old?x=1#frag");
  struct Case {
    const char* text;
    const char* expect;
  };
  // "file" with no host keeps the earlier host, port and ip flag, while every other field is
  // replaced. A lib text always sets the host lib.qx.
  const Case cases[] = {
      {"qx://h/p", "- - 'qx' | 'h' - | '/p' | | -"},
      {"file:///p", "- - 'file' | '::1' 5 ip | '/p' | | -"},
      {"file://?y", "- - 'file' | '::1' 5 ip | '/' | y=None | -"},
      {"file://h", "- - 'file' | 'h' - | '/' | | -"},
      {"lib://m", "- - 'lib' | 'lib.qx' - | 'm' | | -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Url url = before;
    ASSERT_TRUE(url.set_url(c.text));
    EXPECT_EQ(dump(url), c.expect);
  }
  // A failure at any step leaves the Url as it was.
  for (const char* text : {"", "x", "a~b~c~d://h", "t~r~s://h:x/p#f", "t~r~s:///p?y=2#f", "qx://[]/"}) {
    SCOPED_TRACE(text);
    Url url = before;
    EXPECT_FALSE(url.set_url(text));
    // Both operator== and the dump are compared, so no field can differ without one of the two
    // checks catching it.
    EXPECT_EQ(url, before);
    EXPECT_EQ(dump(url), dump(before));
  }
}

TEST(Url, CopiesKeepIsIp) {
  // is_ip must survive a copy, because it alone decides whether build writes brackets around a
  // host with no port.
  const Url source = *Url::parse("qx://[::1]/");
  const Url copy = source;
  EXPECT_TRUE(copy.is_ip);
  EXPECT_EQ(copy.build(UrlPart::kAll), "qx://[::1]/");
}

TEST(Url, AddressHelpers) {
  EXPECT_EQ(ip_to_ipv6("10.0.0.1"), "::ffff:10.0.0.1");
  EXPECT_EQ(ip_to_ipv6("127.0.0.1"), "::1");
  EXPECT_EQ(ip_to_ipv6("127.0.0.1 "), "::ffff:127.0.0.1 ");
  EXPECT_EQ(ip_to_ipv6("name"), "::ffff:name");
  EXPECT_EQ(ip_to_ipv6(""), "::ffff:");
  EXPECT_EQ(ip_to_ipv6("fe80::1"), "fe80::1");
  EXPECT_EQ(ip_to_ipv6(":"), ":");

  // Maps the host in the same way, then brackets it and adds the port in decimal, up to
  // UINT64_MAX.
  EXPECT_EQ(ip_and_port_to_ipv6_with_port("10.0.0.1", 80), "[::ffff:10.0.0.1]:80");
  EXPECT_EQ(ip_and_port_to_ipv6_with_port("127.0.0.1", 1), "[::1]:1");
  EXPECT_EQ(ip_and_port_to_ipv6_with_port("::1", 2), "[::1]:2");
  EXPECT_EQ(ip_and_port_to_ipv6_with_port("", 0), "[::ffff:]:0");
  EXPECT_EQ(ip_and_port_to_ipv6_with_port("h", UINT64_MAX), "[::ffff:h]:18446744073709551615");

  struct Split {
    const char* text;
    const char* expect;
  };
  // The splitter takes the address from inside the brackets and reads the port after "]:". Unlike
  // the URL parser, it accepts one leading '+' and leading zeros. An empty, signed-twice,
  // negative, spaced or overflowing port is refused, and so is a text with no "]:". The results
  // for texts that do not begin with '[' are pinned as the table shows them.
  const Split splits[] = {
      {"[::1]:80", "::1 80"},
      {"[::1]:+80", "::1 80"},
      {"]:7", " 7"},
      {"x]:7", " 7"},
      {"xy]:7", "y 7"},
      {"\xc3\xa9x]:7", " 7"},
      {"[::1]:0018446744073709551615", "::1 18446744073709551615"},
      {"[::1]:18446744073709551616", "Invalid hostname: [::1]:18446744073709551616"},
      {"[a]:b]:1", "Invalid hostname: [a]:b]:1"},
      {"[::1]:", "Invalid hostname: [::1]:"},
      {"[::1]:+", "Invalid hostname: [::1]:+"},
      {"[::1]:-1", "Invalid hostname: [::1]:-1"},
      {"[::1]:++1", "Invalid hostname: [::1]:++1"},
      {"[::1]:1 ", "Invalid hostname: [::1]:1 "},
      {"::1", "Invalid hostname: ::1"},
      {"", "Invalid hostname: "},
  };
  for (const Split& c : splits) {
    SCOPED_TRACE(c.text);
    auto split = ipv6_with_port_to_ipv6_and_port(c.text);
    EXPECT_EQ(split ? split->first + " " + std::to_string(split->second) : split.error().display(), c.expect);
  }

  // Splits "host:port" at its single ':' and maps the host, copying the port text without checking
  // it, as "h:" and ":x" show. A text with no ':' or with more than one comes back unchanged.
  EXPECT_EQ(ipv4_with_port_to_ipv6_with_port("10.0.0.1:80"), "[::ffff:10.0.0.1]:80");
  EXPECT_EQ(ipv4_with_port_to_ipv6_with_port("127.0.0.1:9"), "[::1]:9");
  EXPECT_EQ(ipv4_with_port_to_ipv6_with_port("h:"), "[::ffff:h]:");
  EXPECT_EQ(ipv4_with_port_to_ipv6_with_port(":x"), "[::ffff:]:x");
  EXPECT_EQ(ipv4_with_port_to_ipv6_with_port("::1"), "::1");
  EXPECT_EQ(ipv4_with_port_to_ipv6_with_port("h"), "h");
}

TEST(Url, ErrorTexts) {
  // Each kind adds its fixed prefix to the stored text. An error built directly has an empty note.
  EXPECT_EQ((UrlError{UrlErrorKind::InvalidUrl, "x"}).display(), "Invalid URL: x");
  EXPECT_EQ((UrlError{UrlErrorKind::InvalidProtocolChain, "x"}).display(), "Invalid protocol chain: x");
  EXPECT_EQ((UrlError{UrlErrorKind::MissingHostname, "x"}).display(), "Missing hostname in URL: x");
  EXPECT_EQ((UrlError{UrlErrorKind::InvalidHostname, "x"}).display(), "Invalid hostname: x");
  EXPECT_EQ((UrlError{UrlErrorKind::InvalidHostname, "x"}).note(), "");
}

// A port that does not read fails the authority with the parser's text; the
// note names the port.
TEST(Url, PortFaultsAreNoted) {
  struct Case {
    const char* text;
    const char* display;
    const char* note;
  };
  // The note names the port fault: an empty port, a non-digit (a '+', a letter or a space), or a
  // value above 2^64-1. The display shows only the authority. Host faults that are not about the
  // port, including empty brackets that carry a valid port, have an empty note.
  const Case cases[] = {
      {"http://example.com:/", "Invalid hostname: example.com:", "URL port after ':' is empty"},
      {"qx://[::1]:", "Invalid hostname: [::1]:", "URL port after ':' is empty"},
      {"qx://h:+1/", "Invalid hostname: h:+1", "URL port must be ASCII digits only"},
      {"qx://h:80x/", "Invalid hostname: h:80x", "URL port must be ASCII digits only"},
      {"qx://h:8 0/", "Invalid hostname: h:8 0", "URL port must be ASCII digits only"},
      {"qx://h:18446744073709551616/", "Invalid hostname: h:18446744073709551616",
       "URL port is above 18446744073709551615"},
      {"qx://h x/", "Invalid hostname: h x", ""},
      {"qx://[::1]x/", "Invalid hostname: [::1]x", ""},
      {"qx://[]:80/", "Invalid hostname: []:80", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().display(), c.display);
    EXPECT_EQ(url.error().note(), c.note);
  }
}

// A write of the value a part already holds is accepted and changes nothing,
// also where the Url does not read back (a default Url).
TEST(UrlWriters, RewritesChangeNothing) {
  // The list includes a default Url, which has no host and does not read back, plus empty
  // transports written as "~~", a lib query whose only key is empty, a name host with a port and
  // an IP host.
  Url file;
  ASSERT_TRUE(file.set_url("file:///etc/hosts"));
  for (const Url& url : {Url(), file, *Url::parse("~~x~y://h/"), *Url::parse("~~~://h/p"),
                         *Url::parse("~~evil~admin~qx://h/p"), *Url::parse("lib://?=' None'&x=1"),
                         *Url::parse("qx://h:80/"), *Url::parse("qx://[::1]/p?=None#f")}) {
    SCOPED_TRACE(url.build(UrlPart::kAll));
    EXPECT_TRUE(qx_fuzz::rewrites_change_nothing(url));
  }
}

// A request frame never carries a URL that the reader refuses.
TEST(UrlWriters, MissingHostOnlyWithoutHostOutsideFileAndLib) {
  // A default Url has no host and its scheme is qx, so it counts as missing a host. Adding a
  // parameter changes nothing, and switching the scheme to file clears the flag and makes the
  // written text parse.
  EXPECT_TRUE(Url().missing_host());
  Url url;
  ASSERT_TRUE(url.set_param("a", ParamValue::integer(1)));
  EXPECT_TRUE(url.missing_host());
  ASSERT_TRUE(url.set_scheme("file"));
  EXPECT_FALSE(url.missing_host());
  EXPECT_TRUE(Url::parse(url.build(UrlPart::kAll)));
  for (const char* text : {"qx://h/", "file:///p", "lib://m", "qx://h:1/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Url::parse(text)->missing_host());
  }
}

// ---- writers ----------------------------------------------------------------------

using Write = Status<UrlError> (*)(Url&);

// Turns the result of remove_param into a plain Status, moving the error through fail and
// discarding the success value, so that it fits the Write signature.
Status<UrlError> remove_key(Url& u, std::string_view key) {
  auto removed = u.remove_param(key);
  if (!removed) return fail(std::move(removed.error()));
  return {};
}

Status<UrlError> remove_x(Url& u) { return remove_key(u, "x"); }

// Builds the whole list in the order given, copying each value, then hands it to set_params, which
// accepts or refuses the list as one write.
Status<UrlError> params_of(Url& u, std::initializer_list<std::pair<const char*, ParamValue>> entries) {
  UrlParams params;
  for (const auto& [key, value] : entries) params.insert(key, ParamValue(value));
  return u.set_params(std::move(params));
}

// A write either changes its part, the text reading back with every other
// part as it was, or is refused and changes nothing. "" as the base is a
// default Url (no host).
TEST(UrlWriters, RefuseWhatWouldMoveAnotherPart) {
  // Reading the chain from the left gives the transport "qx:quik:real", the route "api" and the
  // scheme "qx"; ':' is allowed inside chain pieces.
  constexpr const char* kGood = "qx:quik:real~api~qx://good.example/p?a=1#f";
  struct Case {
    const char* base;
    Write write;
    std::string expect;  // the text after the write, or the refusal
  };
  // Writers refuse '&' and '#' in a value, and also '=' in a key. A path must begin with '/',
  // except under lib, and may not hold '?' or '#'. A chain piece may not hold "://" or any '~'
  // that would move a split. Under lib, no write may leave nothing after "://", counting an empty
  // key whose value reads as None. Brackets need a ':' inside them, and only file may go without a
  // host. Error texts quote the key escaped and cut it after 40 characters, followed by "...".
  const Case cases[] = {
      // Parameters: '&' and '#' end a value, '=' too a key.
      {kGood, [](Url& u) { return u.set_param("q", ParamValue::str("shoes&admin=True")); },
       "URL parameter 'q' value cannot contain '&'"},
      {kGood, [](Url& u) { return u.set_param("q", ParamValue::str("a#frag")); },
       "URL parameter 'q' value cannot contain '#'"},
      {kGood, [](Url& u) { return u.set_param("k", ParamValue::literal("['a&b']")); },
       "URL parameter 'k' value cannot contain '&'"},
      {kGood, [](Url& u) { return u.set_param("k&x", ParamValue::integer(1)); },
       "URL parameter key 'k&x' cannot contain '&'"},
      {kGood, [](Url& u) { return u.set_param("k=x", ParamValue::integer(1)); },
       "URL parameter key 'k=x' cannot contain '='"},
      {kGood, [](Url& u) { return u.set_param("k#x", ParamValue()); }, "URL parameter key 'k#x' cannot contain '#'"},
      {kGood, [](Url& u) { return params_of(u, {{"b", ParamValue::integer(2)}, {"a", ParamValue::str("1&b=2")}}); },
       "URL parameter 'a' value cannot contain '&'"},
      {kGood, [](Url& u) { return params_of(u, {{"z", ParamValue::integer(2)}, {"k=x", ParamValue::integer(1)}}); },
       "URL parameter key 'k=x' cannot contain '='"},
      {kGood, [](Url& u) { return u.set_param("q", ParamValue::str(std::string(70000, 'a') + "&x")); },
       "URL parameter 'q' value cannot contain '&'"},
      {kGood, [](Url& u) { return u.set_path("/" + std::string(100, 'a') + "#"); }, "URL path cannot contain '#'"},
      {kGood, [](Url& u) { return u.set_param("q", ParamValue::str("a b")); },
       "qx:quik:real~api~qx://good.example/p?a=1&q=a b#f"},
      {kGood, [](Url& u) { return u.set_param("q", ParamValue::str("a=b?/~:")); },
       "qx:quik:real~api~qx://good.example/p?a=1&q=a=b?/~:#f"},
      {kGood, [](Url& u) { return u.set_param("k?/", ParamValue::literal("[1, 2]")); },
       "qx:quik:real~api~qx://good.example/p?a=1&k?/=[1, 2]#f"},
      {kGood, [](Url& u) { return u.set_param("", ParamValue()); }, "qx:quik:real~api~qx://good.example/p?a=1&#f"},
      {kGood, [](Url& u) { return params_of(u, {{"a", ParamValue::str("1")}, {"b", ParamValue::floating(0.5)}}); },
       "qx:quik:real~api~qx://good.example/p?a=1&b=0.5#f"},
      {kGood, remove_x, "qx:quik:real~api~qx://good.example/p?a=1#f"},
      // The path: after the host, up to '?' or '#'.
      {kGood, [](Url& u) { return u.set_path("nopath"); }, "URL path must begin with '/'"},
      {kGood, [](Url& u) { return u.set_path(""); }, "URL path must begin with '/'"},
      {kGood, [](Url& u) { return u.set_path("/x?admin=True"); }, "URL path cannot contain '?'"},
      {kGood, [](Url& u) { return u.set_path("/a#b"); }, "URL path cannot contain '#'"},
      {kGood, [](Url& u) { return u.set_path("/a/b;c://~&="); },
       "qx:quik:real~api~qx://good.example/a/b;c://~&=?a=1#f"},
      {"", [](Url& u) { return u.set_path("rel"); }, "URL path must begin with '/'"},
      {"file:///x", [](Url& u) { return u.set_path("//p"); }, "file:////p"},
      // The fragment: any text.
      {kGood, [](Url& u) { return u.set_fragment("x?y#z&=://"); },
       "qx:quik:real~api~qx://good.example/p?a=1#x?y#z&=://"},
      {kGood, [](Url& u) { return u.set_fragment(""); }, "qx:quik:real~api~qx://good.example/p?a=1#"},
      {kGood, [](Url& u) { return u.set_fragment(std::nullopt); }, "qx:quik:real~api~qx://good.example/p?a=1"},
      // The chain.
      {kGood, [](Url& u) { return u.set_scheme("qx://evil.example/x?"); }, "URL scheme cannot contain '://'"},
      {kGood, [](Url& u) { return u.set_transport("t~r~s://evil.example"); }, "URL transport cannot contain '://'"},
      {kGood, [](Url& u) { return u.set_route("a://"); }, "URL route cannot contain '://'"},
      {kGood, [](Url& u) { return u.set_route("a~b"); }, "URL route cannot contain '~'"},
      {kGood, [](Url& u) { return u.set_transport("a~b"); }, "URL transport cannot contain '~' before a route"},
      {kGood, [](Url& u) { return u.set_scheme("s~"); }, "URL scheme cannot contain '~' after a route"},
      {kGood, [](Url& u) { return u.set_transport(""); }, "api~qx://good.example/p?a=1#f"},
      {kGood, [](Url& u) { return u.set_route(std::nullopt); }, "qx:quik:real~~qx://good.example/p?a=1#f"},
      {kGood, [](Url& u) { return u.set_scheme(""); }, "qx:quik:real~api~://good.example/p?a=1#f"},
      {kGood, [](Url& u) { return u.set_scheme("a:/?#&="); }, "qx:quik:real~api~a:/?#&=://good.example/p?a=1#f"},
      {"t~~s://h", [](Url& u) { return u.set_transport("a~~b"); }, "URL transport cannot contain '~~'"},
      {"t~~s://h", [](Url& u) { return u.set_transport("a~"); }, "URL transport cannot end with '~'"},
      {"t~~s://h", [](Url& u) { return u.set_transport("~a~b"); }, "~a~b~~s://h/"},
      {"t~~s://h", [](Url& u) { return u.set_scheme("~x~~y"); }, "t~~~x~~y://h/"},
      {"t~~s~x://h", [](Url& u) { return u.set_route("r"); }, "URL route cannot precede a scheme holding '~'"},
      // A present empty transport is written as "~~" before the scheme's '~'.
      {"t~~s~x://h", [](Url& u) { return u.set_transport(""); }, "~~s~x://h/"},
      {"t~~s~x://h", [](Url& u) { return u.set_transport(std::nullopt); },
       "URL transport cannot be empty or absent before a scheme holding '~'"},
      {"a~b~~s://h", [](Url& u) { return u.set_route("r"); }, "URL route cannot follow a transport holding '~'"},
      // A parse's empty transport before a scheme holding '~' is kept.
      {"~~x~y://h", [](Url& u) { return u.set_route(std::nullopt); }, "~~x~y://h/"},
      {"~~x~y://h", [](Url& u) { return u.set_scheme("a~b"); }, "~~a~b://h/"},
      {"~~x~y://h", [](Url& u) { return u.set_scheme("s"); }, "s://h/"},
      {"~~x~y://h", [](Url& u) { return u.set_route("r"); }, "URL route cannot precede a scheme holding '~'"},
      {"~~x~y://h", [](Url& u) { return u.set_transport(std::nullopt); },
       "URL transport cannot be empty or absent before a scheme holding '~'"},
      {"~~x~y://h", [](Url& u) { return u.set_transport(""); }, "~~x~y://h/"},
      {"~~~://h/p", [](Url& u) { return u.set_transport(""); }, "~~~://h/p"},
      {"~~evil~admin~qx://h/p", [](Url& u) { return u.set_transport(""); }, "~~evil~admin~qx://h/p"},
      {"qx://h", [](Url& u) { return u.set_scheme("s~x"); }, "URL scheme cannot contain '~' without a transport"},
      // "lib" reads host and path its own way.
      {"qx://h/p", [](Url& u) { return u.set_scheme("lib"); }, "URL scheme 'lib' cannot have a host other than lib.qx"},
      {"qx://h:1/p", [](Url& u) { return u.set_scheme("lib"); },
       "URL scheme 'lib' cannot have a host other than lib.qx"},
      {"qx://lib.qx/p", [](Url& u) { return u.set_scheme("lib"); }, "lib:///p"},
      {"", [](Url& u) { return u.set_scheme("lib"); }, "URL scheme must be 'file' without a host"},
      {"lib://math/sqrt", [](Url& u) { return u.set_scheme("qx"); },
       "URL scheme other than 'lib' needs a path beginning with '/'"},
      {"lib://?x=1", [](Url& u) { return u.set_scheme("qx"); },
       "URL scheme other than 'lib' needs a path beginning with '/'"},
      {"lib:///m", [](Url& u) { return u.set_scheme("qx"); }, "qx://lib.qx/m"},
      {"lib:///m", [](Url& u) { return u.set_scheme("t~~lib"); }, "URL scheme cannot contain '~' without a transport"},
      {"lib://m", [](Url& u) { return u.set_path("m?"); }, "URL path cannot contain '?'"},
      {"lib://m", [](Url& u) { return u.set_path("x:y/z"); }, "lib://x:y/z"},
      // Nothing after "://" does not parse.
      {"lib://m", [](Url& u) { return u.set_path(""); }, "URL path cannot leave nothing after '://'"},
      {"lib://m#f", [](Url& u) { return u.set_path(""); }, "lib://#f"},
      {"lib://#f", [](Url& u) { return u.set_fragment(std::nullopt); }, "URL fragment cannot leave nothing after '://'"},
      {"lib://#f", [](Url& u) { return u.set_fragment(""); }, "URL fragment cannot leave nothing after '://'"},
      {"lib://?x=1", [](Url& u) { return params_of(u, {}); }, "URL parameters cannot leave nothing after '://'"},
      {"lib://?x=1", remove_x, "URL parameter 'x' cannot leave nothing after '://'"},
      {"lib://?=1", [](Url& u) { return u.set_param("", ParamValue()); }, "URL parameter '' cannot leave nothing after '://'"},
      {"lib://?=1", [](Url& u) { return u.set_param("", ParamValue::str("")); }, "lib://?="},
      // "=None" reads as the empty key without a value, whatever wrote it.
      {"lib://?=1", [](Url& u) { return u.set_param("", ParamValue::str("None")); },
       "URL parameter '' cannot leave nothing after '://'"},
      {"lib://?=1", [](Url& u) { return u.set_param("", ParamValue::str("\t None ")); },
       "URL parameter '' cannot leave nothing after '://'"},
      {"lib://?=1", [](Url& u) { return u.set_param("", ParamValue::literal("None")); },
       "URL parameter '' cannot leave nothing after '://'"},
      // ... or once the parse of a later hop has taken off its quotes.
      {"lib://?=1", [](Url& u) { return u.set_param("", ParamValue::str("'None'")); },
       "URL parameter '' cannot leave nothing after '://'"},
      {"lib://?=1", [](Url& u) { return u.set_param("", ParamValue::str(" \"' None'\" ")); },
       "URL parameter '' cannot leave nothing after '://'"},
      {"lib://?=1", [](Url& u) { return u.set_param("", ParamValue::str("\"'x'\"")); }, "lib://?=\"'x'\""},
      {"lib://?=1", [](Url& u) { return u.set_param("", ParamValue::str("'\\None'")); }, "lib://?='\\None'"},
      {"lib://?x=1", [](Url& u) { return params_of(u, {{"", ParamValue::str("None")}}); },
       "URL parameters cannot leave nothing after '://'"},
      {"lib://?x=1&=' None '", remove_x, "URL parameter 'x' cannot leave nothing after '://'"},
      {"lib://?=' None'#f", [](Url& u) { return u.set_fragment(std::nullopt); },
       "URL fragment cannot leave nothing after '://'"},
      {"lib://m?='None'", [](Url& u) { return u.set_path(""); }, "URL path cannot leave nothing after '://'"},
      {"lib://m?x=1", [](Url& u) { return u.set_param("", ParamValue::str("None")); }, "lib://m?x=1&=None"},
      {"lib://#f", [](Url& u) { return u.set_param("", ParamValue::str("None")); }, "lib://?=None#f"},
      // Brackets: where the host is written without a port, exactly around ':'.
      {"qx://h/p", [](Url& u) { return u.set_is_ip(true); }, "URL host in brackets must contain ':'"},
      {"qx://[::1]/p", [](Url& u) { return u.set_is_ip(false); }, "URL host cannot contain ':' without brackets"},
      {"qx://[::1]/p", [](Url& u) { return u.set_is_ip(true); }, "qx://[::1]/p"},
      {"qx://h:80/p", [](Url& u) { return u.set_is_ip(true); }, "qx://[::ffff:h]:80/p"},
      {"lib://m", [](Url& u) { return u.set_is_ip(true); },
       "URL scheme 'lib' never writes its host, so it cannot be in brackets"},
      {"lib://m", [](Url& u) { return u.set_is_ip(false); }, "lib://m"},
      {"file:///etc/hosts", [](Url& u) { return u.set_is_ip(true); },
       "URL without a host cannot have a host in brackets"},
      {"file:///etc/hosts", [](Url& u) { return u.set_is_ip(false); }, "file:///etc/hosts"},
      {"", [](Url& u) { return u.set_is_ip(true); }, "URL without a host cannot have a host in brackets"},
      {"qx://[[::1]/p", [](Url& u) { return u.set_is_ip(false); }, "URL host cannot contain ':' without brackets"},
      // Without a host only "file" parses, and "lib" would read back with its own.
      {"file:///etc/hosts", [](Url& u) { return u.set_scheme("qx"); }, "URL scheme must be 'file' without a host"},
      {"file:///etc/hosts", [](Url& u) { return u.set_scheme("https"); }, "URL scheme must be 'file' without a host"},
      {"file:///etc/hosts", [](Url& u) { return u.set_scheme(""); }, "URL scheme must be 'file' without a host"},
      {"file:///etc/hosts", [](Url& u) { return u.set_scheme("lib"); }, "URL scheme must be 'file' without a host"},
      {"file:///etc/hosts", [](Url& u) { return u.set_scheme("file"); }, "file:///etc/hosts"},
      {"", [](Url& u) { return u.set_scheme("https"); }, "URL scheme must be 'file' without a host"},
      {"", [](Url& u) { return u.set_scheme("qx"); }, "URL scheme must be 'file' without a host"},
      {"", [](Url& u) { return u.set_scheme("file"); }, "file:///"},
      // The key shown quoted, escaped, and cut after 40 characters.
      {kGood, [](Url& u) { return u.set_param("a' value cannot contain '#", ParamValue::integer(1)); },
       "URL parameter key 'a\\' value cannot contain \\'#' cannot contain '#'"},
      {kGood, [](Url& u) { return u.set_param("k\n\x01\\&", ParamValue()); },
       "URL parameter key 'k\\n\\u{1}\\\\&' cannot contain '&'"},
      {kGood, [](Url& u) { return u.set_param(std::string(1 << 20, 'k') + "=", ParamValue()); },
       "URL parameter key '" + std::string(40, 'k') + "'... cannot contain '='"},
      {kGood, [](Url& u) { return u.set_param(std::string(39, 'k') + "\xc3\xa9\xc3\xa9", ParamValue::str("&")); },
       "URL parameter '" + std::string(39, 'k') + "\xc3\xa9'... value cannot contain '&'"},
      {"lib://?\n=1", [](Url& u) { return remove_key(u, "\n"); },
       "URL parameter '\\n' cannot leave nothing after '://'"},
      {"file:///etc/hosts", [](Url& u) { return u.set_transport("t"); }, "t~~file:///etc/hosts"},
      {"file://h/etc/hosts", [](Url& u) { return u.set_scheme("qx"); }, "qx://h/etc/hosts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " -> " + c.expect);
    // An empty base stands for a default Url. Any other base must parse, because the result is
    // dereferenced without a check.
    Url url = *c.base ? *Url::parse(c.base) : Url();
    const Url before = url;
    const auto done = c.write(url);
    if (!done) {
      EXPECT_EQ(done.error().display(), c.expect);
      // A refusal must give the expected error text and leave every field as it was before the
      // write.
      EXPECT_EQ(url, before);
      continue;
    }
    // An accepted write must produce the expected text, and that text must parse again.
    EXPECT_EQ(url.build(UrlPart::kAll), c.expect);
    EXPECT_TRUE(Url::parse(url.build(UrlPart::kAll)));
  }
}

// What the formatter writes, read back: the fields, or the parser's error.
std::string reread(const Url& url) { return parsed(url.build(UrlPart::kAll)); }

// Random text of separators written into every part of several URLs: a
// writer accepts exactly the values whose text reads back with every other
// part unchanged and its own part as written (up to the folds the writers
// keep: an empty route or fragment is absent, an empty transport too unless
// it is written before the scheme's '~', an empty scheme "qx", a
// parameter's text what ParamValue::parse makes of it). So the rule refuses
// nothing that would have read back.
TEST(UrlWriters, AcceptExactlyWhatReadsBack) {
  // `write` is the checked setter, `assign` stores the same value with no checks, and `expect`
  // applies the value to the base's reading in the form it should take once the text is parsed
  // again.
  struct Part {
    const char* name;
    Status<UrlError> (*write)(Url&, const std::string&);
    void (*assign)(Url&, const std::string&);  // the same, unchecked
    void (*expect)(Url&, const std::string&);  // on the base's reading: what the text should read back as
  };
  // The unary plus turns the captureless lambda into a plain function pointer, which can be a
  // static constexpr shared by the route and fragment parts.
  static constexpr auto kAbsentIfEmpty = +[](const std::string& v) -> std::optional<std::string> {
    return v.empty() ? std::nullopt : std::optional(v);
  };
  // The value parts expect ParamValue::parse of the text, because that is what a parse of the
  // written query produces. A key part writes the fixed value "v", so only the key varies.
  const Part parts[] = {
      {"transport", [](Url& u, const std::string& v) { return u.set_transport(v); },
       [](Url& u, const std::string& v) { u.transport = v; },
       [](Url& u, const std::string& v) { u.transport = v; }},
      {"route", [](Url& u, const std::string& v) { return u.set_route(v); },
       [](Url& u, const std::string& v) { u.route = v; },
       [](Url& u, const std::string& v) { u.route = kAbsentIfEmpty(v); }},
      {"scheme", [](Url& u, const std::string& v) { return u.set_scheme(v); },
       [](Url& u, const std::string& v) { u.scheme = v; },
       [](Url& u, const std::string& v) { u.scheme = v.empty() ? std::string("qx") : v; }},
      {"path", [](Url& u, const std::string& v) { return u.set_path(v); },
       [](Url& u, const std::string& v) { u.path = v; },
       [](Url& u, const std::string& v) { u.path = v; }},
      {"fragment", [](Url& u, const std::string& v) { return u.set_fragment(v); },
       [](Url& u, const std::string& v) { u.fragment = v; },
       [](Url& u, const std::string& v) { u.fragment = kAbsentIfEmpty(v); }},
      {"key", [](Url& u, const std::string& v) { return u.set_param(v, ParamValue::str("v")); },
       [](Url& u, const std::string& v) { u.params.insert(v, ParamValue::str("v")); },
       [](Url& u, const std::string& v) { u.params.insert(v, ParamValue::str("v")); }},
      {"value", [](Url& u, const std::string& v) { return u.set_param("k", ParamValue::str(v)); },
       [](Url& u, const std::string& v) { u.params.insert("k", ParamValue::str(v)); },
       [](Url& u, const std::string& v) { u.params.insert("k", ParamValue::parse(v)); }},
      {"empty key's value", [](Url& u, const std::string& v) { return u.set_param("", ParamValue::str(v)); },
       [](Url& u, const std::string& v) { u.params.insert("", ParamValue::str(v)); },
       [](Url& u, const std::string& v) { u.params.insert("", ParamValue::parse(v)); }},
  };
  const char* const bases[] = {
      "qx:quik:real~api~qx://good.example/p?a=1#f", "t~~s~x://h/p?a=1", "a~b~~s://h", "r~s://[::1]:5/p#f",
      "qx://[::1]/p?a=1", "qx://lib.qx/m", "file://h/p", "lib://math/sqrt?x=1", "lib://?x=1", "lib://#f",
      "lib://?=1", "~~x~y://h/p", "file:///etc/hosts",
  };
  // "~" and "/" are listed twice, so they are drawn twice as often as the other pieces.
  const std::string_view pieces[] = {"~", "~", ":", "/", "/", "?", "#", "&", "=", "[", "]", "a", " ", "://", "lib",
                                     "qx", "\xc3\xa9", "None", "'", "file"};
  std::mt19937 rng(2112);
  int accepted = 0, refused = 0;
  for (const char* base : bases) {
    const Url url = *Url::parse(base);
    // `reading` is the base after one round trip, so the expected fields start from the folds the
    // base itself already went through.
    const Url reading = *Url::parse(url.build(UrlPart::kAll));
    for (const Part& part : parts) {
      for (int i = 0; i < 1500; ++i) {
        std::string value;
        // Each value has between zero and five pieces, so the empty value, which several parts
        // fold, comes up often.
        for (std::size_t n = rng() % 6; n > 0; --n) value += pieces[rng() % std::size(pieces)];
        SCOPED_TRACE(std::string(base) + " " + part.name + " = '" + value + "'");
        Url written = url, assigned = url, expected = reading;
        const bool ok = part.write(written, value).has_value();
        part.assign(assigned, value);
        part.expect(expected, value);
        // An empty transport reads back only where it is written, as "~~".
        if (expected.transport && expected.transport->empty() &&
            (expected.route || expected.scheme.find('~') == std::string::npos)) {
          expected.transport.reset();
        }
        // This is the rule under test: the writer accepts exactly when the unchecked assignment
        // reads back as the expected fields. A mismatch shows both dumps.
        ASSERT_EQ(ok, reread(assigned) == dump(expected)) << reread(assigned) << "\n" << dump(expected);
        if (ok) {
          // An accepted write must store what the raw assignment stores, and a refused one must
          // leave the base untouched.
          EXPECT_EQ(written, assigned);
          ++accepted;
        } else {
          EXPECT_EQ(written, url);
          ++refused;
        }
      }
    }
  }
  // Both sides of the rule were met often.
  EXPECT_GT(accepted, 20000);
  // Both counts must be large, so the rule is tested on both accepted and refused writes and not
  // mostly on one side.
  EXPECT_GT(refused, 20000);
}

// The indexed list against a plain scan, through the sizes where the index
// is built, grown and dropped.
TEST(UrlParams, IndexAgreesWithAScan) {
  // The fixed seed makes the 4000 steps for each key space repeat on every run.
  std::mt19937 rng(17);
  // Four, forty and four hundred distinct keys keep the list short, mid-sized and long, so the
  // list grows and shrinks across the sizes where lookups use the index or do without it.
  for (unsigned key_space : {4u, 40u, 400u}) {
    SCOPED_TRACE(key_space);
    UrlParams params;
    std::vector<std::pair<std::string, std::int64_t>> model;
    for (int step = 0; step < 4000; ++step) {
      const std::string key = "k" + std::to_string(rng() % key_space);
      auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
      // One step in four is a removal and the rest are inserts, so the list tends to grow.
      switch (rng() % 4) {
        case 0:
          EXPECT_EQ(params.remove(key), it != model.end());
          if (it != model.end()) model.erase(it);
          break;
        default:
          // Inserting an existing key replaces its value in place, so the model updates the entry
          // where it is and does not append.
          params.insert(key, ParamValue::integer(step));
          if (it != model.end()) {
            it->second = step;
          } else {
            model.emplace_back(key, step);
          }
      }
      const std::string probe = "k" + std::to_string(rng() % key_space);
      auto expect = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == probe; });
      const ParamValue* found = params.find(probe);
      ASSERT_EQ(found != nullptr, expect != model.end());
      if (found) {
        EXPECT_EQ(found->as_int(), expect->second);
      }
    }
    // Iteration must give the model's entries in the same order, which shows that replacements
    // kept their places and removals closed up.
    ASSERT_EQ(params.size(), model.size());
    auto entry = params.begin();
    for (std::size_t i = 0; i < model.size(); ++i, ++entry) {
      EXPECT_EQ(entry->key, model[i].first);
      EXPECT_EQ(entry->value.as_int(), model[i].second);
    }
    // A copy must answer every key the model holds, so any index it rebuilds or shares has to
    // agree with the list.
    const UrlParams copy = params;
    for (const auto& [key, value] : model) EXPECT_EQ(copy.find(key)->as_int(), value);
  }
}

using ParamModel = std::vector<std::pair<std::string, std::int64_t>>;

// Where `params` and the model part ways ("" when they agree): the entries
// in order, a lookup of every key in `probes`, the size.
std::string disagreement(const UrlParams& params, const ParamModel& model, const std::vector<std::string>& probes) {
  // Checks the size and emptiness, then walks the entries in order against the model, then looks
  // up each probe key, comparing find with the model and contains with find. It returns a label
  // for the first mismatch, so an assertion message names it.
  if (params.size() != model.size() || params.empty() != model.empty()) {
    return "size " + std::to_string(params.size()) + " != " + std::to_string(model.size());
  }
  auto entry = params.begin();
  for (const auto& [key, value] : model) {
    if (entry == params.end() || entry->key != key || entry->value.as_int() != value) return "entry " + key;
    ++entry;
  }
  if (entry != params.end()) return "entry past the end: " + entry->key;
  for (const std::string& key : probes) {
    const auto expect = std::ranges::find(model, key, &ParamModel::value_type::first);
    const ParamValue* found = params.find(key);
    if ((found != nullptr) != (expect != model.end()) || params.contains(key) != (found != nullptr)) {
      return "lookup " + key;
    }
    if (found && found->as_int() != expect->second) return "value " + key;
  }
  return "";
}

// Removals from a long list: every step against a plain vector, whole, in
// the patterns a server stripping keys produces, through the holes, the
// compactions and the fall back to a short list and up again.
TEST(UrlParams, ManyRemovalsKeepOrderAndLookups) {
  // Every case starts from the same 1000 keys in order, then applies its steps.
  constexpr int kKeys = 1000;
  const auto key = [](int i) { return "k" + std::to_string(i); };
  struct Step {
    std::string key;
    bool remove;
  };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
  };
  std::vector<Case> cases(6);
  cases[0].name = "first to last";
  for (int i = 0; i < kKeys; ++i) cases[0].steps.push_back({key(i), true});
  cases[1].name = "last to first";
  for (int i = kKeys - 1; i >= 0; --i) cases[1].steps.push_back({key(i), true});
  cases[2].name = "even keys, put back, then odd keys";
  for (int i = 0; i < kKeys; i += 2) cases[2].steps.push_back({key(i), true});
  for (int i = 0; i < kKeys; i += 2) cases[2].steps.push_back({key(i), false});
  for (int i = 1; i < kKeys; i += 2) cases[2].steps.push_back({key(i), true});
  cases[3].name = "the first key moved to the end, three rounds";
  // Removing a key and inserting it again moves it to the end, so three rounds cycle every key to
  // the back three times.
  for (int i = 0; i < 3 * kKeys; ++i) {
    cases[3].steps.push_back({key(i % kKeys), true});
    cases[3].steps.push_back({key(i % kKeys), false});
  }
  cases[4].name = "random, some keys absent";
  std::mt19937 rng(2111);
  // Keys run up to 1199, so 200 of them are never present. Two draws in three are removals, and
  // some of those target keys that are absent.
  for (int i = 0; i < 4 * kKeys; ++i) cases[4].steps.push_back({key(static_cast<int>(rng() % 1200)), rng() % 3 != 0});
  cases[5].name = "down to empty, up to 40, down again";
  // Stepping by 7 mod 1000 visits every key once, since 7 and 1000 share no factor, and empties
  // the list in a scattered order. The list then grows to 40 and is emptied again by stepping 3
  // mod 40.
  for (int i = 0; i < kKeys; ++i) cases[5].steps.push_back({key((i * 7) % kKeys), true});
  for (int i = 0; i < 40; ++i) cases[5].steps.push_back({key(i), false});
  for (int i = 0; i < 40; ++i) cases[5].steps.push_back({key((i * 3) % 40), true});

  std::vector<std::string> probes;
  for (int i = 0; i < 1200; ++i) probes.push_back(key(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UrlParams params;
    ParamModel model;
    for (int i = 0; i < kKeys; ++i) {
      params.insert(key(i), ParamValue::integer(i));
      model.emplace_back(key(i), i);
    }
    // Step numbers start at 1000, so every inserted value differs from the starting values 0 to
    // 999 and a stale entry would show up.
    std::int64_t step_number = kKeys;
    for (const Step& step : c.steps) {
      SCOPED_TRACE((step.remove ? "remove " : "insert ") + step.key);
      const auto it = std::ranges::find(model, step.key, &ParamModel::value_type::first);
      if (step.remove) {
        EXPECT_EQ(params.remove(step.key), it != model.end());
        if (it != model.end()) model.erase(it);
      } else {
        params.insert(step.key, ParamValue::integer(step_number));
        if (it != model.end()) {
          it->second = step_number;
        } else {
          model.emplace_back(step.key, step_number);
        }
      }
      // Every key now and then; the key of the step and its neighbours always.
      const bool all = step_number % 512 == 0;
      const std::string& neighbour = probes[static_cast<std::size_t>(step_number) % probes.size()];
      ASSERT_EQ(disagreement(params, model, all ? probes : std::vector{step.key, neighbour}), "");
      ++step_number;
    }
    // Copies, equality with a list that never had holes, and the text.
    UrlParams fresh;
    Url url;
    std::string text;
    for (const auto& [name, value] : model) {
      fresh.insert(name, ParamValue::integer(value));
      text += (text.empty() ? "?" : "&") + name + "=" + std::to_string(value);
    }
    const UrlParams copy = params;
    EXPECT_EQ(disagreement(copy, model, probes), "");
    EXPECT_TRUE(copy == params && fresh == params && params == fresh);
    fresh.insert("extra", ParamValue());
    EXPECT_FALSE(fresh == params);
    // The written query must list the live entries in model order, as "?k=v" joined with '&'.
    url.params = params;
    EXPECT_EQ(url.build(UrlPart::kParams), text);
  }
}

// A removal from a long list leaves a hole: the later entries stay where they
// are (moving them up made stripping n keys cost n * n), until holes
// outnumber entries and the list is compacted once.
TEST(UrlParams, RemovalFromALongListMovesNoEntry) {
  // The pointers taken here stay valid only while no entry moves, which is exactly what the loop
  // below asserts.
  constexpr int kKeys = 1000;
  UrlParams params;
  for (int i = 0; i < kKeys; ++i) params.insert("k" + std::to_string(i), ParamValue::integer(i));
  std::vector<const ParamValue*> places;
  for (int i = 0; i < kKeys; ++i) places.push_back(params.find("k" + std::to_string(i)));
  // Removes keys k0 through k499 in order, and after each removal checks that every 37th later key
  // still sits at the same address.
  for (int removed = 0; removed < kKeys / 2; ++removed) {
    ASSERT_TRUE(params.remove("k" + std::to_string(removed)));
    for (int i = removed + 1; i < kKeys; i += 37) {
      ASSERT_EQ(params.find("k" + std::to_string(i)), places[static_cast<std::size_t>(i)]) << removed << " " << i;
    }
  }
  // After 500 removals there are 500 holes and 500 entries, so nothing has been compacted yet, and
  // the first live entry iterated is k500.
  EXPECT_EQ(params.begin()->key, "k500");
  ASSERT_TRUE(params.remove("k500"));  // holes outnumber entries: compacted
  // After compaction 499 entries remain, and lookups still find values at the far end of the list.
  EXPECT_EQ(params.size(), 499u);
  EXPECT_EQ(params.begin()->key, "k501");
  EXPECT_EQ(params.find("k999")->as_int(), 999);
}

TEST(UrlParams, HostileQueries) {
  // Each pair ends with '&', so the last piece is empty. It is skipped, and the written text
  // equals the input without its final '&'.
  std::string distinct = "qx://h/?";
  for (int i = 0; i < 150000; ++i) distinct += "k" + std::to_string(i) + "=" + std::to_string(i) + "&";
  auto url = Url::parse(distinct);
  ASSERT_TRUE(url);
  ASSERT_EQ(url->params.size(), 150000u);
  EXPECT_EQ(url->params.find("k149999")->as_int(), 149999);
  EXPECT_EQ(url->build(UrlPart::kAll), distinct.substr(0, distinct.size() - 1));

  std::string repeated = "qx://h/?";
  // Two keys repeated 200000 times each become two entries, because each repeat replaces the value
  // in place. The output keeps a's last value, 199999, and b as a bare flag.
  for (int i = 0; i < 200000; ++i) repeated += "a=" + std::to_string(i) + "&b&";
  url = Url::parse(repeated);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->build(UrlPart::kParams), "?a=199999&b");
}

// Readers share one parsed Url without a lock: lookups never touch the
// index, and the first hash of the process draws its key once.
TEST(UrlParamsThreads, ConcurrentReadersOfOneUrl) {
  // Builds 1000 distinct keys, so lookups run on a long list while eight threads read it at the
  // same time.
  std::string text = "qx://h/?";
  for (int i = 0; i < 1000; ++i) text += "k" + std::to_string(i) + "=" + std::to_string(i) + "&";
  const Url url = *Url::parse(text);
  std::vector<std::thread> threads;
  // Each thread counts into its own slot, so the threads share nothing they write.
  std::vector<int> found(8, 0);
  for (std::size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < 1000; ++i) {
        // Stepping by 7 mod 1000 with the thread's offset reaches each of the 1000 keys exactly
        // once per thread, so each thread's count must be 1000.
        const std::size_t k = (i * 7 + t) % 1000;
        const ParamValue* value = url.params.find("k" + std::to_string(k));
        found[t] += value != nullptr && value->as_int() == static_cast<std::int64_t>(k);
        (void)keyed_hash(std::to_string(i));
      }
      (void)url.build(UrlPart::kAll);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int n : found) EXPECT_EQ(n, 1000);
}

}  // namespace
}  // namespace qx
