// Containers and their compression: zstd bodies of 4 KiB and 1 MiB of text at
// each level code (the thread's reused context beside a fresh context per
// call, for scale), ITP and STP writers and readers, the header probe, and a
// raw TempDataObject lent back unchanged.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <string>

#include "qx/compress/compress.hpp"
#include "qx/container/container.hpp"
#include "qx/container/header.hpp"
#include "qx/container/temp_data_object.hpp"
#include "throughput.hpp"

namespace {

// Builds exactly n bytes of log-like lines. Lines are appended until the string reaches n. The id
// and bytes fields change from line to line, so the text is not one line repeated. For example,
// i=0 gives id=0 and bytes=0, and i=1 gives id=7919 and bytes=31.
qx::Bytes text(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) {
    s += "line " + std::to_string(i) + ": GET /api/v1/items?id=" + std::to_string(i * 7919 % 10007) +
         " status=200 bytes=" + std::to_string(i * 31 % 4096) + "\n";
  }
  // The loop stops only after passing n, so this cuts the last line short and the result is
  // exactly n bytes.
  s.resize(n);
  return qx::Bytes(s.begin(), s.end());
}

// Both bodies are function-local statics, so they are built once on the first call. Any size other
// than 4096 gets the 1 MiB body.
const qx::Bytes& body(std::int64_t size) {
  static const qx::Bytes kSmall = text(4096);
  static const qx::Bytes kLarge = text(1 << 20);
  return size == 4096 ? kSmall : kLarge;
}

// Registers eight runs: each of the two sizes with each level code 0 to 3. range(0) is the size
// and range(1) is the level code.
void sizes_and_levels(benchmark::internal::Benchmark* b) {
  for (std::int64_t size : {4096, 1 << 20}) {
    for (std::int64_t level = 0; level < 4; ++level) b->Args({size, level});
  }
}

