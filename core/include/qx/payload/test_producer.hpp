#pragma once
// TestProducer: a producer of one streaming source for tests, benchmarks and
// fuzzers. The library itself never produces into a source (the transport
// of the server package does); this one keeps the same contract: every
// change under the lock, queued_bytes kept equal to the queued lengths, and
// the state leaving Open once, to Finished or to a Failed value.

#include <cstdint>

#include "qx/base/shared_bytes.hpp"
#include "qx/payload/payload.hpp"
#include "qx/payload/payload_shared.hpp"

namespace qx {

class TestProducer {
 public:
  /// A new Open source with nothing queued.
  TestProducer() : source_(PayloadSharedRef::create()) {}

  /// A Streaming payload over the source.
  [[nodiscard]] Payload payload() const { return Payload(source_); }
  [[nodiscard]] const PayloadSharedRef& source() const noexcept { return source_; }

  /// Queues a chunk (an empty one too). InternalError once the source has
  /// left Open.
  void push(SharedBytes chunk);
  void finish() { end(kSourceFinished); }
  /// `state` must be kSourceFailed or more (InternalError otherwise).
  void fail(std::uint8_t state = kSourceFailed);

  /// Makes a holder leave the locked region by an exception, which poisons
  /// the source for good.
  void poison();
  /// Sets queued_bytes to a wrong value, as a faulty producer might.
  void miscount(std::uint64_t queued_bytes);

 private:
  void end(std::uint8_t state);

  PayloadSharedRef source_;
};

}  // namespace qx
