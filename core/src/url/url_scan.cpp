// The scan of long URL parts for the bytes that end them (url_syntax.hpp):
// with AVX2 when the processor has it, chosen on the first long scan.
#include "url_syntax.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qx::url_detail {
namespace {

#if defined(__x86_64__)
template <std::uint8_t kBits>
[[nodiscard, gnu::target("avx2"), gnu::always_inline]] inline __m256i wide_hits(const char* at) noexcept {
  constexpr EndBytes kSet = end_bytes(kBits);
  const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  __m256i hits = _mm256_cmpeq_epi8(block, _mm256_set1_epi8(kSet.bytes[0]));
  for (std::size_t k = 1; k < kSet.count; ++k) {
    hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(block, _mm256_set1_epi8(kSet.bytes[k])));
  }
  return hits;
}

// As find_end_narrow with 32-byte blocks, 128 bytes per step; n >= 32.
template <std::uint8_t kBits>
[[nodiscard, gnu::target("avx2")]] std::size_t find_end_avx2(std::string_view text) noexcept {
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m256i any = _mm256_or_si256(_mm256_or_si256(wide_hits<kBits>(p + i), wide_hits<kBits>(p + i + 32)),
                                        _mm256_or_si256(wide_hits<kBits>(p + i + 64), wide_hits<kBits>(p + i + 96)));
    if (!_mm256_testz_si256(any, any)) break;
  }
  for (; i + 32 <= n; i += 32) {
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(wide_hits<kBits>(p + i)));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
  if (i == n) return n;
  const std::size_t last = n - 32;
  const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(wide_hits<kBits>(p + last))) >> (i - last);
  return mask != 0 ? i + static_cast<std::size_t>(std::countr_zero(mask)) : n;
}

[[nodiscard]] bool has_avx2() noexcept {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}
#endif

}  // namespace

template <std::uint8_t kBits>
std::size_t find_end_wide(std::string_view text) noexcept {
  static_assert(kWideFrom >= 32);
#if defined(__x86_64__)
  if (has_avx2()) return find_end_avx2<kBits>(text);
#endif
  return find_end_narrow<kBits>(text);
}

template std::size_t find_end_wide<kEndsAuthority>(std::string_view) noexcept;
template std::size_t find_end_wide<kEndsPath>(std::string_view) noexcept;
template std::size_t find_end_wide<kEndsKey>(std::string_view) noexcept;
template std::size_t find_end_wide<kEndsValue>(std::string_view) noexcept;

}  // namespace qx::url_detail
