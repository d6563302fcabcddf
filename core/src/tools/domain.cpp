#include "qx/tools/domain.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qx/base/thread_slot.hpp"
#include "qx/serialization/utf8.hpp"

namespace qx::tools {

// ---------------------------------------------------------------------------
// Zones

namespace {

// name == zone (when bare words count) or name ends with "." + zone.
constexpr bool in_zone(std::string_view name, std::string_view zone, bool bare_word) noexcept {
  if (!name.ends_with(zone)) return false;
  if (name.size() == zone.size()) return bare_word;
  return name[name.size() - zone.size() - 1] == '.';
}

}  // namespace

bool is_core_domain(std::string_view name) noexcept {
  for (std::string_view zone : kCoreDomainZones) {
    if (in_zone(name, zone, true)) return true;
  }
  return false;
}

bool is_sys_domain(std::string_view name) noexcept {
  for (std::string_view zone : kSysDomainZones) {
    if (in_zone(name, zone, false)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Matching
//
// Cell (t, c) of the match table says whether tokens ..t-1 match exactly
// characters ..c-1 of the name; the answer is cell (T, n). Each row follows
// from the one before it, so two rows suffice. A row is a bit set over the
// positions c (0..n, characters taken so far), 64 to a word, and each token
// turns the previous row into the next with a few word operations:
//   literal x   next = at(x) & (row << 1)         at(x): bit c + 1 for each character c equal to x
//   *           seeds = free & (row << 1); the seeds spread upward through
//               runs of `free` (bit c + 1 for each character c that * may
//               take), which is an addition:
//               next = (((free + seeds) ^ free) | seeds) & free
//   **          every position from the lowest one of `row` up
// Positions only ever move up, so a row without bits ends the match, and
// words below the lowest set one are never looked at again.
//
// This is the plain table's answer, cell for cell; it fills in the order of
// the tokens instead of from the end.

namespace domain_detail {
namespace {

constexpr char32_t kStrayByteBase = 0xdc00;  // stray byte b reads as U+DC00 + b, never a decoded character

// Calls push(character) for each character of `text`; a byte that starts no
// well-formed sequence is a character of its own.
template <class Push>
void decode(std::string_view text, Push&& push) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      push(char32_t{b});
      ++i;
      continue;
    }
    switch (utf8_detail::sequence_length(s + i, n - i)) {
      case 2:
        push(char32_t{b & 0x1fu} << 6 | (s[i + 1] & 0x3fu));
        i += 2;
        break;
      case 3:
        push(char32_t{b & 0x0fu} << 12 | char32_t{s[i + 1] & 0x3fu} << 6 | (s[i + 2] & 0x3fu));
        i += 3;
        break;
      case 4:
        push(char32_t{b & 0x07u} << 18 | char32_t{s[i + 1] & 0x3fu} << 12 | char32_t{s[i + 2] & 0x3fu} << 6 |
             (s[i + 3] & 0x3fu));
        i += 4;
        break;
      default:
        push(kStrayByteBase + b);
        ++i;
        break;
    }
  }
}

bool is_ascii(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  if (n <= 16) return utf8_detail::short_is_ascii(s, n);
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    bits |= word;
  }
  std::uint64_t tail;
  std::memcpy(&tail, s + n - 8, 8);
  return ((bits | tail) & utf8_detail::kHighBits) == 0;
}

// A thread's buffers for matching, kept between calls.
struct MatchScratch {
  std::vector<char32_t> name;         // a decoded non-ASCII name
  std::vector<std::uint64_t> words;  // masks and rows of names of 64 characters or more
};

}  // namespace

// A name ready to be matched against many patterns: its bytes when they are
// all ASCII, else its decoded characters (in the thread's scratch).
struct Name {
  const std::uint8_t* ascii = nullptr;
  const char32_t* wide = nullptr;
  std::size_t size = 0;  // characters
  bool at_sign = false;  // the first byte is '@'
  // The decoded characters while the thread is exiting and has no scratch.
  std::vector<char32_t> own;
};

namespace {

// False for names too long to match anything.
bool prepare(std::string_view text, Name& name) {
  if (text.size() > kMaxDomainNameSize) return false;
  name.at_sign = !text.empty() && text.front() == '@';
  if (is_ascii(text)) {
    name.ascii = reinterpret_cast<const std::uint8_t*>(text.data());
    name.size = text.size();
  } else {
    MatchScratch* scratch = ThreadSlot<MatchScratch>::get();
    std::vector<char32_t>& chars = scratch != nullptr ? scratch->name : name.own;
    chars.clear();
    decode(text, [&chars](char32_t c) { chars.push_back(c); });
    name.wide = chars.data();
    name.size = chars.size();
  }
  return true;
}

}  // namespace

struct Run {
  using P = CompiledDomainPattern;

