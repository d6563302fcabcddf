#pragma once
// ByteQueue: bytes appended at the back and taken from the front through a
// read offset. Taking never moves the rest; the unread tail is moved to the
// front only when at least as many bytes have been taken as remain, so each
// byte is moved at most once per byte taken before it (handing out a large
// body one byte at a time stays linear).
//
// A queue may also start from a whole SharedBytes (an already decoded body),
// which it hands out in place.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "qx/base/bytes.hpp"
#include "qx/base/shared_bytes.hpp"

namespace qx {

class ByteQueue {
 public:
  [[nodiscard]] std::size_t size() const noexcept { return end() - head_; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  /// The unread bytes.
  [[nodiscard]] ByteView view() const noexcept {
    return adopted_.empty() ? buffer_.view().subspan(head_) : adopted_.view().subspan(head_);
  }

  /// Take `bytes` as the whole content; the queue must be empty.
  void adopt(SharedBytes bytes) noexcept {
    adopted_ = std::move(bytes);
    buffer_.clear();
    head_ = 0;
  }

  void adopt(ByteBuffer bytes) noexcept {
    adopted_ = SharedBytes();
    buffer_ = std::move(bytes);
    head_ = 0;
  }

  void append(ByteView bytes) {
    if (bytes.empty()) return;
    make_growable();
    buffer_.append(bytes);
  }

  /// Room for up to n more bytes at the back; commit(k) then keeps the
  /// first k of them.
  [[nodiscard]] std::uint8_t* prepare(std::size_t n) {
    make_growable();
    std::uint8_t* at = buffer_.extend(n);
    buffer_.truncate(buffer_.size() - n);
    return at;
  }
  void commit(std::size_t n) { (void)buffer_.extend(n); }  // within the prepared room: no growth

  /// Drops n bytes from the front (n <= size()).
  void consume(std::size_t n) noexcept {
    head_ += n;
    if (head_ == end()) {
      adopted_ = SharedBytes();
      buffer_.clear();
      head_ = 0;
    }
  }

 private:
  [[nodiscard]] std::size_t end() const noexcept { return adopted_.empty() ? buffer_.size() : adopted_.size(); }

  // Moves the unread bytes to the front of the growable buffer when the
  // amortisation rule allows (or an adopted block must become growable).
  void make_growable() {
    if (!adopted_.empty()) {
      ByteBuffer rest(size());
      rest.append(view());
      buffer_ = std::move(rest);
      adopted_ = SharedBytes();
      head_ = 0;
      return;
    }
    if (head_ == 0 || head_ < size()) return;
    const std::size_t rest = size();
    std::memmove(buffer_.data(), buffer_.data() + head_, rest);
    buffer_.truncate(rest);
    head_ = 0;
  }

  SharedBytes adopted_;
  ByteBuffer buffer_;
  std::size_t head_ = 0;
};

}  // namespace qx
