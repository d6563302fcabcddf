// Cookie sets of the sizes requests carry: 3 cookies (about 120 bytes) and 50
// (about 1.3 KB). The argument is the number of cookies. Reads and edits of
// one key should stay close to the cost of the index walk; the whole-set
// operations grow with the set. Keys takes its own, larger sizes: its cost
// per key should not grow with the number of keys.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "qx/cookies/cookies.hpp"
#include "qx/fdmap/dict_view.hpp"

namespace {

std::string name_of(int i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "cookie_%02d", i);
  return buf;
}

// The small set looks like a request's: a session token, the client map and
// a flag; the large one adds plain str cookies.
qx::Value::Map pairs_for(int count) {
  qx::Value::Map pairs;
  pairs.emplace_back(qx::Value::str("session"), qx::Value::str(std::string(40, 's')));
  qx::Value::Map client;
  client.emplace_back(qx::Value::str("domain"), qx::Value::str("app.example.test"));
  client.emplace_back(qx::Value::str("remote_addr"),
                      qx::Value::array({qx::Value::str("192.0.2.10"), qx::Value::integer(443)}));
  pairs.emplace_back(qx::Value::str("client"), qx::Value::map(std::move(client)));
  pairs.emplace_back(qx::Value::str("theme"), qx::Value::str("dark"));
  for (int i = 3; i < count; ++i) pairs.emplace_back(qx::Value::str(name_of(i)), qx::Value::str("value-of-cookie"));
  return pairs;
}

const qx::Cookies& cookies_for(int count) {
  static std::map<int, qx::Cookies> cache;  // filled before any timing, one thread
  auto [at, fresh] = cache.try_emplace(count);
  if (fresh) {
    auto encoded = qx::encode_cookie_map(pairs_for(count));
    if (!encoded) std::abort();
    at->second = std::move(*encoded);
  }
  return at->second;
}

int count_of(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

void BM_Field(benchmark::State& state) {
  const qx::Cookies& cookies = cookies_for(count_of(state));
  for (auto _ : state) {
    auto value = cookies.field("theme");
    benchmark::DoNotOptimize(value);
  }
  state.counters["blob_bytes"] = static_cast<double>(cookies.bytes().size());
}

void BM_PathValue(benchmark::State& state) {
  const qx::Cookies& cookies = cookies_for(count_of(state));
  const std::string_view path[] = {"client", "domain"};
  for (auto _ : state) {
    auto value = qx::cookie_path_value(cookies.bytes(), path);
    benchmark::DoNotOptimize(value);
  }
}

void BM_Set(benchmark::State& state) {
  const qx::Cookies& base = cookies_for(count_of(state));
  for (auto _ : state) {
    qx::Cookies cookies = base;
    if (!cookies.set("theme", qx::Value::str("light"))) std::abort();
    benchmark::DoNotOptimize(cookies);
  }
}

void BM_SetPath(benchmark::State& state) {
  const qx::Cookies& base = cookies_for(count_of(state));
  const std::string_view path[] = {"client", "client-type"};
  for (auto _ : state) {
    qx::Cookies cookies = base;
    if (!cookies.set_path(path, qx::Value::integer(2))) std::abort();
    benchmark::DoNotOptimize(cookies);
  }
}

void BM_DecodedEntries(benchmark::State& state) {
  const qx::Cookies& cookies = cookies_for(count_of(state));
  for (auto _ : state) {
    auto map = cookies.decoded_entries();
    benchmark::DoNotOptimize(map);
  }
}

void BM_EncodeCookieMap(benchmark::State& state) {
  const qx::Value::Map pairs = pairs_for(count_of(state));
  for (auto _ : state) {
    auto cookies = qx::encode_cookie_map(pairs);
    benchmark::DoNotOptimize(cookies);
  }
}

void BM_Keys(benchmark::State& state) {
  const qx::Cookies& cookies = cookies_for(count_of(state));
  for (auto _ : state) {
    auto keys = cookies.keys();
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The walk Keys makes, without collecting: what the distinct-key set adds.
void BM_IterateKeys(benchmark::State& state) {
  const qx::Cookies& cookies = cookies_for(count_of(state));
  for (auto _ : state) {
    auto view = qx::DictView::from_wire(cookies.bytes());
    qx::DictIter it = view->iter();
    std::size_t n = 0;
    while (auto key = it.next_key()) n += key->size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// 16-byte ASCII keys that share one value of the standard library's unkeyed
// string hash (libstdc++'s _Hash_bytes, seed 0xc70f6907): it mixes each
// 8-byte block with an invertible step, so the second block can cancel
// whatever the first one did. A sender can pick such keys against any table
// indexed by that hash; Keys must stay linear on them.
std::vector<std::string> colliding_keys(std::size_t count) {
  constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ull;
  std::uint64_t inverse = kMul;  // kMul^-1 mod 2^64, by Newton's iteration
  for (int i = 0; i < 6; ++i) inverse *= 2 - kMul * inverse;
  auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };  // its own inverse
  const std::uint64_t start = 0xc70f6907ull ^ (16 * kMul);
  std::vector<std::string> keys;
  for (std::uint64_t n = 0; keys.size() < count; ++n) {
    char key[17];
    std::snprintf(key, sizeof key, "%08llx", static_cast<unsigned long long>(n));
    std::uint64_t first;
    std::memcpy(&first, key, 8);
    const std::uint64_t state = (start ^ (shift_mix(first * kMul) * kMul)) * kMul;
    // The second block whose mixed form takes the state to 0.
    const std::uint64_t second = shift_mix(state * inverse) * inverse;
    if ((second & 0x8080808080808080ull) != 0) continue;  // ASCII only, so valid UTF-8
    std::memcpy(key + 8, &second, 8);
    keys.emplace_back(key, 16);
  }
  return keys;
}

void BM_KeysColliding(benchmark::State& state) {
  const std::vector<std::string> keys = colliding_keys(static_cast<std::size_t>(state.range(0)));
  const std::hash<std::string_view> unkeyed;
  for (const std::string& key : keys) {
    if (unkeyed(key) != unkeyed(keys[0])) {
      state.SkipWithError("this standard library hashes strings differently");
      return;
    }
  }
  qx::Value::Map pairs;
  for (const std::string& key : keys) pairs.emplace_back(qx::Value::str(key), qx::Value::integer(1));
  auto cookies = qx::encode_cookie_map(pairs);
  if (!cookies) std::abort();
  for (auto _ : state) {
    auto found = cookies->keys();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Field)->Arg(3)->Arg(50);
BENCHMARK(BM_PathValue)->Arg(3)->Arg(50);
BENCHMARK(BM_Set)->Arg(3)->Arg(50);
BENCHMARK(BM_SetPath)->Arg(3)->Arg(50);
BENCHMARK(BM_DecodedEntries)->Arg(3)->Arg(50);
BENCHMARK(BM_EncodeCookieMap)->Arg(3)->Arg(50);
BENCHMARK(BM_Keys)->Arg(50)->Arg(1000)->Arg(100000);
BENCHMARK(BM_IterateKeys)->Arg(50)->Arg(1000)->Arg(100000);
BENCHMARK(BM_KeysColliding)->Arg(1000)->Arg(100000);

}  // namespace