void BM_Compress(benchmark::State& state) {
  const qx::Bytes& input = body(state.range(0));
  // The level code from the argument goes in the fourth field. The other three fields are fixed.
  const qx::CompressionInfo info(1, 0, 0, static_cast<std::uint8_t>(state.range(1)));
  qx::ByteBuffer out;
  for (auto _ : state) {
    // One buffer serves every pass. Clearing it keeps its capacity while each pass starts with no
    // bytes.
    out.clear();
    // A failure marks the run as errored, so no rate is reported for it.
    if (!qx::compress(input, info, out)) state.SkipWithError("compress failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts the uncompressed input, so rates stay comparable across level codes whatever
  // the output size.
  qx::bench::set_bytes_per_iteration(state, input.size());
}
BENCHMARK(BM_Compress)->Apply(sizes_and_levels);

// What a new context per call costs: the baseline the thread's context saves.
void BM_CompressFreshContext(benchmark::State& state) {
  const qx::Bytes& input = body(state.range(0));
  // The level code indexes kZstdLevels, so only the codes registered by sizes_and_levels (0 to 3)
  // are used.
  const int level = qx::kZstdLevels[static_cast<std::size_t>(state.range(1))];
  // ZSTD_compressBound gives room for the worst case. The buffer is allocated once, so only
  // context setup and compression are timed.
  qx::Bytes out(ZSTD_compressBound(input.size()));
  for (auto _ : state) {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
    // The returned size or error code goes to DoNotOptimize so the call is not dropped.
    benchmark::DoNotOptimize(ZSTD_compress2(ctx, out.data(), out.size(), input.data(), input.size()));
    ZSTD_freeCCtx(ctx);
  }
  qx::bench::set_bytes_per_iteration(state, input.size());
}
BENCHMARK(BM_CompressFreshContext)->Apply(sizes_and_levels);

void BM_Decompress(benchmark::State& state) {
  const qx::Bytes& input = body(state.range(0));
  qx::ByteBuffer frame;
  (void)qx::compress(input, {1, 0, 0, static_cast<std::uint8_t>(state.range(1))}, frame);
  for (auto _ : state) {
    auto out = qx::decompress(frame.view());
    benchmark::DoNotOptimize(out);
  }
  qx::bench::set_bytes_per_iteration(state, input.size());
}
// Only level code 2 is read back, at both sizes.
BENCHMARK(BM_Decompress)->Args({4096, 2})->Args({1 << 20, 2});

void BM_ItpSerialize(benchmark::State& state) {
  // The body is copied into the Itp once, outside the loop.
  const qx::Itp itp{qx::InType::from_str("txt"), 0, std::nullopt, qx::SharedBytes::copy_of(body(state.range(0)))};
  for (auto _ : state) {
    auto out = itp.serialize();
    benchmark::DoNotOptimize(out);
  }
  // The rate is counted on the payload size, not on the serialized length.
  qx::bench::set_bytes_per_iteration(state, itp.data.size());
}
BENCHMARK(BM_ItpSerialize)->Arg(4096)->Arg(1 << 20);

void BM_ItpDeserialize(benchmark::State& state) {
  const qx::Itp itp{qx::InType::from_str("txt"), 0, std::nullopt, qx::SharedBytes::copy_of(body(state.range(0)))};
  const qx::ByteBuffer wire = *itp.serialize();
  for (auto _ : state) {
    auto back = qx::Itp::deserialize(wire.view());
    benchmark::DoNotOptimize(back);
  }
  qx::bench::set_bytes_per_iteration(state, itp.data.size());
}
BENCHMARK(BM_ItpDeserialize)->Arg(4096)->Arg(1 << 20);

// Each record is a four-entry map. Its blob holds 32 bytes, each equal to i taken as a byte, so
// record(5) carries 32 bytes of 5.
qx::Value record(int i) {
  qx::Value::Map m;
  m.emplace_back(qx::Value::str("id"), qx::Value::integer(i));
  m.emplace_back(qx::Value::str("name"), qx::Value::str("item " + std::to_string(i)));
  m.emplace_back(qx::Value::str("tags"), qx::Value::array({qx::Value::str("a"), qx::Value::str("b")}));
  m.emplace_back(qx::Value::str("blob"), qx::Value::bin(qx::Bytes(32, static_cast<std::uint8_t>(i))));
  return qx::Value::map(std::move(m));
}

// An STP body of 200 records, stored and compressed at level code 0.
void BM_StpSerialize(benchmark::State& state) {
  qx::Value::Array items;
  for (int i = 0; i < 200; ++i) items.push_back(record(i));
  // The argument, 0 or 1, goes in the first field of CompressionInfo and the rest are zero. No
  // byte counter is set, so only time per call is reported.
  const qx::Stp stp{0, qx::CompressionInfo(static_cast<std::uint8_t>(state.range(0)), 0, 0, 0),
                    qx::Value::array(std::move(items))};
  for (auto _ : state) {
    auto out = stp.serialize();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StpSerialize)->Arg(0)->Arg(1);

void BM_StpDeserialize(benchmark::State& state) {
  qx::Value::Array items;
  for (int i = 0; i < 200; ++i) items.push_back(record(i));
  const qx::Stp stp{0, qx::CompressionInfo(static_cast<std::uint8_t>(state.range(0)), 0, 0, 0),
                    qx::Value::array(std::move(items))};
  // The wire form is made once before timing, so only Stp::deserialize is measured.
  const qx::ByteBuffer wire = *stp.serialize();
  for (auto _ : state) {
    auto back = qx::Stp::deserialize(wire.view());
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_StpDeserialize)->Arg(0)->Arg(1);

void BM_ReadContainerHeader(benchmark::State& state) {
  // A Vfsd is serialized once to give read_container_header a real container to probe. Its fields
  // are fixed values.
  const qx::Vfsd vfsd{"/data/objects/2026", {}, 1, 0, 1700000000000000000, 1700000000000000001, 7, std::nullopt};
  const qx::ByteBuffer wire = *vfsd.serialize();
  for (auto _ : state) {
    auto header = qx::read_container_header(wire.view());
    benchmark::DoNotOptimize(header);
  }
}
BENCHMARK(BM_ReadContainerHeader);

void BM_TempDataObjectRawSerialize(benchmark::State& state) {
  // The 1 MiB body is copied once into a raw object. Each pass serializes that same object.
  const qx::TempDataObject raw = qx::TempDataObject::raw(qx::SharedBytes::copy_of(body(1 << 20)));
  for (auto _ : state) {
    auto out = raw.serialize();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TempDataObjectRawSerialize);

void BM_IsEffectivelyEmpty(benchmark::State& state) {
  const qx::TempDataObject raw = qx::TempDataObject::raw(qx::SharedBytes::copy_of(qx::Bytes{0, 2, 0, 0, 0xc0}));
  // Only the emptiness probe is timed, on five fixed bytes built before the loop.
  for (auto _ : state) benchmark::DoNotOptimize(raw.is_effectively_empty());
}
BENCHMARK(BM_IsEffectivelyEmpty);

}  // namespace
