// fdmap lookups and edits on a 1,000-entry map, against decoding or
// re-encoding the whole map. The argument is the size of each value in bytes:
// the indexed operations should barely move with it, the whole-map ones grow
// with it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "qx/fdmap/dict_view.hpp"
#include "qx/fdmap/fdmap.hpp"
#include "qx/fdmap/fdmap_edit.hpp"
#include "throughput.hpp"

namespace {

constexpr int kEntries = 1000;

std::string key_of(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "k%04d", i);
  return buf;
}

struct Fixture {
  qx::Value::Map pairs;
  qx::ByteBuffer blob;
  qx::ByteView payload;
};

const Fixture& fixture(std::size_t value_size) {
  static Fixture small;
  static Fixture large;
  Fixture& f = value_size <= 16 ? small : large;
  if (f.blob.empty()) {
    for (int i = 0; i < kEntries; ++i) {
      f.pairs.emplace_back(qx::Value::str(key_of(i)), qx::Value::str(std::string(value_size, 'x')));
    }
    if (!qx::fdmap_encode_ext(f.pairs, f.blob)) std::abort();
    f.payload = qx::DictView::from_wire(f.blob.view())->bytes();
  }
  return f;
}

std::size_t value_size(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

// The last key: the whole index is read either way.
void BM_LookupDictView(benchmark::State& state) {
  const Fixture& f = fixture(value_size(state));
  const std::string key = key_of(kEntries - 1);
  for (auto _ : state) {
    auto view = qx::DictView::from_wire(f.blob.view());
    auto value = view->get_opt<qx::Value>(key);
    benchmark::DoNotOptimize(value);
  }
  state.counters["blob_bytes"] = static_cast<double>(f.blob.size());
}

void BM_LookupDecodeWholeMap(benchmark::State& state) {
  const Fixture& f = fixture(value_size(state));
  const std::string key = key_of(kEntries - 1);
  for (auto _ : state) {
    auto map = qx::fdmap_to_value(f.payload);
    const qx::Value* found = nullptr;
    for (const auto& [k, v] : map->as_map()) {
      if (k.is(qx::ValueKind::Str) && k.as_str() == key) {
        found = &v;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["blob_bytes"] = static_cast<double>(f.blob.size());
}

// One key replaced in the middle: a pass of copies over the blob.
void BM_SpliceSet(benchmark::State& state) {
  const Fixture& f = fixture(value_size(state));
  qx::FdmapUpdates updates;
  updates.set(key_of(kEntries / 2), qx::Value::integer(42));
  for (auto _ : state) {
    auto out = qx::fdmap_splice_set(f.payload, updates);
    benchmark::DoNotOptimize(out);
  }
  qx::bench::set_bytes_per_iteration(state, f.blob.size());
}

// A two-segment path into a fresh nested map: the in-place splice.
void BM_SetPath(benchmark::State& state) {
  const Fixture& f = fixture(value_size(state));
  qx::ByteBuffer blob;
  qx::Value::Map pairs = f.pairs;
  pairs[kEntries / 2].second = qx::Value::map({});
  if (!qx::fdmap_encode_ext(pairs, blob)) std::abort();
  const std::string key = key_of(kEntries / 2);
  const std::string_view path[] = {key, "sub"};
  const qx::Value value = qx::Value::integer(42);
  for (auto _ : state) {
    auto out = qx::fdmap_set_path(blob.view(), path, value);
    benchmark::DoNotOptimize(out);
  }
  qx::bench::set_bytes_per_iteration(state, blob.size());
}

// The same edit by decoding, changing and re-encoding the whole map.
void BM_SetDecodeReencode(benchmark::State& state) {
  const Fixture& f = fixture(value_size(state));
  const std::string key = key_of(kEntries / 2);
  for (auto _ : state) {
    auto map = qx::fdmap_to_value(f.payload);
    for (auto& [k, v] : map->as_map()) {
      if (k.is(qx::ValueKind::Str) && k.as_str() == key) {
        v = qx::Value::integer(42);
        break;
      }
    }
    qx::ByteBuffer out;
    if (!qx::fdmap_encode_ext(map->as_map(), out)) std::abort();
    benchmark::DoNotOptimize(out);
  }
  qx::bench::set_bytes_per_iteration(state, f.blob.size());
}

BENCHMARK(BM_LookupDictView)->Arg(8)->Arg(1024);
BENCHMARK(BM_LookupDecodeWholeMap)->Arg(8)->Arg(1024);
BENCHMARK(BM_SpliceSet)->Arg(8)->Arg(1024);
BENCHMARK(BM_SetPath)->Arg(8)->Arg(1024);
BENCHMARK(BM_SetDecodeReencode)->Arg(8)->Arg(1024);

}  // namespace
