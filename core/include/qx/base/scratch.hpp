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

namespace qx {

inline constexpr std::size_t kScratchKeepLimit = std::size_t{16} << 20;

template <class Tag, std::size_t KeepLimit = kScratchKeepLimit>
class ScratchLease {
 public:
  /// An empty buffer: the thread's slot (its capacity kept), or a fresh one
  /// while the slot is leased out or already destroyed at thread exit.
  ScratchLease() {
    if (!slot_gone_ && !slot_.leased) {
      buffer_ = std::move(slot_.buffer);
      slot_.leased = true;
      owns_slot_ = true;
    }
    buffer_.clear();
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  /// Back into the slot, whatever happened to the call, unless it grew past
  /// kKeepLimit.
  ~ScratchLease() {
    if (owns_slot_ && !slot_gone_) {
      if (buffer_.capacity() <= kKeepLimit) slot_.buffer = std::move(buffer_);
      slot_.leased = false;
    }
  }

  static constexpr std::size_t kKeepLimit = KeepLimit;

  [[nodiscard]] ByteBuffer& buffer() noexcept { return buffer_; }

 private:
  struct Slot {
    ByteBuffer buffer;
    bool leased = false;
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { slot_gone_ = true; }
  };

  // Trivially destructible, so it can still be read after the slot is gone.
  static inline thread_local bool slot_gone_ = false;
  static inline thread_local Slot slot_;

  ByteBuffer buffer_;
  bool owns_slot_ = false;
};

}  // namespace qx
