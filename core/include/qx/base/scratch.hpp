#pragma once
// Per-thread scratch buffers: a writer leases its thread's buffer for one
// call and gives it back with its capacity, so steady-state encoding does not
// allocate. Each Tag names a slot of its own, so writers that nest (a body
// encoded while a frame is being written) never share one. A buffer grown
// past the slot's KeepLimit by one large call is freed rather than kept for
// the thread's life.

#include <cstddef>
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
  /// Back into the slot, whatever happened to the call, unless it grew past
  /// kKeepLimit. The slot outlives every lease of it: it is destroyed at
  /// thread exit, after the calls of the thread have returned.
  ~ScratchLease() {
    if (held_ != nullptr) {
      if (buffer_.capacity() <= kKeepLimit) held_->buffer = std::move(buffer_);
      held_->leased = false;
    }
  }

  static constexpr std::size_t kKeepLimit = KeepLimit;

  [[nodiscard]] ByteBuffer& buffer() noexcept { return buffer_; }

 private:
  struct Slot {
    ByteBuffer buffer;
    bool leased = false;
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
