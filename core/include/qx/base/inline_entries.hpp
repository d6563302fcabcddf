#pragma once
// A short list kept in place: up to kInline entries live inside the object,
// a longer list on the heap, so the few entries of a typical map never
// allocate. The expected count comes from the wire, so the heap reservation
// is capped at `reserve_limit`; past it the vector grows only as entries
// really arrive.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx {

template <class T, std::size_t kInline = 16>
class InlineEntries {
 public:
  // At most `expected` entries are pushed.
  InlineEntries(std::uint64_t expected, std::size_t reserve_limit) : on_heap_(expected > kInline) {
    if (on_heap_) heap_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, reserve_limit)));
  }

  void push(const T& entry) {
    if (on_heap_) {
      heap_.push_back(entry);
    } else {
      inline_[size_] = entry;
    }
    ++size_;
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] T& operator[](std::size_t i) noexcept { return on_heap_ ? heap_[i] : inline_[i]; }
  [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return on_heap_ ? heap_[i] : inline_[i]; }

 private:
  bool on_heap_;
  std::array<T, kInline> inline_;
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

}  // namespace qx
