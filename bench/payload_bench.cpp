// Payload streams over a 16 MiB body: raw hand-out in 64 KiB and 1 KiB
// pieces, and the inner (decompressed) stream of a compressed ITP body, from
// an Eager payload in 64 KiB and 1 MiB pieces and from a source fed in 64 KiB
// chunks. Baselines: one memcpy per piece, and a plain zstd streaming loop
// over 64 KiB input pieces.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qx/container/container.hpp"
#include "qx/payload/payload_stream.hpp"
#include "qx/payload/test_producer.hpp"
#include "throughput.hpp"

namespace {

using namespace qx;

// 16 << 20 = 16,777,216 bytes.
constexpr std::size_t kBody = std::size_t{16} << 20;

// Picks from 512 lines of the form "line N: ...", where N = i * 7919 mod 100000 (i = 1 gives
// 7919). The fixed mt19937 seed makes the body the same on every run, and the last line is cut so
// the body is exactly kBody bytes.
Bytes text_body() {
  std::vector<std::string> lines;
  for (int i = 0; i < 512; ++i) lines.push_back("line " + std::to_string(i * 7919 % 100000) + ": the quick brown fox\n");
  Bytes out(kBody);
  std::mt19937 rng(1);
  for (std::size_t at = 0; at < kBody;) {
    const std::string& line = lines[rng() % lines.size()];
    const std::size_t take = std::min(line.size(), kBody - at);
    std::memcpy(out.data() + at, line.data(), take);
    at += take;
  }
  return out;
}

const SharedBytes& stored_itp() {
  // Built once on first use; the serialized ITP is copied into shared bytes that every benchmark
  // then reads.
  static const SharedBytes wire = [] {
    Itp itp;
    itp.interpreter = InType::known(9);
    itp.compression = CompressionInfo();
    itp.data = SharedBytes::copy_of(text_body());
    return SharedBytes::copy_of(itp.serialize()->view());
  }();
  return wire;
}

const SharedBytes& compressed_itp() {
  static const SharedBytes wire = [] {
    Itp itp;
    itp.interpreter = InType::known(9);
    // The same body as stored_itp, but with CompressionInfo(1, 0, 0, 0) instead of the default.
    itp.compression = CompressionInfo(1, 0, 0, 0);
    itp.data = SharedBytes::copy_of(text_body());
    return SharedBytes::copy_of(itp.serialize()->view());
  }();
  return wire;
}

// Each piece goes to one reused buffer: the cost of the stream plus one copy.
class Scratch final : public ChunkSink {
 public:
  // The buffer only grows, and the same pointer comes back for every piece; shrink is a no-op.
  std::uint8_t* allocate(std::size_t n) override {
    if (buffer.size() < n) buffer.resize(n);
    return buffer.data();
  }
  void shrink(std::size_t) override {}
  Bytes buffer;
};

// Sums ChunkWritten sizes and returns at the first poll of any other variant. So drain ends
// whenever the stream has nothing written, and BM_InnerSource calls it again after each push.
std::size_t drain(PayloadStream& stream, Scratch& sink) {
  std::size_t total = 0;
  for (;;) {
    SinkPoll poll = stream.poll_next(sink);
    auto* written = std::get_if<ChunkWritten>(&poll);
    if (written == nullptr) return total;
    total += written->size;
  }
}

void BM_MemcpyPieces(benchmark::State& state) {
  const SharedBytes& wire = stored_itp();
  const auto n = static_cast<std::size_t>(state.range(0));
  Bytes out(n);
  for (auto _ : state) {
    for (std::size_t at = 0; at < wire.size(); at += n) {
      // The last piece may be shorter: min(n, remaining).
      std::memcpy(out.data(), wire.data() + at, std::min(n, wire.size() - at));
      benchmark::DoNotOptimize(out.data());
    }
  }
  qx::bench::set_bytes_per_iteration(state, wire.size());
}
BENCHMARK(BM_MemcpyPieces)->Arg(65536)->Arg(1024);

void BM_RawEager(benchmark::State& state) {
  // The payload is built once; every iteration opens a fresh stream over it with piece size
  // range(0).
  const Payload payload(TempDataObject::raw(stored_itp()));
  Scratch sink;
  for (auto _ : state) {
    PayloadStream stream(payload, static_cast<std::uint64_t>(state.range(0)), StreamMode::Raw);
    benchmark::DoNotOptimize(drain(stream, sink));
  }
  qx::bench::set_bytes_per_iteration(state, stored_itp().size());
}
BENCHMARK(BM_RawEager)->Arg(65536)->Arg(1024);

void BM_RawSource(benchmark::State& state) {
  const SharedBytes& wire = stored_itp();
  Scratch sink;
  for (auto _ : state) {
    TestProducer producer;
    // A new producer each iteration gets the whole wire in 64 KiB slices and is finished before
    // the stream is opened, so the stream sees a complete source.
    for (std::size_t at = 0; at < wire.size(); at += 65536) producer.push(wire.slice(at, std::min<std::size_t>(65536, wire.size() - at)));
    producer.finish();
    PayloadStream stream(producer.payload(), static_cast<std::uint64_t>(state.range(0)), StreamMode::Raw);
    benchmark::DoNotOptimize(drain(stream, sink));
  }
  qx::bench::set_bytes_per_iteration(state, wire.size());
}
BENCHMARK(BM_RawSource)->Arg(65536)->Arg(1024);

// What a caller would write by hand: a zstd streaming loop over 64 KiB input
// pieces, each step's output copied out.
void BM_ZstdStreamLoop(benchmark::State& state) {
  const SharedBytes& wire = compressed_itp();
  // zstd input starts 6 bytes into the serialized ITP.
  const std::size_t offset = 6;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  Bytes out(ZSTD_DStreamOutSize());
  Scratch sink;
  for (auto _ : state) {
    // A session-only reset lets the one context be reused for each pass.
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    std::size_t total = 0;
    for (std::size_t at = offset; at < wire.size(); at += 65536) {
      ZSTD_inBuffer in{wire.data() + at, std::min<std::size_t>(65536, wire.size() - at), 0};
      // Each input piece is fed until consumed, and every call's output is drained before the next
      // call.
      while (in.pos < in.size) {
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        ZSTD_decompressStream(dctx, &ob, &in);
        // Copying each step into the scratch sink matches the one copy per piece the stream
        // benchmarks pay.
        std::memcpy(sink.allocate(ob.pos), out.data(), ob.pos);
        total += ob.pos;
      }
    }
    benchmark::DoNotOptimize(total);
  }
  ZSTD_freeDCtx(dctx);
  // Throughput counts decompressed bytes (kBody), not the compressed wire size.
  qx::bench::set_bytes_per_iteration(state, kBody);
}
BENCHMARK(BM_ZstdStreamLoop);

void BM_InnerEager(benchmark::State& state) {
  const Payload payload(TempDataObject::raw(compressed_itp()));
  Scratch sink;
  for (auto _ : state) {
    PayloadStream stream(payload, static_cast<std::uint64_t>(state.range(0)), StreamMode::Inner);
    benchmark::DoNotOptimize(drain(stream, sink));
  }
  qx::bench::set_bytes_per_iteration(state, kBody);
}
BENCHMARK(BM_InnerEager)->Arg(65536)->Arg(1 << 20);

void BM_InnerSource(benchmark::State& state) {
  const SharedBytes& wire = compressed_itp();
  Scratch sink;
  for (auto _ : state) {
    TestProducer producer;
    // The stream is opened before any data exists. Drains run after every 64 KiB push and once
    // more after finish, so output is read while input is still arriving.
    PayloadStream stream(producer.payload(), 65536, StreamMode::Inner);
    std::size_t total = 0;
    for (std::size_t at = 0; at < wire.size(); at += 65536) {
      producer.push(wire.slice(at, std::min<std::size_t>(65536, wire.size() - at)));
      total += drain(stream, sink);
    }
    producer.finish();
    total += drain(stream, sink);
    benchmark::DoNotOptimize(total);
  }
  qx::bench::set_bytes_per_iteration(state, kBody);
}
BENCHMARK(BM_InnerSource);

}  // namespace