  // The mask of a character: its slot when the slot has one, else kMaskSlots.
  static std::uint32_t mask_of(const P& p, std::uint8_t c) noexcept { return p.ascii_masks_[c]; }
  static std::uint32_t mask_of(const P& p, char32_t c) noexcept {
    if (c < 0x80) return p.ascii_masks_[c];
    const auto it = std::ranges::lower_bound(p.wide_, c);
    if (it == p.wide_.end() || *it != c) return P::kMaskSlots;
    const auto slot = p.wide_base_ + static_cast<std::uint32_t>(it - p.wide_.begin());
    return slot < P::kMaskSlots ? slot : P::kMaskSlots;
  }

  template <class Char>
  static bool matches(const P& p, const Char* s, std::size_t n) {
    if (p.min_chars_ > n) return false;
    const std::uint32_t* ops = p.ops_.data();
    std::size_t count = p.ops_.size();
    // Literal tokens at either end settle their characters directly.
    if constexpr (std::is_same_v<Char, std::uint8_t>) {
      if (!p.affix_ascii_) return false;  // an ASCII name has no other characters
      if (std::memcmp(s, p.affix_.data(), p.prefix_) != 0) return false;
      if (std::memcmp(s + n - p.suffix_, p.affix_.data() + p.prefix_, p.suffix_) != 0) return false;
    } else {
      for (std::size_t i = 0; i < p.prefix_; ++i) {
        if (s[i] != p.chars_[ops[i]]) return false;
      }
      for (std::size_t i = 1; i <= p.suffix_; ++i) {
        if (s[n - i] != p.chars_[ops[count - i]]) return false;
      }
    }
    ops += p.prefix_;
    count -= p.prefix_ + p.suffix_;
    s += p.prefix_;
    n -= p.prefix_ + p.suffix_;
    if (count == 0) return n == 0;
    if (count == 1 && ops[0] == P::kAnyOp) return true;
    return n < 64 ? one_word(p, s, n, ops, count) : many_words(p, s, n, ops, count);
  }

  // Sets bit c + 1 in the mask of character c, for every character: masks
  // of `words` words each, slot after slot; characters without a mask go to
  // mask `sink`.
  template <class Char>
  static void fill_masks(const P& p, const Char* s, std::size_t n, std::uint64_t* masks, std::size_t words,
                         std::size_t sink) {
#if defined(__SSE2__)
    // ASCII names: each slot the middle uses compares 16 bytes at a time.
    if constexpr (std::is_same_v<Char, std::uint8_t>) {
      if (p.run_slots_.size() <= 16) {
        auto chunk = [&](__m128i bytes, std::size_t at, std::uint32_t keep) {
          const std::size_t pos = at + 1;
          for (std::uint8_t slot : p.run_slots_) {
            // A non-ASCII slot occurs nowhere in an ASCII name; its low byte must not be compared.
            if (p.chars_[slot] >= 0x80) continue;
            const __m128i same = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(p.chars_[slot])));
            const std::uint64_t bits = static_cast<std::uint32_t>(_mm_movemask_epi8(same)) & keep;
            std::uint64_t* m = masks + slot * words + pos / 64;
            m[0] |= bits << (pos % 64);
            if (pos % 64 > 48) m[1] |= bits >> (64 - pos % 64);
          }
        };
        if (n < 16) {
          std::uint8_t buffer[16] = {};
          std::memcpy(buffer, s, n);
          chunk(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer)), 0, (1u << n) - 1);
        } else {
          std::size_t at = 0;
          for (; at + 16 <= n; at += 16) chunk(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)), at, 0xffff);
          // The tail overlaps the last whole chunk; bits set twice agree.
          if (at < n) chunk(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16)), n - 16, 0xffff);
        }
        return;
      }
    }
