#pragma once
// Per-thread scratch buffers: a writer leases its thread's buffer for one
// call and gives it back with its capacity, so steady-state encoding does not
// allocate. Each Tag names a slot of its own, so writers that nest (a body
// encoded while a frame is being written) never share one.
//
// A buffer up to the slot's KeepLimit is always kept. A larger one is kept
// while the thread's recent calls need it: freeing it after each call would
// have every call of that size fault its pages in again (the allocator gives
// a freed block at the top of its heap back to the system). What a call
// needed is the bytes it left in the buffer; "recent" is the last
// kRecentLeases to 2 * kRecentLeases leases. A large buffer is kept only
// when an earlier recent call grew one past KeepLimit too, so one large
// call leaves nothing large on the thread (which may make no other call for
// its life); a run of them keeps it, and it is let go within
// 2 * kRecentLeases calls once none of them needed at least half of it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "qx/base/bytes.hpp"
#include "qx/base/thread_slot.hpp"

namespace qx {

inline constexpr std::size_t kScratchKeepLimit = std::size_t{16} << 20;

template <class Tag, std::size_t KeepLimit = kScratchKeepLimit>
class ScratchLease {
 public:
  /// An empty buffer: the thread's slot (its capacity kept), or a fresh one
  /// while the slot is leased out or already destroyed at thread exit.
  ScratchLease() : held_(lease_slot()), buffer_(held_ != nullptr ? std::move(held_->buffer) : ByteBuffer()) {
    buffer_.clear();
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  /// Back into the slot, whatever happened to the call, unless it is larger
  /// than kKeepLimit and than recent calls need (see above). The slot
  /// outlives every lease of it: it is destroyed at thread exit, after the
  /// calls of the thread have returned.
  ~ScratchLease() {
    if (held_ != nullptr) {
      held_->give_back(buffer_);
      held_->leased = false;
    }
  }

  static constexpr std::size_t kKeepLimit = KeepLimit;
  static constexpr std::uint32_t kRecentLeases = 16;

  [[nodiscard]] ByteBuffer& buffer() noexcept { return buffer_; }

 private:
  struct Slot {
    ByteBuffer buffer;
    std::size_t need_now = 0;     // the most a lease used in this round of leases
    std::size_t need_before = 0;  // and in the round before
    std::uint32_t leases = 0;     // given back in this round
    std::uint32_t since_large = kNoLargeLease;  // leases since one whose buffer grew past the limit
    bool leased = false;

    static constexpr std::uint32_t kNoLargeLease = 2 * kRecentLeases;

    // What calls need is followed while a buffer past the limit is held or
    // a recent lease had one: it decides nothing else.
    void give_back(ByteBuffer& used) noexcept {
      const bool large = used.capacity() > kKeepLimit;
      const bool large_before = since_large < kNoLargeLease;
      if (!large && !large_before) [[likely]] {
        buffer = std::move(used);
        return;
      }
      since_large = large ? 0 : since_large + 1;
      need_now = std::max(need_now, used.size());
      const std::size_t need = std::max(need_now, need_before);
      if (++leases == kRecentLeases) {
        need_before = need_now;
        need_now = 0;
        leases = 0;
      }
      if (!large || (large_before && used.capacity() / 2 <= need)) buffer = std::move(used);
    }
  };

  // The thread's slot, marked leased; null while it is leased out or gone.
  static Slot* lease_slot() {
    Slot* slot = ThreadSlot<Slot>::get();
    if (slot == nullptr || slot->leased) return nullptr;
    slot->leased = true;
    return slot;
  }

  Slot* held_;  // the slot the buffer goes back to, if any
  ByteBuffer buffer_;
};

}  // namespace qx
