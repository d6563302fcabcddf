// URL parsing and writing: 4,096 distinct URLs of the usual shape (~57 bytes:
// names, IPv4 and bracketed IPv6 hosts, optional ports, 1-4 path segments,
// 0-3 typed parameters, some fragments), and one hostile query of a megabyte
// of distinct keys for the index; single parses and writes of long values.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "qx/url/url.hpp"
#include "throughput.hpp"

namespace {

using namespace qx;

std::vector<std::string> sample_urls() {
  static const char* const kWords[] = {"api", "users", "accounts", "v2", "search", "orders", "reports", "profile"};
  static const char* const kNames[] = {"svc.example.net", "node-7.cluster", "db-primary", "cache.local"};
  std::mt19937 rng(2111);
  auto pick = [&](std::size_t n) { return rng() % n; };
  std::vector<std::string> out;
  for (int i = 0; i < 4096; ++i) {
    std::string url = pick(4) == 0 ? "qx:quik~api~qx://" : "qx://";
    switch (pick(3)) {
      case 0: url += kNames[pick(4)]; break;
      case 1: url += std::to_string(pick(256)) + "." + std::to_string(pick(256)) + ".0." + std::to_string(pick(256)); break;
      default: url += "[fe80::" + std::to_string(pick(10000)) + "]"; break;
    }
    if (pick(2) == 0) url += ":" + std::to_string(1000 + pick(60000));
    for (std::size_t s = 0, n = 1 + pick(4); s < n; ++s) url += std::string("/") + kWords[pick(8)];
    for (std::size_t p = 0, n = pick(4); p < n; ++p) {
      url += p == 0 ? "?" : "&";
      switch (pick(4)) {
        case 0: url += "user_id=" + std::to_string(pick(100000)); break;
        case 1: url += "score=" + std::to_string(pick(1000)) + ".5"; break;
        case 2: url += "flag=True"; break;
        default: url += std::string("query=") + kWords[pick(8)]; break;
      }
    }
    if (pick(4) == 0) url += "#top";
    out.push_back(std::move(url));
  }
  return out;
}

std::size_t total_bytes(const std::vector<std::string>& urls) {
  std::size_t n = 0;
  for (const auto& u : urls) n += u.size();
  return n;
}

void BM_UrlParse(benchmark::State& state) {
  const auto urls = sample_urls();
  for (auto _ : state) {
    for (const auto& text : urls) {
      auto url = Url::parse(text);
      benchmark::DoNotOptimize(url);
    }
  }
  qx::bench::set_items_per_iteration(state, urls.size());
  qx::bench::set_bytes_per_iteration(state, total_bytes(urls));
}
BENCHMARK(BM_UrlParse);

// The request writer's way: every part appended to one warm buffer.
void BM_UrlWriteParts(benchmark::State& state) {
  std::vector<Url> urls;
  for (const auto& text : sample_urls()) urls.push_back(*Url::parse(text));
  ByteBuffer out;
  for (auto _ : state) {
    for (const auto& url : urls) {
      out.clear();
      url.write_parts(UrlPart::kAll, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  qx::bench::set_items_per_iteration(state, urls.size());
}
BENCHMARK(BM_UrlWriteParts);

void BM_UrlBuild(benchmark::State& state) {
  std::vector<Url> urls;
  for (const auto& text : sample_urls()) urls.push_back(*Url::parse(text));
  for (auto _ : state) {
    for (const auto& url : urls) {
      auto text = url.build(UrlPart::kAll);
      benchmark::DoNotOptimize(text.data());
    }
  }
  qx::bench::set_items_per_iteration(state, urls.size());
}
BENCHMARK(BM_UrlBuild);

// One checked write of a value of range(1) bytes: the fragment (copied, not
// checked), the path and a parameter value (each scanned for the bytes that
// would end it). The cost per byte of the last two against the first is the
// check's.
void BM_UrlWriteLong(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(1)), 'a');
  const std::string path = "/" + text;
  Url url = *Url::parse("qx://h/p?a=1#f");
  for (auto _ : state) {
    Status<UrlError> done;
    switch (state.range(0)) {
      case 0: done = url.set_fragment(text); break;
      case 1: done = url.set_path(path); break;
      default: done = url.set_param("q", ParamValue::str(text)); break;
    }
    benchmark::DoNotOptimize(done);
    benchmark::ClobberMemory();
  }
  qx::bench::set_bytes_per_iteration(state, text.size());
}
BENCHMARK(BM_UrlWriteLong)->ArgNames({"part", "bytes"})->ArgsProduct({{0, 1, 2}, {16, 100, 100000}});

// One parse of a URL whose fragment, path, parameter key or value holds
// range(1) bytes: the fragment is only copied; the others are scanned for
// the bytes that end them, and a value is read as a literal as well (all
// digits: tried as a number; quoted: checked inside). The cost per byte of
// each against the fragment's is the scan's and the reading's.
void BM_UrlParseLong(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(1));
  const std::string text(n, 'a');
  std::string url;
  switch (state.range(0)) {
    case 0: url = "qx://h/p#" + text; break;
    case 1: url = "qx://h/" + text; break;
    case 2: url = "qx://h/p?" + text + "=1"; break;
    case 3: url = "qx://h/p?q=" + text; break;
    case 4: url = "qx://h/p?q=" + std::string(n, '7'); break;
    default: url = "qx://h/p?q='" + text + "'"; break;
  }
  for (auto _ : state) {
    auto parsed = Url::parse(url);
    benchmark::DoNotOptimize(parsed);
  }
  qx::bench::set_bytes_per_iteration(state, n);
}
BENCHMARK(BM_UrlParseLong)
    ->ArgNames({"part", "bytes"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {100, 100000}});

// A megabyte query of distinct keys, then of one key repeated: both linear.
void BM_UrlHostileQuery(benchmark::State& state) {
  std::string text = "qx://h/?";
  for (int i = 0; text.size() < (1u << 20); ++i) {
    text += state.range(0) == 0 ? "k" + std::to_string(i) + "=" + std::to_string(i) + "&" : "k=1&";
  }
  for (auto _ : state) {
    auto url = Url::parse(text);
    benchmark::DoNotOptimize(url);
  }
  qx::bench::set_bytes_per_iteration(state, text.size());
}
BENCHMARK(BM_UrlHostileQuery)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
