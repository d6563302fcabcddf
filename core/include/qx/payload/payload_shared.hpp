#pragma once
// PayloadShared: the state of one streaming source, shared by the producer
// that fills it and every payload, stream and header future over it.
//
// One mutex guards every field. A holder that leaves the locked region by an
// exception (bad_alloc while queueing, say) poisons it for good: the fields
// may be half-changed, so every consumer checks the flag right after locking
// and gives up. Lifetime follows an atomic count of PayloadSharedRef handles.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qx/base/shared_bytes.hpp"

namespace qx {

/// Values of PayloadQueue::state. Any value of kSourceFailed or more is Failed.
inline constexpr std::uint8_t kSourceOpen = 0;
inline constexpr std::uint8_t kSourceFinished = 1;
inline constexpr std::uint8_t kSourceFailed = 2;

/// Producer-side observer of the chunks it queues; no consumer reads it.
class PayloadTeeObserver {
 public:
  virtual ~PayloadTeeObserver() = default;
};

struct PayloadTee {
  std::vector<SharedBytes> chunks;
  std::unique_ptr<PayloadTeeObserver> observer;
};

/// The fields behind the mutex.
struct PayloadQueue {
  std::deque<SharedBytes> chunks;  // not yet taken, in arrival order
  /// Sum of the queued lengths as the producer counts it. Bookkeeping only:
  /// nothing sizes or bounds a copy by it, and it never goes below 0.
  std::uint64_t queued_bytes = 0;
  bool consumed = false;  // a consumer has claimed the source; never cleared
  std::uint8_t state = kSourceOpen;
  std::optional<PayloadTee> tee;  // producer side only

  [[nodiscard]] bool open() const noexcept { return state == kSourceOpen; }
  [[nodiscard]] bool finished() const noexcept { return state == kSourceFinished; }
  [[nodiscard]] bool failed() const noexcept { return state >= kSourceFailed; }

  /// Removes the front chunk and takes its length off queued_bytes.
  SharedBytes pop_front() noexcept {
    SharedBytes chunk = std::move(chunks.front());
    drop_front(chunk.size());
    return chunk;
  }
  /// Removes the front chunk (moved out already), `length` bytes long.
  void drop_front(std::size_t length) noexcept {
    chunks.pop_front();
    queued_bytes -= length < queued_bytes ? length : queued_bytes;
  }
};

class PayloadShared {
 public:
  PayloadShared() = default;
  PayloadShared(const PayloadShared&) = delete;
  PayloadShared& operator=(const PayloadShared&) = delete;

  /// The locked region. Leaving it by an exception while locked poisons the
  /// state; unlock() and relock() let a holder work outside it in between.
  class Lock {
   public:
    explicit Lock(PayloadShared& shared) : shared_(shared), lock_(shared.mutex_) {}
    ~Lock() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) shared_.poisoned_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    [[nodiscard]] bool poisoned() const noexcept { return shared_.poisoned_; }
    void unlock() noexcept { lock_.unlock(); }
    void relock() { lock_.lock(); }

    PayloadQueue* operator->() noexcept { return &shared_.queue_; }
    PayloadQueue& operator*() noexcept { return shared_.queue_; }

   private:
    PayloadShared& shared_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_ = std::uncaught_exceptions();
  };

 private:
  friend class PayloadSharedRef;

  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  PayloadQueue queue_;     // guarded by mutex_
  std::atomic<std::size_t> refs_{1};
};

/// A counted reference to a PayloadShared; copies share it, the last one
/// frees it.
class PayloadSharedRef {
 public:
  PayloadSharedRef() noexcept = default;
  /// A new source: no chunks, queued_bytes 0, not consumed, Open.
  static PayloadSharedRef create() { return PayloadSharedRef(new PayloadShared); }

  PayloadSharedRef(const PayloadSharedRef& other) noexcept : shared_(other.shared_) {
    if (shared_ != nullptr) shared_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  PayloadSharedRef(PayloadSharedRef&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
  PayloadSharedRef& operator=(PayloadSharedRef other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~PayloadSharedRef() { reset(); }

  void reset() noexcept {
    if (shared_ != nullptr && shared_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
    shared_ = nullptr;
  }

  [[nodiscard]] explicit operator bool() const noexcept { return shared_ != nullptr; }
  PayloadShared& operator*() const noexcept { return *shared_; }
  PayloadShared* operator->() const noexcept { return shared_; }
  [[nodiscard]] PayloadShared* get() const noexcept { return shared_; }

 private:
  explicit PayloadSharedRef(PayloadShared* shared) noexcept : shared_(shared) {}

  PayloadShared* shared_ = nullptr;
};

}  // namespace qx
