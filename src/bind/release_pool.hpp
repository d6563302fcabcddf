#pragma once
// References dropped on a thread that may not touch the interpreter (it has no
// thread state, or one of another interpreter) are parked here and released by
// the next thread that enters the module from its own interpreter. No Python in
// here: the release function is a template argument, so the pool is tested
// with real threads under ThreadSanitizer.
//
// Threads park references while they exit, at any moment, so a fork() on
// another thread could copy the mutex locked into a child that never gets it
// back. hold_across_fork() takes it around every fork() of the process.
//
// Once the objects' owner is gone (the interpreter was finalized) the pool is
// retired: what it holds and what comes later is dropped, never released.

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace qx::bind {

template <class T, void (*Release)(T*)>
class ReleasePool {
 public:
  /// Parks one reference. Never throws: if the list cannot grow the
  /// reference is leaked, which is the only safe thing without a thread state.
  void push(T* item) noexcept {
    std::lock_guard lock(mutex_);
    if (retired_.load(std::memory_order_relaxed)) return;
    try {
      items_.push_back(item);
    } catch (...) {
      return;
    }
    pending_.store(true, std::memory_order_relaxed);
  }

  /// The fast-path test every entry makes; a stale false only delays the
  /// release to a later entry.
  [[nodiscard]] bool pending() const noexcept { return pending_.load(std::memory_order_relaxed); }

  /// fork() handlers: the pool is locked before the fork, so that no other
  /// thread is halfway through a push, and unlocked in parent and child.
  void lock_for_fork() noexcept { mutex_.lock(); }
  void unlock_after_fork() noexcept { mutex_.unlock(); }

  /// Releases everything parked so far. The list is taken under the mutex and
  /// released after it is let go, so a release that parks again cannot deadlock.
  void drain() {
    std::vector<T*> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(items_);
      pending_.store(false, std::memory_order_relaxed);
    }
    for (T* item : taken) Release(item);
  }

  /// The items' owner is gone: drops what is parked, unreleased, and every
  /// later push. For good.
  void retire() noexcept {
    std::vector<T*> dropped;
    std::lock_guard lock(mutex_);
    retired_.store(true, std::memory_order_release);
    dropped.swap(items_);
    pending_.store(false, std::memory_order_relaxed);
  }

  [[nodiscard]] bool retired() const noexcept { return retired_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::vector<T*> items_;
  std::atomic<bool> pending_{false};
  std::atomic<bool> retired_{false};
};

/// Registers the fork() handlers of a pool with static storage (held in a
/// qx::Lifelong); false if the process cannot take more handlers.
template <auto& Pool>
[[nodiscard]] bool hold_across_fork() noexcept {
  return pthread_atfork([] { Pool->lock_for_fork(); }, [] { Pool->unlock_after_fork(); },
                        [] { Pool->unlock_after_fork(); }) == 0;
}

}  // namespace qx::bind