#endif
    for (std::size_t c = 0; c < n; ++c) {
      const std::size_t pos = c + 1;
      masks[std::min<std::size_t>(mask_of(p, s[c]), sink) * words + pos / 64] |= std::uint64_t{1} << (pos % 64);
    }
  }

  // Names of up to 63 characters: every row is one word.
  template <class Char>
  static bool one_word(const P& p, const Char* s, std::size_t n, const std::uint32_t* ops, std::size_t count) {
    std::uint64_t masks[P::kMaskSlots + 1];
    const std::size_t used = std::min<std::size_t>(p.chars_.size(), P::kMaskSlots);
    std::fill_n(masks, used + 1, 0);  // the slots and the sink
    fill_masks(p, s, n, masks, 1, used);
    const std::uint64_t valid = (std::uint64_t{2} << n) - 1;  // positions 0..n
    const std::uint64_t free = valid & ~std::uint64_t{1} & ~(masks[0] | masks[1] | masks[2]);
    std::uint64_t row = 1;  // no tokens yet: no characters taken
    for (std::size_t t = 0; t < count; ++t) {
      const std::uint32_t op = ops[t];
      const std::uint64_t next = row << 1;
      if (op < P::kMaskSlots) {
        row = masks[op] & next;
      } else if (op == P::kStarOp) {
        const std::uint64_t seeds = free & next;
        row = (((free + seeds) ^ free) | seeds) & free;
      } else if (op == P::kAnyOp) {
        row = valid & (0 - (row & (0 - row)));
      } else {
        const char32_t want = p.chars_[op];
        std::uint64_t bits = next & valid;
        row = 0;
        for (; bits != 0; bits &= bits - 1) {
          const int pos = std::countr_zero(bits);
          if (s[pos - 1] == want) row |= std::uint64_t{1} << pos;
        }
      }
      if (row == 0) return false;
    }
    return (row >> n) & 1;
  }

  template <class Char>
  static bool many_words(const P& p, const Char* s, std::size_t n, const std::uint32_t* ops, std::size_t count) {
    const std::size_t words = n / 64 + 1;
    const std::size_t used = std::min<std::size_t>(p.chars_.size(), P::kMaskSlots);
    MatchScratch* scratch = ThreadSlot<MatchScratch>::get();
    std::vector<std::uint64_t> own;
    std::vector<std::uint64_t>& buffer = scratch != nullptr ? scratch->words : own;
    buffer.assign((used + 4) * words, 0);
    std::uint64_t* masks = buffer.data();  // used + 1 masks, the last for characters without one
    std::uint64_t* free = masks + (used + 1) * words;
    std::uint64_t* row = free + words;
    std::uint64_t* next = row + words;
    fill_masks(p, s, n, masks, words, used);
    const std::uint64_t last = (std::uint64_t{2} << (n % 64)) - 1;  // valid positions of the top word
    for (std::size_t w = 0; w < words; ++w) free[w] = ~(masks[w] | masks[words + w] | masks[2 * words + w]);
    free[0] &= ~std::uint64_t{1};
    free[words - 1] &= last;
    row[0] = 1;
    std::size_t lo = 0;  // the lowest word with a bit; every later row is zero beneath it
    for (std::size_t t = 0; t < count; ++t) {
      const std::uint32_t op = ops[t];
      std::uint64_t carry = 0;  // the bit shifted in from the word beneath
      if (op < P::kMaskSlots) {
        const std::uint64_t* at = masks + op * words;
        for (std::size_t w = lo; w < words; ++w) {
          next[w] = at[w] & (row[w] << 1 | carry);
          carry = row[w] >> 63;
        }
      } else if (op == P::kStarOp) {
        bool add_carry = false;
        for (std::size_t w = lo; w < words; ++w) {
          const std::uint64_t seeds = free[w] & (row[w] << 1 | carry);
          carry = row[w] >> 63;
          std::uint64_t sum;
          const bool c1 = __builtin_add_overflow(free[w], seeds, &sum);
          const bool c2 = __builtin_add_overflow(sum, std::uint64_t{add_carry}, &sum);
          add_carry = c1 || c2;
          next[w] = ((sum ^ free[w]) | seeds) & free[w];
        }
      } else if (op == P::kAnyOp) {
        next[lo] = 0 - (row[lo] & (0 - row[lo]));
        for (std::size_t w = lo + 1; w < words; ++w) next[w] = ~std::uint64_t{0};
        next[words - 1] &= last;
      } else {
        const char32_t want = p.chars_[op];
        for (std::size_t w = lo; w < words; ++w) {
          std::uint64_t bits = (row[w] << 1 | carry) & (w + 1 == words ? last : ~std::uint64_t{0});
          carry = row[w] >> 63;
          next[w] = 0;
          for (; bits != 0; bits &= bits - 1) {
            const int bit = std::countr_zero(bits);
            if (s[w * 64 + static_cast<std::size_t>(bit) - 1] == want) next[w] |= std::uint64_t{1} << bit;
          }
        }
      }
      while (lo < words && next[lo] == 0) ++lo;
      if (lo == words) return false;
      std::swap(row, next);
    }
    return (row[n / 64] >> (n % 64)) & 1;
  }
};

}  // namespace domain_detail

