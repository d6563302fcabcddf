// The streaming decoder against the Eager path. Input: a chunk-size code, a
// flags byte (mode, caps, script in bit 7), a count k and k piece lengths
// that cut the rest (the container) into chunks, cycling. The container is
// pushed to a source piece by piece, polling after each push, and the result
// compared with the same bytes as an Eager payload under the same small caps.
// With the script bit the container is an ITP one whose body is the zstd
// frames the rest scripts (zstd_script.hpp): a body that breaks the format's
// block rules or a declared size, or holds a frame of one of zstd's older
// formats, must then fail both ways, inner output is what the frames hold,
// and the source fed the whole container at once gives exactly what it
// gives fed in pieces. A match reaching past its frame's window is read as
// the bytes at that distance or refused; the Eager payload decoding a body
// whole (one that declares no more than a chunk) reads it whatever the
// distance.
//
// Raw output must match exactly. Inner output must match whenever both
// succeed, bodies of several zstd frames included; otherwise the pair must
// be one the two paths are known to differ on: a header longer than the
// probe cap, and the texts for data cut short.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qx/container/header.hpp"
#include "qx/payload/payload_stream.hpp"
#include "qx/payload/test_producer.hpp"
#include "zstd_script.hpp"

namespace {

using namespace qx;

struct Outcome {
  ByteBuffer bytes;
  std::string error;  // empty: ended cleanly
};

// Chunks of exactly the chunk size, but for the last.
class Collect final : public ChunkSink {
 public:
  explicit Collect(std::uint64_t chunk_size) : chunk_size_(chunk_size) {}
  std::uint8_t* allocate(std::size_t n) override {
    taken_ = out.bytes.size();
    return out.bytes.extend(n);
  }
  void shrink(std::size_t n) override { out.bytes.truncate(taken_ + n); }
  // Polls until Pending (false) or the end (true).
  bool poll(PayloadStream& stream) {
    for (;;) {
      taken_ = out.bytes.size();
      SinkPoll p = stream.poll_next(*this);
      if (auto* written = std::get_if<ChunkWritten>(&p)) {
        if (out.bytes.size() - taken_ != written->size || short_seen_ || written->size > chunk_size_) std::abort();
        short_seen_ = written->size < chunk_size_;
        continue;
      }
      out.bytes.truncate(taken_);  // room taken by a poll that gave no chunk
      if (std::holds_alternative<StreamPending>(p)) return false;
      if (auto* e = std::get_if<PayloadError>(&p)) out.error = e->display();
      if (!std::holds_alternative<StreamEnd>(stream.poll_next(*this))) std::abort();
      return true;
    }
  }
  Outcome out;

