// Typed extension values: packing and reading a million numbers, reading a
// million small strings in one pass, and the per-index walk for contrast.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "qx/typed/typed.hpp"
#include "throughput.hpp"

namespace {

using namespace qx;

// 1 << 20 = 1,048,576 items.
constexpr std::size_t kMillion = 1 << 20;

std::vector<std::int64_t> numbers(std::size_t n) {
  std::vector<std::int64_t> out(n);
  // The product is taken in unsigned arithmetic, then cast and shifted down by 1,000,000. For
  // example, i = 0 gives -1000000 and i = 1 gives 2653435761.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int64_t>(i * 2654435761u) - 1000000;
  return out;
}

std::vector<std::string> small_strings(std::size_t n) {
  std::vector<std::string> out(n);
  // Strings "item-0" to "item-1048575", 6 to 12 bytes each.
  for (std::size_t i = 0; i < n; ++i) out[i] = "item-" + std::to_string(i);
  return out;
}

// The views point into the strings of `items`, which must outlive the returned vector.
std::vector<ByteView> views_of(const std::vector<std::string>& items) {
  std::vector<ByteView> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(as_bytes(item));
  return out;
}

// The floor for packing: one copy of the same bytes.
void BM_MemcpyBaseline(benchmark::State& state) {
  const auto items = numbers(kMillion);
  for (auto _ : state) {
    Bytes copy;
    // The int64 vector is read as raw bytes. `copy` starts empty each pass, so every iteration
    // allocates its 8 MiB.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(items.data());
    copy.insert(copy.end(), raw, raw + items.size() * sizeof(std::int64_t));
    benchmark::DoNotOptimize(copy.data());
  }
  // 1,048,576 × 8 = 8,388,608 bytes.
  qx::bench::set_bytes_per_iteration(state, items.size() * 8);
}
BENCHMARK(BM_MemcpyBaseline);

void BM_NumArrayI64Build(benchmark::State& state) {
  const auto items = numbers(kMillion);
  for (auto _ : state) {
    auto value = num_array<std::int64_t>(items);
    benchmark::DoNotOptimize(value->as_ext().payload.data());
  }
  qx::bench::set_bytes_per_iteration(state, items.size() * 8);
  qx::bench::set_items_per_iteration(state, items.size());
}
BENCHMARK(BM_NumArrayI64Build);

// Checks the payload and loads every element, as a converter to native
// objects does.
void BM_NumArrayI64Read(benchmark::State& state) {
  const auto items = numbers(kMillion);
  // Built once outside the loop; `payload` views into `value`, which lives for the whole function.
  const Value value = *num_array<std::int64_t>(items);
  const ByteView payload = value.as_ext().payload;
  for (auto _ : state) {
    auto view = parse_num_array(payload);
    std::int64_t sum = 0;
    // Elements are read little-endian at an 8-byte stride. The sum forces every load to happen.
    for (std::size_t i = 0; i < view->count; ++i) sum += load_le<std::int64_t>(view->elements.data() + i * 8);
    benchmark::DoNotOptimize(sum);
  }
  qx::bench::set_bytes_per_iteration(state, payload.size());
  qx::bench::set_items_per_iteration(state, items.size());
}
BENCHMARK(BM_NumArrayI64Read);

void BM_VarArrayDirBuild(benchmark::State& state) {
  const auto strings = small_strings(kMillion);
  const auto items = views_of(strings);
  // The payload length is known only after a build, so the last iteration's size feeds the byte
  // counter.
  std::size_t size = 0;
  for (auto _ : state) {
    auto value = var_array_dir(VarKind::Str, items);
    size = value->as_ext().payload.size();
    benchmark::DoNotOptimize(value->as_ext().payload.data());
  }
  qx::bench::set_bytes_per_iteration(state, size);
  qx::bench::set_items_per_iteration(state, items.size());
}
BENCHMARK(BM_VarArrayDirBuild);

// Parse (checks every offset) and read every item in one pass.
template <VarArrayLayout kLayout>
void BM_VarArrayRead(benchmark::State& state) {
  const auto strings = small_strings(static_cast<std::size_t>(state.range(0)));
  const auto items = views_of(strings);
  // The template argument picks the builder and the matching parser, so Dir and Seq payloads never
  // cross.
  const Value value = kLayout == VarArrayLayout::Dir ? *var_array_dir(VarKind::Str, items)
                                                     : *var_array_seq(VarKind::Str, items);
  const ByteView payload = value.as_ext().payload;
  for (auto _ : state) {
    auto view = kLayout == VarArrayLayout::Dir ? parse_var_array(payload) : parse_var_array_seq(payload);
    // One cursor walks the items in order, with next() called exactly `count` times.
    VarArrayItems cursor(*view);
    std::size_t total = 0;
    for (std::size_t i = 0; i < view->count; ++i) total += cursor.next()->size();
    benchmark::DoNotOptimize(total);
  }
  qx::bench::set_bytes_per_iteration(state, payload.size());
  qx::bench::set_items_per_iteration(state, items.size());
}
// Dir runs at 4,096, 16,384 and 1,048,576 items; Seq runs only at the largest.
BENCHMARK(BM_VarArrayRead<VarArrayLayout::Dir>)->Arg(4096)->Arg(16384)->Arg(kMillion);
BENCHMARK(BM_VarArrayRead<VarArrayLayout::Seq>)->Arg(kMillion);

// The same reads through var_array_get: each index walks from the start.
void BM_VarArrayDirPerIndex(benchmark::State& state) {
  const auto strings = small_strings(static_cast<std::size_t>(state.range(0)));
  const auto items = views_of(strings);
  const Value value = *var_array_dir(VarKind::Str, items);
  const ByteView payload = value.as_ext().payload;
  for (auto _ : state) {
    auto view = parse_var_array(payload);
    std::size_t total = 0;
    // Cost grows with the square of the item count here, so only 4,096 and 16,384 are registered.
    for (std::size_t i = 0; i < view->count; ++i) total += var_array_get(*view, i)->size();
    benchmark::DoNotOptimize(total);
  }
  qx::bench::set_bytes_per_iteration(state, payload.size());
  qx::bench::set_items_per_iteration(state, items.size());
}
BENCHMARK(BM_VarArrayDirPerIndex)->Arg(4096)->Arg(16384);

// A str -> i64 map of a million entries, both columns read in one pass.
void BM_TypedMapRead(benchmark::State& state) {
  const auto strings = small_strings(kMillion);
  const auto values = numbers(kMillion);
  // Keys are a str region and values an int64 region built from the same million-item inputs.
  const Value value = *build_typed_map(*build_region(VarKind::Str, views_of(strings)),
                                       build_region<std::int64_t>(values), 0);
  const ByteView payload = value.as_ext().payload;
  for (auto _ : state) {
    auto view = parse_typed_map(payload);
    // Two independent cursors advanced in lockstep, one per column.
    RegionItems keys(view->keys), vals(view->values);
    std::size_t total = 0;
    for (std::size_t i = 0; i < view->count; ++i) {
      auto key = keys.next();
      auto val = vals.next();
      // If either column runs out before `count` items, the benchmark is marked failed and this
      // pass stops.
      if (!key || !val) {
        state.SkipWithError("item missing");
        break;
      }
      // Negative values wrap in the unsigned sum; the total exists only to keep each key and value
      // load.
      total += key->size() + static_cast<std::size_t>(load_le<std::int64_t>(val->data()));
    }
    benchmark::DoNotOptimize(total);
  }
  qx::bench::set_bytes_per_iteration(state, payload.size());
  // Items count key/value pairs, 1,048,576 per pass.
  qx::bench::set_items_per_iteration(state, kMillion);
}
BENCHMARK(BM_TypedMapRead);

}  // namespace