using domain_detail::Name;
using domain_detail::Run;

CompiledDomainPattern CompiledDomainPattern::compile(std::string_view pattern) {
  CompiledDomainPattern p;
  p.at_prefix_ = !pattern.empty() && pattern.front() == '@';
  p.chars_ = {U'.', U'@', U'~'};
  std::array<std::uint32_t, 128> ascii_slot;
  ascii_slot.fill(kAnyOp);
  ascii_slot['.'] = 0;
  ascii_slot['@'] = 1;
  ascii_slot['~'] = 2;

  // Non-ASCII literals are marked with the top bit until their slots are known.
  constexpr std::uint32_t kWideMark = 0x80000000u;
  bool star = false;  // the previous character was a lone '*' not yet emitted
  std::size_t any_tokens = 0;
  auto emit = [&](std::uint32_t op) {
    if (op == kAnyOp) {
      ++any_tokens;
      if (!p.ops_.empty() && p.ops_.back() == kAnyOp) return;  // ** ** matches what ** matches
    }
    p.ops_.push_back(op);
  };
  domain_detail::decode(pattern, [&](char32_t c) {
    if (c == U'*') {
      if (star) {
        emit(kAnyOp);
        star = false;
      } else {
        star = true;
      }
      return;
    }
    if (star) {
      emit(kStarOp);
      star = false;
    }
    if (c < 0x80) {
      if (ascii_slot[c] == kAnyOp) {
        ascii_slot[c] = static_cast<std::uint32_t>(p.chars_.size());
        p.chars_.push_back(c);
      }
      emit(ascii_slot[c]);
    } else {
      p.wide_.push_back(c);
      emit(kWideMark | c);
    }
  });
  if (star) emit(kStarOp);
  p.match_all_ = any_tokens == 1 && p.ops_.size() == 1;

  std::ranges::sort(p.wide_);
  const auto [first, last] = std::ranges::unique(p.wide_);
  p.wide_.erase(first, last);
  p.wide_.shrink_to_fit();
  p.wide_base_ = static_cast<std::uint32_t>(p.chars_.size());
  p.chars_.insert(p.chars_.end(), p.wide_.begin(), p.wide_.end());
  for (std::uint32_t& op : p.ops_) {
    if (op < kStarOp && (op & kWideMark) != 0) {
      const char32_t c = op & ~kWideMark;
      op = p.wide_base_ + static_cast<std::uint32_t>(std::ranges::lower_bound(p.wide_, c) - p.wide_.begin());
    }
  }
  for (std::size_t c = 0; c < 128; ++c) {
    p.ascii_masks_[c] = static_cast<std::uint8_t>(ascii_slot[c] < kMaskSlots ? ascii_slot[c] : kMaskSlots);
  }

  const auto is_literal = [](std::uint32_t op) { return op < kStarOp; };
  p.min_chars_ = static_cast<std::uint32_t>(p.ops_.size() - static_cast<std::size_t>(std::ranges::count(p.ops_, kAnyOp)));
  p.prefix_ = static_cast<std::uint32_t>(std::ranges::find_if_not(p.ops_, is_literal) - p.ops_.begin());
  if (p.prefix_ < p.ops_.size()) {
    p.suffix_ = static_cast<std::uint32_t>(std::ranges::find_if_not(p.ops_.rbegin(), p.ops_.rend(), is_literal) -
                                           p.ops_.rbegin());
  }
  // The masks the middle (between the literal ends) reads.
  std::array<bool, kMaskSlots> needed{};
  for (std::size_t i = p.prefix_; i < p.ops_.size() - p.suffix_; ++i) {
    const std::uint32_t op = p.ops_[i];
    if (op < kMaskSlots) needed[op] = true;
    if (op == kStarOp) needed[0] = needed[1] = needed[2] = true;
  }
  for (std::uint8_t slot = 0; slot < kMaskSlots; ++slot) {
    if (needed[slot]) p.run_slots_.push_back(slot);
  }
  for (std::size_t i = 0; i < p.ops_.size(); ++i) {
    if (i == p.prefix_) i = std::max<std::size_t>(i, p.ops_.size() - p.suffix_);
    if (i >= p.ops_.size()) break;
    const char32_t c = p.chars_[p.ops_[i]];
    p.affix_ascii_ = p.affix_ascii_ && c < 0x80;
    p.affix_.push_back(static_cast<char>(c & 0x7f));
  }
  p.ops_.shrink_to_fit();
  p.chars_.shrink_to_fit();
  return p;
}

