// Domain pattern matching. Peers (re, frozenset) run from bench/peers.py.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "qx/tools/domain.hpp"

namespace qx::tools {
namespace {

constexpr std::string_view kPattern = "*.api.**.example.com";
// kName follows the pattern's label layout. The miss case below differs only in "web" for "api"
// and has the same 36-byte length.
constexpr std::string_view kName = "node-17.api.eu-west.prod.example.com";  // 36 bytes

void BM_DomainPatternMatch(benchmark::State& state) {
  // Compiled once outside the loop, so only matches is timed.
  const CompiledDomainPattern pattern = CompiledDomainPattern::compile(kPattern);
  for (auto _ : state) benchmark::DoNotOptimize(pattern.matches(kName));
}
BENCHMARK(BM_DomainPatternMatch);

void BM_DomainPatternMiss(benchmark::State& state) {
  const CompiledDomainPattern pattern = CompiledDomainPattern::compile(kPattern);
  for (auto _ : state) benchmark::DoNotOptimize(pattern.matches("node-17.web.eu-west.prod.example.com"));
}
BENCHMARK(BM_DomainPatternMiss);

void BM_DomainMatcherCached(benchmark::State& state) {
  // One matcher lives across all iterations. Whatever get_or_compile keeps from the first call is
  // reused by the rest; compare with BM_DomainPatternCompile.
  DomainMatcher matcher;
  for (auto _ : state) benchmark::DoNotOptimize(matcher.get_or_compile(kPattern).matches(kName));
}
BENCHMARK(BM_DomainMatcherCached);

void BM_DomainPatternCompile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CompiledDomainPattern::compile(kPattern));
}
BENCHMARK(BM_DomainPatternCompile);

// 1,000 exact names and 100 patterns, as in a server's routing table.
const DomainMatcherList& routing_list() {
  // The lambda runs once, on the first call, and both list benchmarks share the result.
  static const DomainMatcherList list = [] {
    std::vector<std::string> texts;
    // These are the exact names host0.svc.example.com through host999.svc.example.com.
    for (int i = 0; i < 1000; ++i) texts.push_back("host" + std::to_string(i) + ".svc.example.com");
    // These are the patterns *.api0.**.example.com through *.api99.**.example.com.
    for (int i = 0; i < 100; ++i) texts.push_back("*.api" + std::to_string(i) + ".**.example.com");
    return DomainMatcherList(std::span<const std::string>(texts));
  }();
  return list;
}

void BM_DomainListExactHit(benchmark::State& state) {
  const DomainMatcherList& list = routing_list();
  // This name is the exact entry made at i=517.
  for (auto _ : state) benchmark::DoNotOptimize(list.match_any("host517.svc.example.com"));
}
BENCHMARK(BM_DomainListExactHit);

void BM_DomainListMiss(benchmark::State& state) {
  const DomainMatcherList& list = routing_list();
  // Its second label is "api", which equals none of api0 to api99. It is not one of the host names
  // either.
  for (auto _ : state) benchmark::DoNotOptimize(list.match_any("node-17.api.eu-west.prod.example.com"));
}
BENCHMARK(BM_DomainListMiss);

// The T x N worst case: 4,096 x (** a) against 8,192 characters.
void BM_DomainPatternWorstCase(benchmark::State& state) {
  std::string text;
  // 4,096 repetitions of "**a" make a 12,288-character pattern, tried below against 8,192 'a'
  // characters.
  for (int i = 0; i < 4096; ++i) text += "**a";
  const CompiledDomainPattern pattern = CompiledDomainPattern::compile(text);
  const std::string name(8192, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(pattern.matches(name));
}
BENCHMARK(BM_DomainPatternWorstCase);

// The keyed hash every exact-name lookup and cache probe starts with.
void BM_KeyedHash(benchmark::State& state) {
  // The name is one of the routing list's exact names.
  for (auto _ : state) benchmark::DoNotOptimize(keyed_hash("host517.svc.example.com"));
}
BENCHMARK(BM_KeyedHash);

}  // namespace
}  // namespace qx::tools
