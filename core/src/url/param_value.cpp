/*
 * ParamValue::parse trims whitespace from a URL parameter's text and classifies it in a fixed
 * order: None, True, False, a Python integer literal, a Python float literal, a quoted string, a
 * bracketed literal, and otherwise the raw string. Integers that fit in int64 become integer
 * values, while larger ones up to 2^127-1 in magnitude are kept as literal text. write_float_repr
 * renders a double in Python repr style from the shortest round-trip digits, and format_float_repr
 * wraps that output in a string.
 */
#include "qx/url/param_value.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#include "qx/base/result.hpp"
#include "url_syntax.hpp"

namespace qx {
namespace {

using url_detail::find_first;
using url_detail::NotDigit;
using url_detail::NotZero;
using url_detail::QuotedStops;

// 128 bits let magnitudes up to 2^127-1 accumulate without overflow.
__extension__ using U128 = unsigned __int128;

// 2^127 - 1: the largest magnitude an integer literal may have.
constexpr U128 kMaxMagnitude = (U128{1} << 127) - 1;

constexpr bool is_trimmed(char c) noexcept {
  // The five whitespace characters that are trimmed; vertical tab is not among them.
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr int digit_value(char c, unsigned radix) noexcept {
  // 99 marks a character that is not a hex digit and fails every radix; letters pass only in base
  // 16.
  int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
  return d < static_cast<int>(radix) ? d : -1;
}

// Step 3: a Python int literal. Returns nothing when `t` is not one or its
// magnitude exceeds 2^127-1 (reading stops there, so a megabyte of digits
// costs no more than the first forty and the zeros before them).
std::optional<ParamValue> parse_int(std::string_view t) {
  std::size_t i = 0;
  bool negative = false;
  // t is non-empty here, because parse returns early on an empty trimmed string.
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return std::nullopt;
  unsigned radix = 10;
  // A prefix needs a '0' followed by a letter, so '0' alone stays decimal.
  if (t.size() - i >= 2 && t[i] == '0') {
    switch (t[i + 1]) {
      case 'b': case 'B': radix = 2; break;
      case 'o': case 'O': radix = 8; break;
      case 'x': case 'X': radix = 16; break;
      default: break;
    }
  }
  const bool prefixed = radix != 10;
  if (prefixed) i += 2;
  const std::size_t start = i;
  if (start == t.size()) return std::nullopt;  // "0x" alone

  // magnitude * radix + d <= 2^127-1 exactly when magnitude < limit, or
  // magnitude == limit and d <= last_digit (no 128-bit division per digit).
  U128 limit = kMaxMagnitude / 10;
  unsigned last_digit = 7;
  switch (radix) {
    // Each last_digit is the final digit of 2^127-1 in that radix: 7 in decimal, 1 in binary, 7 in
    // octal and f in hex.
    case 2: limit = kMaxMagnitude / 2, last_digit = 1; break;
    case 8: limit = kMaxMagnitude / 8, last_digit = 7; break;
    case 16: limit = kMaxMagnitude / 16, last_digit = 15; break;
    default: break;
  }
  U128 magnitude = 0;
  bool after_digit = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '_') {
      // An underscore must follow a digit, except a single one right after a 0b, 0o or 0x prefix,
      // as in 0x_ff.
      if (!after_digit && !(prefixed && i == start)) return std::nullopt;
      after_digit = false;
      continue;
    }
    const int d = digit_value(c, radix);
    if (d < 0) return std::nullopt;
    after_digit = true;
    if (d == 0 && magnitude == 0) {
      // Leading zeros add nothing: a run of them is passed a block at a time.
      i += find_first<NotZero>(t.substr(i + 1));
      continue;
    }
    // Stops at the first digit that would pass 2^127-1, so no further digits are read.
    if (magnitude >= limit && (magnitude > limit || static_cast<unsigned>(d) > last_digit)) return std::nullopt;
    magnitude = magnitude * radix + static_cast<unsigned>(d);
  }
  if (!after_digit) return std::nullopt;  // a trailing '_' (digits always precede one)
  if (!prefixed && t[start] == '0' && magnitude != 0) return std::nullopt;  // 007

