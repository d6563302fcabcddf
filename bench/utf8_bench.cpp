// UTF-8 validation with measuring (utf8_scan): short words of Cyrillic and
// CJK text as MessagePack str values carry them, a mixed ASCII / non-ASCII
// sentence, and a 16-byte ASCII key.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "qx/serialization/utf8.hpp"
#include "throughput.hpp"

namespace {

// UTF-8 of one code point below U+10000.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// 2..11 code points each, from U+0430.. (Cyrillic) or U+4E00.. (CJK).
std::vector<std::string> words(std::uint32_t base, std::uint32_t span) {
  std::mt19937 rng(7);
  std::vector<std::string> out(1000);
  for (std::string& w : out) {
    const int n = 2 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) append_utf8(w, base + static_cast<std::uint32_t>(rng() % span));
  }
  return out;
}

void scan_all(benchmark::State& state, const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const std::string& t : texts) bytes += t.size();
  for (auto _ : state) {
    for (const std::string& t : texts) {
      benchmark::DoNotOptimize(qx::utf8_scan(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
    }
  }
  qx::bench::set_bytes_per_iteration(state, bytes);
  qx::bench::set_items_per_iteration(state, texts.size());
}

void Utf8ScanCyrillicWords(benchmark::State& state) { scan_all(state, words(0x430, 32)); }
void Utf8ScanCjkWords(benchmark::State& state) { scan_all(state, words(0x4e00, 400)); }
void Utf8ScanMixedSentence(benchmark::State& state) {
  scan_all(state, {"São rust путешествия coffee music данные runner books команда team 开发 数据 travel"});
}
void Utf8ScanAsciiKey(benchmark::State& state) { scan_all(state, {"created_at_utc16"}); }

}  // namespace

BENCHMARK(Utf8ScanCyrillicWords);
BENCHMARK(Utf8ScanCjkWords);
BENCHMARK(Utf8ScanMixedSentence);
BENCHMARK(Utf8ScanAsciiKey);