bool CompiledDomainPattern::matches(std::string_view name) const {
  if (name.size() > kMaxDomainNameSize) return false;
  if (match_all_) return true;
  if ((!name.empty() && name.front() == '@') != at_prefix_) return false;
  if (min_chars_ > name.size()) return false;  // there are at most as many characters as bytes
  Name prepared;
  (void)domain_detail::prepare(name, prepared);
  return matches(prepared);
}

bool CompiledDomainPattern::matches(const Name& name) const {
  if (match_all_) return true;
  if (name.at_sign != at_prefix_) return false;
  return name.ascii != nullptr ? Run::matches(*this, name.ascii, name.size) : Run::matches(*this, name.wide, name.size);
}

std::vector<std::uint32_t> CompiledDomainPattern::tokens() const {
  std::vector<std::uint32_t> out;
  out.reserve(ops_.size());
  for (std::uint32_t op : ops_) {
    out.push_back(op == kAnyOp ? kAnyToken : op == kStarOp ? kStarToken : static_cast<std::uint32_t>(chars_[op]));
  }
  return out;
}

std::size_t CompiledDomainPattern::memory_size() const noexcept {
  return sizeof(*this) + affix_.capacity() + run_slots_.capacity() + ops_.capacity() * sizeof(std::uint32_t) + (chars_.capacity() + wide_.capacity()) * sizeof(char32_t);
}

// ---------------------------------------------------------------------------
// Cache, list and dict

const CompiledDomainPattern& DomainMatcher::get_or_compile(std::string_view pattern) {
  if (const CompiledDomainPattern* found = cache_.find(pattern)) return *found;
  CompiledDomainPattern compiled = CompiledDomainPattern::compile(pattern);
  // Key, pattern and about two table slots and an entry's worth of bookkeeping.
  const std::size_t cost = pattern.size() + compiled.memory_size() + 64;
  if (cache_.size() + 1 > kMaxEntries || bytes_ + cost > kMaxBytes) {
    cache_.clear();
    bytes_ = 0;
  }
  bytes_ += cost;
  return *cache_.insert(pattern, std::move(compiled)).first;
}

DomainMatcherList::DomainMatcherList(std::span<const std::string_view> patterns) {
  for (std::string_view pattern : patterns) add(pattern);
}

DomainMatcherList::DomainMatcherList(std::span<const std::string> patterns) {
  for (const std::string& pattern : patterns) add(pattern);
}

void DomainMatcherList::add(std::string_view pattern) {
  // A text without '*' matches only itself, so a lookup answers for it.
  if (pattern.find('*') == std::string_view::npos) {
    exact_.insert(pattern, Empty{});
  } else {
    patterns_.push_back(CompiledDomainPattern::compile(pattern));
  }
}

bool DomainMatcherList::match_any(std::string_view name) const {
  if (!exact_.empty() && exact_.find(name) != nullptr) return true;
  if (patterns_.empty()) return false;
  Name prepared;
  if (!domain_detail::prepare(name, prepared)) return false;
  return std::ranges::any_of(patterns_, [&](const CompiledDomainPattern& p) { return p.matches(prepared); });
}

void DomainMatcherDict::add(std::string_view pattern, std::int64_t value) {
  if (pattern.find('*') == std::string_view::npos) {
    exact_.insert(pattern, value);
  } else {
    patterns_.emplace_back(CompiledDomainPattern::compile(pattern), value);
  }
}

std::optional<std::int64_t> DomainMatcherDict::match(std::string_view name) const {
  if (!exact_.empty()) {
    if (const std::int64_t* value = exact_.find(name)) return *value;
  }
  if (patterns_.empty()) return std::nullopt;
  Name prepared;
  if (!domain_detail::prepare(name, prepared)) return std::nullopt;
  for (const auto& [pattern, value] : patterns_) {
    if (pattern.matches(prepared)) return value;
  }
  return std::nullopt;
}

}  // namespace qx::tools