  constexpr U128 kI64Magnitude = U128{1} << 63;
  // -2^63 is allowed on the negative side, since unsigned negation of 2^63 gives exactly
  // INT64_MIN; so -9223372036854775808 is an integer, while 9223372036854775808 becomes a literal.
  if (negative && magnitude <= kI64Magnitude) {
    return ParamValue::integer(static_cast<std::int64_t>(-static_cast<std::uint64_t>(magnitude)));
  }
  if (!negative && magnitude < kI64Magnitude) return ParamValue::integer(static_cast<std::int64_t>(magnitude));
  // A valid literal outside int64 is kept as the trimmed text, with its sign and underscores.
  return ParamValue::literal(std::string(t));
}

// Decimal order of a float literal's value (digits without '_', no sign):
// positive when |value| >= 1, negative or zero below. Only its sign is used,
// to tell overflow from underflow, so the exponent saturates.
long long decimal_order(std::string_view digits) {
  const std::size_t e = digits.find_first_of("eE");
  const std::string_view mantissa = digits.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t j = e + 1;
    bool negative = false;
    if (digits[j] == '+' || digits[j] == '-') negative = digits[j++] == '-';
    // The exponent is capped at 2^40, far past any double's range, so the accumulation cannot
    // overflow long long.
    for (; j < digits.size(); ++j) exponent = std::min<long long>(exponent * 10 + (digits[j] - '0'), 1LL << 40);
    if (negative) exponent = -exponent;
  }
  const std::size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  const std::size_t first = whole.find_first_not_of('0');
  // With nonzero integer digits, the order is their count after leading zeros plus the exponent:
  // 12.5e3 gives 2+3=5.
  if (first != std::string_view::npos) return static_cast<long long>(whole.size() - first) + exponent;
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  const std::size_t lead = fraction.find_first_not_of('0');
  // Otherwise the order is minus the fraction's leading zeros plus the exponent: 0.00123e2 gives
  // -2+2=0, which is not positive, so underflow maps to zero.
  return -static_cast<long long>(lead == std::string_view::npos ? fraction.size() : lead) + exponent;
}

// Step 4: a Python float literal without inf and nan.
std::optional<double> parse_float(std::string_view t) {
  std::size_t i = 0;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return std::nullopt;
  // Prev records the class of the last character read, which is enough to enforce where '.', 'e',
  // signs and '_' may appear.
  enum class Prev : std::uint8_t { Start, Digit, Dot, E, Sign, Underscore };
  Prev prev = Prev::Start;
  bool dot = false, exp = false, digit = false, underscores = false;
  for (std::size_t j = i; j < t.size(); ++j) {
    const char c = t[j];
    if (is_digit(c)) {
      // The rest of a run of digits a block at a time.
      j += find_first<NotDigit>(t.substr(j + 1));
      prev = Prev::Digit;
      digit = true;
    } else if (c == '.') {
      // At most one dot, before any exponent, placed at the start or after a digit; "1_.5" fails.
      if (dot || exp || (prev != Prev::Start && prev != Prev::Digit)) return std::nullopt;
      dot = true;
      prev = Prev::Dot;
    } else if (c == 'e' || c == 'E') {
      // An exponent needs a digit before it, directly or before a trailing dot, so "1.e5" passes
      // and ".e5" fails.
      if (exp || !(prev == Prev::Digit || (prev == Prev::Dot && digit))) return std::nullopt;
      exp = true;
      prev = Prev::E;
    } else if (c == '+' || c == '-') {
      if (prev != Prev::E) return std::nullopt;
      prev = Prev::Sign;
    } else if (c == '_') {
      if (prev != Prev::Digit) return std::nullopt;
      underscores = true;
      prev = Prev::Underscore;
    } else {
      return std::nullopt;
    }
  }
  if (prev == Prev::Underscore || !digit) return std::nullopt;
  // Without an exponent a dot is required, so "007" is no float either; with an exponent, the text
  // must end in a digit.
  if (exp ? prev != Prev::Digit : !dot) return std::nullopt;

  std::string_view digits = t.substr(i);
  std::string cleaned;
  if (underscores) {
    cleaned.reserve(digits.size());
    for (char c : digits) {
      if (c != '_') cleaned += c;
    }
    digits = cleaned;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike and leaves `value`
    // alone; float() gives an infinity or a zero.
    value = decimal_order(digits) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  // Applying the sign after parsing keeps -0.0 and -inf.
  return negative ? -value : value;
}

}  // namespace

void ParamValue::wrong_kind() { throw InternalError("ParamValue read as another kind"); }

