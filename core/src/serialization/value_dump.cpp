/*
 * Renders a Value or ValueRef as readable text, one fixed form per variant alternative, with
 * containers and Nested values printed by recursing into write. Bytes print as lowercase hex,
 * strings print quoted with escapes, and integers, unsigned integers and floats each print in
 * their own form so they cannot be confused.
 */
#include "qx/serialization/value_dump.hpp"

#include <charconv>
#include <cmath>
#include <variant>

namespace qx {
namespace {

// Emits two lowercase digits per byte, high nibble first. For example, 0x3a becomes "3a".
void hex(std::string& out, ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

// Escapes quote and backslash with a backslash and copies bytes 0x20..0x7e as they are. Every
// other byte becomes \x plus two hex digits, so a newline prints as \x0a and UTF-8 text prints
// byte by byte.
void quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      hex(out, ByteView(&byte, 1));
    }
  }
  out += '"';
}

void number(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[32];
  // to_chars gives the shortest form that reads back to the same double. For example, 2.0 gives
  // "2", which then becomes "2.0", while 1e+20 already has an 'e' and is left alone.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // Keep floats apart from integers.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Templated on Storage so that Value and ValueRef share one printer.
template <class Storage>
void write(std::string& out, const BasicValue<Storage>& value) {
  using V = BasicValue<Storage>;
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, typename V::Nil>) {
          out += "nil";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          // The suffix tells unsigned 5 ("5u") apart from signed 5 ("5").
          out += std::to_string(x);
          out += 'u';
        } else if constexpr (std::is_same_v<T, double>) {
          number(out, x);
        } else if constexpr (std::is_same_v<T, typename V::Str>) {
          quoted(out, std::string_view(x));
        } else if constexpr (std::is_same_v<T, typename V::BinBytes>) {
          out += "bin(";
          hex(out, ByteView(x));
          out += ')';
        } else if constexpr (std::is_same_v<T, typename V::Array>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i != 0) out += ", ";
            write(out, x[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, typename V::Map>) {
          out += '{';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i != 0) out += ", ";
            write(out, x[i].first);
            out += ": ";
            write(out, x[i].second);
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          // Prints as ts(seconds, nanoseconds), with both fields unchanged.
          out += "ts(" + std::to_string(x.seconds) + ", " + std::to_string(x.nanoseconds) + ")";
        } else if constexpr (std::is_same_v<T, typename V::Ext>) {
          out += "ext(" + std::to_string(x.type) + ", ";
          hex(out, ByteView(x.payload));
          out += ')';
        } else if constexpr (std::is_same_v<T, typename V::BigInt>) {
          out += "bigint(";
          hex(out, ByteView(x.payload));
          out += ')';
        } else if constexpr (std::is_same_v<T, typename V::U256>) {
          out += "u256(";
          hex(out, ByteView(x.bytes));
          out += ')';
        } else {
          // Any alternative not handled above fails to compile here.
          static_assert(std::is_same_v<T, typename V::Nested>);
          out += "nested(";
          write(out, *x);
          out += ')';
        }
      },
      value.variant());
}

}  // namespace

// Builds the text into a fresh string each call.
std::string dump(const Value& value) {
  std::string out;
  write(out, value);
  return out;
}

std::string dump(const ValueRef& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace qx
