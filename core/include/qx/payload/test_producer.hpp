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

// The handle never changes: every method acts on the shared source behind
// its lock, so one producer may be used from any thread.
class TestProducer {
 public:
  /// A new Open source with nothing queued.
  TestProducer() : source_(PayloadSharedRef::create()) {}

  /// A Streaming payload over the source.
  [[nodiscard]] Payload payload() const { return Payload(source_); }
  [[nodiscard]] const PayloadSharedRef& source() const noexcept { return source_; }

  /// Queues a chunk (an empty one too). InternalError once the source has
  /// left Open.
  void push(SharedBytes chunk) const;
  void finish() const { end(kSourceFinished); }
  /// `state` must be kSourceFailed or more (InternalError otherwise).
  void fail(std::uint8_t state = kSourceFailed) const;

  /// Makes a holder leave the locked region by an exception, which poisons
  /// the source for good.
  void poison() const;
  /// Sets queued_bytes to a wrong value, as a faulty producer might.
  void miscount(std::uint64_t queued_bytes) const;

 private:
  void end(std::uint8_t state) const;

  PayloadSharedRef source_;
};

}  // namespace qx
