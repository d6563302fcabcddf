#pragma once
// Argument descriptions, read at compile time from the text signature that
// starts a member's docstring, so the docstring Python shows and the binding
// can never disagree. No Python in here.
//
//   "msgpack_decode(data, raw_str=False)\n--\n\n..."   module function
//   "field($self, key)\n--\n\n..."                        method ($self skipped)
//   "Url(url=None)\n--\n\n..."                            class (constructor)
//   "f(a, b, /, c=0, *, d, e=None)"                      '/' and '*' markers
//
// A parameter with "=" is optional (the text after "=" is only shown, never
// parsed); required ones must come first. "*args" and "**kwargs" are refused.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qx::bind {

inline constexpr std::size_t kMaxParams = 16;

/// One member's parameters. Names are positional ones in order, then the
/// keyword-only ones; they point into the docstring, which is static.
struct ArgSpec {
  std::string_view func;  // "msgpack_decode", "field", "__new__"
  std::string_view cls;   // "Cookies"; empty for module functions
  std::array<std::string_view, kMaxParams> names{};
  std::uint8_t n_positional = 0;
  std::uint8_t n_positional_only = 0;
  std::uint8_t n_required = 0;  // leading required positional parameters
  std::uint8_t n_kwonly = 0;
  std::uint16_t kwonly_required = 0;  // bit i: keyword-only parameter i is required
  bool has_receiver = false;          // "$self" (or another "$" name) came first

  [[nodiscard]] constexpr std::size_t total() const noexcept { return n_positional + n_kwonly; }

  /// Whether parameter i (positional, then keyword-only) must be given.
  [[nodiscard]] constexpr bool required(std::size_t i) const noexcept {
    return i < n_positional ? i < n_required : ((kwonly_required >> (i - n_positional)) & 1u) != 0;
  }
};

namespace detail {

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

constexpr bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr bool is_identifier(std::string_view s) {
  if (s.empty() || (s.front() >= '0' && s.front() <= '9')) return false;
  for (char c : s) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

// Throwing in a constant evaluation stops the build with this text.
[[noreturn]] inline void signature_error(const char* what) { throw what; }

}  // namespace detail

/// The name before "(" of a text signature.
constexpr std::string_view signature_name(std::string_view doc) {
  const std::size_t open = doc.find('(');
  if (open == std::string_view::npos) detail::signature_error("text signature without '('");
  const std::string_view name = doc.substr(0, open);
  if (!detail::is_identifier(name)) detail::signature_error("text signature name is not an identifier");
  return name;
}

/// Parses the text signature at the start of `doc`. `cls` is the class name
/// shown in error texts (empty for module functions); `func`, when given,
/// replaces the signature's own name (constructors are "__new__").
constexpr ArgSpec parse_signature(std::string_view doc, std::string_view cls = {},
                                  std::string_view func = {}) {
  using detail::signature_error;
  ArgSpec spec;
  spec.cls = cls;
  const std::string_view name = signature_name(doc);
  spec.func = func.empty() ? name : func;

  // The parameter list ends at the ')' that closes the first '(' (defaults may
  // hold brackets and quoted text).
  std::size_t pos = name.size() + 1;
  int depth = 0;
  char quote = 0;
  std::size_t start = pos;
  bool seen_default = false;
  bool kwonly = false;
  bool first = true;
  bool done = false;
  auto take = [&](std::string_view item) {
    item = detail::trim(item);
    const bool was_first = first;
    first = false;
    if (item.empty()) {
      if (spec.total() == 0 && !spec.has_receiver && !kwonly) return;  // "f()"
      signature_error("empty parameter in text signature");
    }
    if (item.front() == '$') {
      if (!was_first) signature_error("'$' parameter must come first");
      spec.has_receiver = true;
      return;
    }
    if (item == "/") {
      if (kwonly || spec.n_positional_only != 0) signature_error("misplaced '/'");
      spec.n_positional_only = spec.n_positional;
      return;
    }
    if (item == "*") {
      if (kwonly) signature_error("second '*'");
      kwonly = true;
      return;
    }
    if (item.front() == '*') signature_error("*args and **kwargs are not supported");
    const std::size_t eq = item.find('=');
    const bool optional = eq != std::string_view::npos;
    const std::string_view pname = detail::trim(item.substr(0, optional ? eq : item.size()));
    if (!detail::is_identifier(pname)) signature_error("parameter name is not an identifier");
    if (optional && detail::trim(item.substr(eq + 1)).empty()) signature_error("empty default");
    if (spec.total() == kMaxParams) signature_error("too many parameters");
    for (std::size_t i = 0; i < spec.total(); ++i) {
      if (spec.names[i] == pname) signature_error("repeated parameter name");
    }
    spec.names[spec.total()] = pname;
    if (kwonly) {
      if (!optional) spec.kwonly_required = static_cast<std::uint16_t>(spec.kwonly_required | (1u << spec.n_kwonly));
      ++spec.n_kwonly;
    } else {
      if (!optional) {
        if (seen_default) signature_error("required parameter after an optional one");
        ++spec.n_required;
      } else {
        seen_default = true;
      }
      ++spec.n_positional;
    }
  };
  for (; pos < doc.size(); ++pos) {
    const char c = doc[pos];
    if (quote != 0) {
      if (c == '\\') {
        ++pos;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\n') break;
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ')') {
      if (depth == 0) {
        take(doc.substr(start, pos - start));
        done = true;
        break;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      take(doc.substr(start, pos - start));
      start = pos + 1;
    }
  }
  if (!done) signature_error("text signature without closing ')'");
  if (kwonly && spec.n_kwonly == 0) signature_error("'*' without keyword-only parameters");
  return spec;
}

/// Whether `doc` carries its text signature the way the interpreter reads it:
/// the signature line, then "--" and an empty line.
constexpr bool has_signature_block(std::string_view doc) {
  const std::size_t end = doc.find('\n');
  return end != std::string_view::npos && doc.substr(end).starts_with("\n--\n\n") &&
         doc.substr(0, end).ends_with(")");
}

/// A NUL-terminated copy of a short name, usable as a C string in method
/// tables.
template <std::size_t N = 64>
struct CName {
  std::array<char, N> text{};
  constexpr explicit CName(std::string_view s) {
    if (s.size() >= N) detail::signature_error("name too long");
    for (std::size_t i = 0; i < s.size(); ++i) text[i] = s[i];
  }
  [[nodiscard]] constexpr const char* c_str() const noexcept { return text.data(); }
};

/// A string usable as a template argument: property names, slot parameter
/// names ("key", "value").
template <std::size_t N>
struct FixedName {
  char text[N]{};
  constexpr FixedName(const char (&s)[N]) {  // NOLINT: implicit on purpose
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  [[nodiscard]] constexpr std::string_view view() const noexcept { return {text, N - 1}; }
  [[nodiscard]] constexpr const char* c_str() const noexcept { return text; }
};

}  // namespace qx::bind
