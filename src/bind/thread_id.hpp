#pragma once
// Small process-unique thread numbers: cheap to compare and to print, unlike
// std::thread::id. Numbers start at 1 and are never reused.

#include <atomic>
#include <cstdint>

namespace qx::bind {

using ThreadId = std::uint64_t;

namespace detail {
inline std::atomic<ThreadId> next_thread_id{1};
}

/// The calling thread's number, assigned on first use.
inline ThreadId current_thread_id() noexcept {
  thread_local const ThreadId id = detail::next_thread_id.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace qx::bind