 private:
  std::uint64_t chunk_size_;
  std::size_t taken_ = 0;  // the collected bytes before this poll's room
  bool short_seen_ = false;
};

// Feeds `container` to a new source in the pieces `lengths` cut it into
// (cycling; all of it at once when there are none), polling after each.
Outcome stream_through_source(ByteView container, ByteView lengths, std::uint64_t chunk_size, StreamMode mode,
                              const PayloadLimits& limits) {
  const std::size_t k = lengths.size();
  TestProducer producer;
  PayloadStream stream(producer.payload(), chunk_size, mode, limits);
  Collect streamed(chunk_size);
  bool ended = false;
  for (std::size_t at = 0, i = 0; at < container.size() && !ended; ++i) {
    std::size_t n = k == 0 ? container.size() : lengths[i % k];
    if (i >= 4 * k && n == 0) n = container.size();  // only empty pieces: stop cycling
    n = std::min(n, container.size() - at);
    producer.push(SharedBytes::copy_of(container.subspan(at, n)));
    at += n;
    ended = streamed.poll(stream);
  }
  producer.finish();
  if (!ended && !streamed.poll(stream)) std::abort();  // Pending after the end
  return std::move(streamed.out);
}

bool cut_short(const std::string& eager, const std::string& streamed) {
  if (eager == "truncated wire buffer") return streamed == "payload stream ended before completion";
  if (eager == "zstd decompression failed") {
    return streamed == "zstd stream decompression failed" || streamed == "payload stream ended before completion" ||
           streamed == "value too large for wire encoding";
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static constexpr std::uint64_t kChunkSizes[] = {1, 2, 3, 7, 64, 1000, 65536, kMaxChunkSize};
  static constexpr std::size_t kOutputCaps[] = {64, 4096, 1 << 20, kStreamOutputCap};
  static constexpr std::size_t kProbeCaps[] = {8, 64, 300, kHeaderProbeCap};
  const std::uint64_t chunk_size = kChunkSizes[data[0] % 8];
  const StreamMode mode = (data[1] & 1) != 0 ? StreamMode::Inner : StreamMode::Raw;
  PayloadLimits limits;
  limits.output_cap = kOutputCaps[data[1] >> 1 & 3];
  limits.probe_cap = kProbeCaps[data[1] >> 3 & 3];
  const std::size_t k = std::min<std::size_t>(data[2] % 16, size - 3);
  const ByteView lengths(data + 3, k);
  const ByteView rest(data + 3 + k, size - 3 - k);
  const bool scripted = (data[1] & 0x80) != 0;
  const qx_fuzz::ScriptedFrames script = scripted ? qx_fuzz::frames_from_script(rest) : qx_fuzz::ScriptedFrames{};
  Bytes itp = {0x00, 0x01, 0x00, 0x09, 0x00, 0x82};  // ITP, zstd
  itp.insert(itp.end(), script.frames.begin(), script.frames.end());
  const ByteView container = scripted ? ByteView(itp) : rest;

  const Outcome b = stream_through_source(container, lengths, chunk_size, mode, limits);
  PayloadStream eager_stream(Payload(TempDataObject::raw(SharedBytes::copy_of(container))), chunk_size, mode, limits);
  Collect eager(chunk_size);
  if (!eager.poll(eager_stream)) std::abort();
  const Outcome& a = eager.out;

  if (scripted && mode == StreamMode::Inner) {
    if (!script.valid && (a.error.empty() || b.error.empty())) std::abort();
    if (a.error.empty() && !std::ranges::equal(a.bytes.view(), script.content)) std::abort();
    if (b.error.empty() && !std::ranges::equal(b.bytes.view(), script.content)) std::abort();
    // How the pieces were cut changes nothing.
    const Outcome whole = stream_through_source(container, {}, chunk_size, mode, limits);
    if (whole.error != b.error || !std::ranges::equal(whole.bytes.view(), b.bytes.view())) std::abort();
  }
  if (a.error.empty() && b.error.empty()) {
    if (!std::ranges::equal(a.bytes.view(), b.bytes.view())) std::abort();
    return 0;
  }
  if (mode == StreamMode::Raw) std::abort();  // raw mode has nothing to fail on
  if (a.error == b.error) return 0;
  // A match past the window that only the Eager payload's whole decoding
  // reaches.
  if (a.error.empty() && b.error == "zstd stream decompression failed") {
    auto header = read_container_header(container);
    if (header && qx_fuzz::outgrows_its_history(container.subspan(header->payload_offset()))) return 0;
  }
  if (b.error == "container header exceeds probe cap" && container.size() > limits.probe_cap) return 0;
  if (cut_short(a.error, b.error)) return 0;
  // The Eager path counts all output against the cap, the stream only what
  // it holds at once.
  if (a.error == "zstd decompression failed" && b.error.empty() && b.bytes.size() > limits.output_cap) return 0;
  std::fprintf(stderr, "eager: '%s' (%zu bytes), streamed: '%s' (%zu bytes)\n", a.error.c_str(), a.bytes.size(),
               b.error.c_str(), b.bytes.size());
  std::abort();
}
