#include "qx/payload/test_producer.hpp"

#include <new>

namespace qx {

namespace {

// A call the contract refuses changes nothing: the lock is let go before
// throwing, so that leaving by the exception does not poison the source.
[[noreturn]] void refuse(PayloadShared::Lock& lock) {
  lock.unlock();
  throw InternalError("payload source is no longer open");
}

}  // namespace

void TestProducer::push(SharedBytes chunk) const {
  PayloadShared::Lock lock(*source_);
  if (!lock->open()) refuse(lock);
  const std::size_t n = chunk.size();
  lock->chunks.push_back(std::move(chunk));
  lock->queued_bytes += n;
}

void TestProducer::fail(std::uint8_t state) const {
  if (state < kSourceFailed) throw InternalError("a failed source state is 2 or more");
  end(state);
}

void TestProducer::end(std::uint8_t state) const {
  PayloadShared::Lock lock(*source_);
  if (!lock->open()) refuse(lock);
  lock->state = state;
}

void TestProducer::poison() const {
  try {
    PayloadShared::Lock lock(*source_);
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
}

void TestProducer::miscount(std::uint64_t queued_bytes) const {
  PayloadShared::Lock lock(*source_);
  lock->queued_bytes = queued_bytes;
}

}  // namespace qx
