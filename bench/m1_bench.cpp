// m1 seal/open and base62 text codes. Peers run from bench/peers.py.
#include <benchmark/benchmark.h>

#include "qx/m1/m1.hpp"
#include "qx/user_friendly/user_friendly.hpp"

namespace qx {
namespace {

// Fills `size` bytes with (i * 131 + seed) truncated to 8 bits, so each seed gives the same bytes
// on every run. For example, seed 3 starts 3, 134, 9 (265 mod 256). The first byte then gets its
// low bit set, so `size` must be at least 1.
Bytes filled(std::size_t size, unsigned seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + seed);
  out[0] |= 1;
  return out;
}

// A 32-byte key built once at static initialisation and shared by every benchmark below.
const Bytes kKey = filled(32, 7);

void BM_M1Seal(benchmark::State& state) {
  const Bytes plain = filled(static_cast<std::size_t>(state.range(0)), 3);
  // Each sealed result goes to DoNotOptimize so the call cannot be dropped, and every iteration
  // builds a new result object.
  for (auto _ : state) benchmark::DoNotOptimize(m1::fast_encrypt(plain, kKey));
  // Throughput counts plaintext bytes (range(0)), not the sealed output with its overhead.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Two sizes: a 64-byte message and 1 << 20 = 1,048,576 bytes.
BENCHMARK(BM_M1Seal)->Arg(64)->Arg(1 << 20);

void BM_M1Open(benchmark::State& state) {
  // Sealed once outside the timed loop, so the loop measures opening alone; bytes processed still
  // count the plaintext size.
  const Bytes blob = m1::fast_encrypt(filled(static_cast<std::size_t>(state.range(0)), 3), kKey)->to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(m1::fast_decrypt(blob, kKey));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_M1Open)->Arg(64)->Arg(1 << 20);

// Sealing into a buffer the caller owns (the module's bytes object).
void BM_M1SealTo(benchmark::State& state) {
  const Bytes plain = filled(static_cast<std::size_t>(state.range(0)), 3);
  // The output is sized to plaintext plus kOverhead once and rewritten by every iteration.
  Bytes out(plain.size() + m1::kOverhead);
  for (auto _ : state) benchmark::DoNotOptimize(m1::fast_encrypt_to(plain, kKey, out));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_M1SealTo)->Arg(64)->Arg(1 << 20);

// The key schedule alone: what every seal and open of a short message costs.
void BM_M1DeriveKeys(benchmark::State& state) {
  for (auto _ : state) {
    const m1::M1Seeds seeds = m1::derive_seeds(kKey);
    // Only the `aad` member of the derived subkeys is kept alive for the optimiser.
    benchmark::DoNotOptimize(m1::derive_subkeys(kKey, seeds.seed1, seeds.seed2).aad);
  }
}
BENCHMARK(BM_M1DeriveKeys);

void BM_Kmac256(benchmark::State& state) {
  // One 32-byte output reused across iterations; kKey serves as all three inputs.
  std::uint8_t out[32];
  for (auto _ : state) {
    m1::kmac256(kKey, kKey, kKey, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Kmac256);

void BM_Base62Encode(benchmark::State& state) {
  const Bytes data = filled(static_cast<std::size_t>(state.range(0)), 5);
  for (auto _ : state) benchmark::DoNotOptimize(user_friendly::encode_full(data));
}
// RangeMultiplier(2) over 16..256 runs 16, 32, 64, 128 and 256 input bytes; no byte counter is set
// here.
BENCHMARK(BM_Base62Encode)->RangeMultiplier(2)->Range(16, 256);

void BM_Base62Decode(benchmark::State& state) {
  // The text is encoded once, so the loop times decoding only.
  const std::string text = user_friendly::encode_full(filled(static_cast<std::size_t>(state.range(0)), 5));
  for (auto _ : state) benchmark::DoNotOptimize(user_friendly::decode(text));
}
BENCHMARK(BM_Base62Decode)->RangeMultiplier(2)->Range(16, 256);

}  // namespace
}  // namespace qx
