#pragma once
// Small process-unique thread numbers: cheap to compare and to print, unlike
// std::thread::id. Numbers start at 1 and are never reused.

#include <atomic>
#include <cstdint>

namespace qx::bind {

using ThreadId = std::uint64_t;

namespace detail {
inline constinit std::atomic<ThreadId> next_thread_id{1};
// One word of static TLS, constant-initialised: no guard, no call to reach it.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local ThreadId thread_id = 0;
}  // namespace detail

/// The calling thread's number, assigned on first use.
inline ThreadId current_thread_id() noexcept {
  ThreadId id = detail::thread_id;
  if (id == 0) [[unlikely]] {
    id = detail::next_thread_id.fetch_add(1, std::memory_order_relaxed);
    detail::thread_id = id;
  }
  return id;
}

}  // namespace qx::bind
