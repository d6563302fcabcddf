// The scan of long texts for a class of bytes (url_syntax.hpp): with AVX2
// when the processor has it, chosen on the first long scan.
#include "url_syntax.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qx::url_detail {
namespace {

#if defined(__x86_64__)
// The 32-byte blocks of each class, as its block_hits.
template <char... kBytes>
[[nodiscard, gnu::target("avx2"), gnu::always_inline]] inline __m256i wide_hits(AnyOf<kBytes...>,
                                                                                const char* at) noexcept {
  // Unaligned load of 32 bytes, so the caller must leave at least 32 readable bytes from `at`.
  const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  // Each byte of the pack ORs in its own compare, so a lane ends up all ones when it equals any
  // listed byte and zero otherwise.
  __m256i hits = _mm256_setzero_si256();
  ((hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(block, _mm256_set1_epi8(kBytes)))), ...);
  return hits;
}

template <char kLow, char kHigh>
[[nodiscard, gnu::target("avx2"), gnu::always_inline]] inline __m256i wide_hits(Outside<kLow, kHigh>,
                                                                                const char* at) noexcept {
  using Class = Outside<kLow, kHigh>;
  const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  // Adds kShift to every byte and does a signed greater-than compare against kTop, so each lane is
  // all ones where the shifted byte lies above kTop.
  return _mm256_cmpgt_epi8(_mm256_add_epi8(block, _mm256_set1_epi8(Class::kShift)), _mm256_set1_epi8(Class::kTop));
}

// As find_first_narrow with 32-byte blocks, 128 bytes per step; n >= 32.
template <class Stops>
[[nodiscard, gnu::target("avx2")]] std::size_t find_first_avx2(std::string_view text) noexcept {
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Each 128-byte step only tests whether any of its four blocks hits. On a hit it breaks with i
  // still at that step's start, and the 32-byte loop below then finds the exact byte.
  for (; i + 128 <= n; i += 128) {
    const __m256i low = _mm256_or_si256(wide_hits(Stops{}, p + i), wide_hits(Stops{}, p + i + 32));
    const __m256i high = _mm256_or_si256(wide_hits(Stops{}, p + i + 64), wide_hits(Stops{}, p + i + 96));
    const __m256i any = _mm256_or_si256(low, high);
    if (!_mm256_testz_si256(any, any)) break;
  }
  for (; i + 32 <= n; i += 32) {
    // movemask gives one bit per byte, and the lowest set bit is the first hit: a mask of 0b1000
    // returns i + 3.
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(wide_hits(Stops{}, p + i)));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
  if (i == n) return n;
  // The tail is shorter than 32 bytes, so the last full block is reloaded instead (this is valid
  // since n >= 32). The shift drops the bytes already scanned: with n = 40 and i = 32, last is 8
  // and the shift is 24, which leaves the bits of bytes 32 to 39.
  const std::size_t last = n - 32;
  const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(wide_hits(Stops{}, p + last))) >> (i - last);
  return mask != 0 ? i + static_cast<std::size_t>(std::countr_zero(mask)) : n;
}

[[nodiscard]] bool has_avx2() noexcept {
  // A function-local static, so the CPU check runs only on the first call.
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}
#endif

}  // namespace

template <class Stops>
std::size_t find_first_wide(std::string_view text) noexcept {
  // find_first_avx2 needs n >= 32, and this assert requires kWideFrom to be at least that.
  static_assert(kWideFrom >= 32);
#if defined(__x86_64__)
  if (has_avx2()) return find_first_avx2<Stops>(text);
#endif
  return find_first_narrow<Stops>(text);
}

// Explicit instantiations for each stop class, so code in other files links to these definitions.
template std::size_t find_first_wide<EndsOf<kEndsAuthority>>(std::string_view) noexcept;
template std::size_t find_first_wide<EndsOf<kEndsPath>>(std::string_view) noexcept;
template std::size_t find_first_wide<EndsOf<kEndsKey>>(std::string_view) noexcept;
template std::size_t find_first_wide<EndsOf<kEndsValue>>(std::string_view) noexcept;
template std::size_t find_first_wide<NotDigit>(std::string_view) noexcept;
template std::size_t find_first_wide<NotZero>(std::string_view) noexcept;
template std::size_t find_first_wide<QuotedStops<'"'>>(std::string_view) noexcept;
template std::size_t find_first_wide<QuotedStops<'\''>>(std::string_view) noexcept;

}  // namespace qx::url_detail