ParamValue ParamValue::parse(std::string_view raw) {
  std::size_t begin = 0, end = raw.size();
  while (begin < end && is_trimmed(raw[begin])) ++begin;
  while (end > begin && is_trimmed(raw[end - 1])) --end;
  const std::string_view t = raw.substr(begin, end - begin);
  if (t.empty()) return str(std::string(raw));

  // Checks run in this order, so "1e5" is a float only because parse_int rejects it.
  if (t == "None") return {};
  if (t == "True") return boolean(true);
  if (t == "False") return boolean(false);
  if (auto value = parse_int(t)) return *std::move(value);
  if (auto value = parse_float(t)) return floating(*value);

  const char first = t.front(), last = t.back();
  if (t.size() >= 2) {
    if ((first == '"' || first == '\'') && last == first) {
      const std::string_view inner = t.substr(1, t.size() - 2);
      const std::size_t stop =
          first == '"' ? find_first<QuotedStops<'"'>>(inner) : find_first<QuotedStops<'\''>>(inner);
      // If find_first reports a QuotedStops character inside the quotes, the raw text is kept
      // whole, with its whitespace and quotes; otherwise the quotes are stripped.
      return str(std::string(stop == inner.size() ? inner : raw));
    }
    if ((first == '(' && last == ')') || (first == '[' && last == ']') || (first == '{' && last == '}')) {
      // Only the end characters are matched; the contents are not checked.
      return literal(std::string(t));
    }
  }
  // Anything else keeps the untrimmed raw text.
  return str(std::string(raw));
}

std::size_t write_float_repr(double x, char* out) noexcept {
  if (std::isnan(x)) {
    std::memcpy(out, "nan", 3);
    return 3;
  }
  if (std::isinf(x)) {
    if (x > 0) {
      std::memcpy(out, "inf", 3);
      return 3;
    }
    std::memcpy(out, "-inf", 4);
    return 4;
  }
  // The shortest round-trip digits in scientific form: d[.ddd]e(+|-)XX.
  char sci[kFloatReprMax];
  const auto [sci_end, ec] = std::to_chars(sci, sci + sizeof sci, std::fabs(x), std::chars_format::scientific);
  (void)ec;  // cannot fail: the buffer holds any double
  char digits[20];
  std::size_t n = 0;
  const char* p = sci;
  for (; *p != 'e'; ++p) {
    // Collects the significant digits without the dot; a shortest round-trip double has at most
    // 17.
    if (*p != '.') digits[n++] = *p;
  }
  ++p;
  const bool exp_negative = *p++ == '-';
  int d = 0;
  for (; p < sci_end; ++p) d = d * 10 + (*p - '0');
  if (exp_negative) d = -d;

  char* o = out;
  if (std::signbit(x)) *o++ = '-';
  const int count = static_cast<int>(n);
  // Exponent form is used when the decimal exponent is below -4 or above 15: 1e16 prints as 1e+16,
  // and 1e15 as 1000000000000000.0.
  if (d < -4 || d > 15) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = d < 0 ? '-' : '+';
    const int magnitude = d < 0 ? -d : d;
    // The exponent takes at least two digits and a third only from 100, so 1e-5 prints as 1e-05.
    if (magnitude >= 100) *o++ = static_cast<char>('0' + magnitude / 100);
    *o++ = static_cast<char>('0' + magnitude / 10 % 10);
    *o++ = static_cast<char>('0' + magnitude % 10);
  } else if (d >= 0 && d < count - 1) {
    // The dot falls inside the digits: 123.45 has digits 12345 and d=2, giving 123.45.
    std::memcpy(o, digits, static_cast<std::size_t>(d) + 1);
    o += d + 1;
    *o++ = '.';
    std::memcpy(o, digits + d + 1, n - static_cast<std::size_t>(d) - 1);
    o += n - static_cast<std::size_t>(d) - 1;
  } else if (d < 0) {
    *o++ = '0';
    *o++ = '.';
    for (int z = 0; z < -d - 1; ++z) *o++ = '0';
    std::memcpy(o, digits, n);
    o += n;
  } else {
    // Integral values pad with zeros and end in ".0": digits 12 with d=3 give 1200.0, and zero
    // itself gives 0.0.
    std::memcpy(o, digits, n);
    o += n;
    for (int z = 0; z < d + 1 - count; ++z) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  }
  return static_cast<std::size_t>(o - out);
}

std::string format_float_repr(double x) {
  char buffer[kFloatReprMax];
  return std::string(buffer, write_float_repr(x, buffer));
}

}  // namespace qx
