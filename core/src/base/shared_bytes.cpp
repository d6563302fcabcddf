#include "qx/base/shared_bytes.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace qx {

// One allocation: the reference count, then the bytes.
SharedBytes SharedBytes::copy_of(ByteView bytes) {
  if (bytes.empty()) return {};
  void* raw = std::malloc(sizeof(Block) + bytes.size());
  if (raw == nullptr) throw std::bad_alloc();
  auto* block = new (raw) Block{1};
  auto* data = reinterpret_cast<std::uint8_t*>(block + 1);
  std::memcpy(data, bytes.data(), bytes.size());
  return SharedBytes(data, bytes.size(), block);
}

void SharedBytes::release() noexcept {
  if (block_ != nullptr && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    std::free(block_);
  }
  block_ = nullptr;
}

}  // namespace qx
