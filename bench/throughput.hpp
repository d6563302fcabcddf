// Throughput counters from a per-iteration size. Google Benchmark keeps its
// counters as int64_t; a buffer size times the iteration count stays far
// below that range.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

namespace qx::bench {

inline void set_bytes_per_iteration(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

inline void set_items_per_iteration(benchmark::State& state, std::size_t items) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items));
}

}  // namespace qx::bench
