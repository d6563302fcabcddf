#pragma once
// Domain names: the protocol's zones and the wildcard patterns servers use to
// pick rules by name.
//
// Pattern language (case-sensitive, on Unicode characters):
//   literal  any character but '*'   exactly that character
//   *        a lone '*'              one or more characters, none of them '.', '@' or '~'
//   **       "**"                    any characters, none at all included
// "**" is read before "*": "***" is ** then *. A pattern that begins with '@'
// matches only names that begin with '@', and every other pattern but "**"
// only names that do not. Names over kMaxDomainNameSize bytes never match.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/base/keyed_hash.hpp"

namespace qx::tools {

/// The core zones: a name is a core name when it is one of these words or
/// ends with a dot followed by one.
inline constexpr std::array<std::string_view, 4> kCoreDomainZones = {"core", "vz", "vzis", "abs"};
/// The system zones: a name ends with a dot followed by one of these.
inline constexpr std::array<std::string_view, 2> kSysDomainZones = {"qx", "sys"};
/// The public zones of the protocol's own names.
inline constexpr std::array<std::string_view, 3> kQxDomainZones = {"com", "net", "gov"};

/// True for "core", "vz", "vzis", "abs" and names ending in "." + one of
/// them. Byte-wise and case-sensitive: "score" and "CORE" are not core names.
[[nodiscard]] bool is_core_domain(std::string_view name) noexcept;

/// True for names ending in ".qx" or ".sys"; the dot is required, so the bare
/// words are not system names while ".qx" is.
[[nodiscard]] bool is_sys_domain(std::string_view name) noexcept;

/// Names longer than this many bytes match no pattern.
inline constexpr std::size_t kMaxDomainNameSize = 8192;

namespace domain_detail {
struct Name;
struct Run;
}  // namespace domain_detail

/// A compiled pattern. Every text is a valid pattern; text that is not UTF-8
/// is read with each stray byte as a character of its own (so it can only
/// equal the same stray byte in a name).
class CompiledDomainPattern {
 public:
  /// Token values of tokens(): a literal is its code point.
  static constexpr std::uint32_t kStarToken = 0x110000;
  static constexpr std::uint32_t kAnyToken = 0x110001;

  [[nodiscard]] static CompiledDomainPattern compile(std::string_view pattern);

  /// Whether the pattern matches the whole of `name`.
  [[nodiscard]] bool matches(std::string_view name) const;

  /// The pattern text began with '@'.
  [[nodiscard]] bool at_prefix() const noexcept { return at_prefix_; }
  /// The pattern was exactly "**": it matches every name up to the size limit.
  [[nodiscard]] bool match_all() const noexcept { return match_all_; }
  /// The tokens in order, runs of ** merged into one (they match the same).
  [[nodiscard]] std::vector<std::uint32_t> tokens() const;
  /// Heap bytes held, for caches that bound their size.
  [[nodiscard]] std::size_t memory_size() const noexcept;

 private:
  friend struct domain_detail::Run;
  friend class DomainMatcherList;
  friend class DomainMatcherDict;

  [[nodiscard]] bool matches(const domain_detail::Name& name) const;

  // A literal token is the index of its character in chars_ (a "slot");
  // slots 0..2 are always '.', '@' and '~', which a * never takes.
  static constexpr std::uint32_t kStarOp = 0xffffffffu - 1;
  static constexpr std::uint32_t kAnyOp = 0xffffffffu;
  // Slots below this get a bit mask of their positions in the name.
  static constexpr std::uint32_t kMaskSlots = 64;

  std::vector<std::uint32_t> ops_;
  std::vector<char32_t> chars_;                  // the character of each slot: ASCII first, then wide_
  std::vector<char32_t> wide_;                   // the non-ASCII slot characters, sorted
  std::array<std::uint8_t, 128> ascii_masks_{};  // ASCII character -> its mask, kMaskSlots for none
  std::uint32_t wide_base_ = 0;                  // slot of wide_[0]
  std::uint32_t min_chars_ = 0;  // tokens that take at least one character each
  std::uint32_t prefix_ = 0;     // leading literal tokens
  std::uint32_t suffix_ = 0;     // trailing literal tokens (0 when every token is literal)
  bool affix_ascii_ = true;      // every prefix and suffix literal is ASCII
  std::string affix_;            // then: the prefix literals, then the suffix literals
  std::vector<std::uint8_t> run_slots_;  // the masks the tokens between the literal ends read
  bool at_prefix_ = false;
  bool match_all_ = false;
};

/// A cache of compiled patterns by their exact text. It holds at most
/// kMaxEntries patterns and about kMaxBytes; an insertion that would pass
/// either first empties it (texts from requests cannot grow it without end).
class DomainMatcher {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;

  /// The compiled form of `pattern`, compiled and stored when new. The
  /// reference lives until the next call.
  [[nodiscard]] const CompiledDomainPattern& get_or_compile(std::string_view pattern);

  [[nodiscard]] std::size_t size() const noexcept { return cache_.size(); }

 private:
  KeyedStringMap<CompiledDomainPattern> cache_;
  std::size_t bytes_ = 0;  // texts plus compiled patterns
};

/// A fixed set of patterns: texts without '*' are kept as exact names (one
/// hash lookup, no size limit), the others are compiled and tried in order.
class DomainMatcherList {
 public:
  DomainMatcherList() = default;
  explicit DomainMatcherList(std::span<const std::string_view> patterns);
  explicit DomainMatcherList(std::span<const std::string> patterns);

  void add(std::string_view pattern);
  /// Whether the name equals an exact entry or matches a pattern.
  [[nodiscard]] bool match_any(std::string_view name) const;

 private:
  struct Empty {};
  KeyedStringMap<Empty> exact_;
  std::vector<CompiledDomainPattern> patterns_;
};

/// Patterns with values: an exact entry wins over the patterns, which are
/// tried in the order they were added.
class DomainMatcherDict {
 public:
  /// Adds `pattern` with `value`; a repeated exact name keeps its first value.
  void add(std::string_view pattern, std::int64_t value);
  [[nodiscard]] std::optional<std::int64_t> match(std::string_view name) const;

 private:
  KeyedStringMap<std::int64_t> exact_;
  std::vector<std::pair<CompiledDomainPattern, std::int64_t>> patterns_;
};

}  // namespace qx::tools
