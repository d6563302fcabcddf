#pragma once
// The per-instance borrow flag: no Python in here, so it is tested with real
// threads under ThreadSanitizer.
//
//   0     free
//   n > 0 held by n shared borrows
//   -1    held by one exclusive borrow
//
// Taking never waits: a refused borrow is reported to the caller at once.

#include <atomic>
#include <cstdint>

namespace qx::bind {

class BorrowFlag {
 public:
  static constexpr std::intptr_t kExclusive = -1;

  /// Takes a shared borrow (n -> n + 1); false while an exclusive one is held.
  [[nodiscard]] bool try_shared() noexcept {
    std::intptr_t seen = state_.load(std::memory_order_relaxed);
    while (seen != kExclusive) {
      // acquire: what the last exclusive holder wrote is visible to this reader.
      if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  /// Takes the exclusive borrow (0 -> -1); false while any borrow is held.
  [[nodiscard]] bool try_exclusive() noexcept {
    std::intptr_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

  /// Current value, for checks that tolerate a stale answer (traversal, tests).
  [[nodiscard]] std::intptr_t peek() const noexcept {
    return state_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::intptr_t> state_{0};
};

}  // namespace qx::bind
