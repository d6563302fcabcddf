/*
 * Allocates, resizes and frees the reference-counted blocks behind SharedBytes: a header holding
 * the count (and, for adopted bytes, a release callback and its context) followed by the bytes in
 * one allocation. make_block, shrink_block and grow_block go through a BlockMaker when one is
 * given and through malloc and realloc otherwise. adopt wraps bytes owned elsewhere in a
 * header-only block, and release frees a block when its last holder lets go. Writer grows a raw
 * buffer that finish turns into such a block in place.
 */
#include "qx/base/shared_bytes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qx {

// One allocation: the reference count, then the bytes.
FreshBlock make_block(const BlockMaker* maker, std::size_t size) {
  if (size == 0) return {};
  if (maker != nullptr) return maker->make(size);
  // Guards the header-plus-size sum: without it a size near SIZE_MAX would wrap and malloc a tiny
  // block.
  if (size > SIZE_MAX - sizeof(SharedBytes::Block)) throw std::bad_alloc();
  void* raw = std::malloc(sizeof(SharedBytes::Block) + size);
  if (raw == nullptr) throw std::bad_alloc();
  auto* block = new (raw) SharedBytes::Block{1};
  auto* data = reinterpret_cast<std::uint8_t*>(block + 1);
  return {data, SharedBytes(data, size, block)};
}

void BlockMaker::shrink(FreshBlock& block, std::size_t size) const {
  FreshBlock smaller = make(size);
  std::memcpy(smaller.room, block.room, size);
  block = std::move(smaller);
}

// Only the kept bytes, those already written, are copied; the rest of the larger block is
// uninitialised.
void BlockMaker::grow(FreshBlock& block, std::size_t size, std::size_t kept) const {
  FreshBlock larger = make(size);
  if (kept != 0) std::memcpy(larger.room, block.room, kept);
  block = std::move(larger);
}

// realloc may move the allocation, so the SharedBytes and the writable room are both repointed
// past the new header.
void SharedBytes::reallocated(FreshBlock& block, void* raw, std::size_t size) noexcept {
  auto* data = reinterpret_cast<std::uint8_t*>(static_cast<Block*>(raw) + 1);
  block.bytes.block_ = static_cast<Block*>(raw);
  block.bytes.data_ = data;
  block.bytes.size_ = size;
  block.room = data;
}

void shrink_block(const BlockMaker* maker, FreshBlock& block, std::size_t size) {
  if (size >= block.bytes.size()) return;
  if (size == 0) {
    block = {};
    return;
  }
  if (maker != nullptr) {
    maker->shrink(block, size);
    return;
  }
  // The core's own block is one allocation, the count then the bytes, that
  // only `bytes` holds. When realloc cannot cut it, the end stays unused.
  if (void* raw = std::realloc(block.bytes.block_, sizeof(SharedBytes::Block) + size); raw != nullptr) {
    SharedBytes::reallocated(block, raw, size);
  } else {
    block.bytes.size_ = size;
  }
}

void grow_block(const BlockMaker* maker, FreshBlock& block, std::size_t size, std::size_t kept) {
  if (size <= block.bytes.size()) return;
  // An empty block owns no allocation to realloc, so a new one is made.
  if (block.bytes.empty()) {
    block = make_block(maker, size);
    return;
  }
  if (maker != nullptr) {
    maker->grow(block, size, kept);
    return;
  }
  if (size > SIZE_MAX - sizeof(SharedBytes::Block)) throw std::bad_alloc();
  void* raw = std::realloc(block.bytes.block_, sizeof(SharedBytes::Block) + size);
  if (raw == nullptr) throw std::bad_alloc();  // the block is left as it was
  SharedBytes::reallocated(block, raw, size);
}

SharedBytes copy_into_block(const BlockMaker* maker, ByteView bytes) {
  FreshBlock block = make_block(maker, bytes.size());
  if (!bytes.empty()) std::memcpy(block.room, bytes.data(), bytes.size());
  return std::move(block.bytes);
}

SharedBytes SharedBytes::copy_of(ByteView bytes) { return copy_into_block(nullptr, bytes); }

SharedBytes SharedBytes::adopt(ByteView bytes, void (*on_release)(void*) noexcept, void* context) {
  void* raw = std::malloc(sizeof(Block));
  if (raw == nullptr) throw std::bad_alloc();
  auto* block = new (raw) Block{1, on_release, context};
  return SharedBytes(bytes.data(), bytes.size(), block);
}

void* SharedBytes::take_adopted(void (*on_release)(void*) noexcept) noexcept {
  // Gives the bytes back only to a caller that adopted them with this same callback, and only
  // while that caller holds the sole reference.
  if (block_ == nullptr || block_->on_release != on_release || block_->refs.load(std::memory_order_acquire) != 1) {
    return nullptr;
  }
  void* context = block_->context;
  // The header is freed without calling on_release: the context is returned so that the caller
  // owns the bytes again.
  block_->~Block();
  std::free(std::exchange(block_, nullptr));
  data_ = nullptr;
  size_ = 0;
  return context;
}

void SharedBytes::release() noexcept {
  // acq_rel: the last holder sees every other holder's writes before it runs on_release and frees
  // the block.
  if (block_ != nullptr && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (block_->on_release != nullptr) block_->on_release(block_->context);
    block_->~Block();
    std::free(block_);
  }
  block_ = nullptr;
}

SharedBytes::Writer::~Writer() { std::free(raw_); }

void SharedBytes::Writer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  if (capacity > SIZE_MAX - sizeof(Block)) throw std::bad_alloc();
  void* grown = std::realloc(raw_, sizeof(Block) + capacity);
  if (grown == nullptr) throw std::bad_alloc();
  raw_ = grown;
  capacity_ = capacity;
}

SharedBytes SharedBytes::Writer::finish() {
  if (size_ == 0) {
    std::free(std::exchange(raw_, nullptr));
    capacity_ = 0;
    return {};
  }
  // Streams grow by doubling; keep at most an eighth (or 4 KiB) unused.
  if (capacity_ - size_ > std::max<std::size_t>(4096, size_ / 8)) {
    // Example: 100000 bytes in a 131072 capacity leave 31072 unused, above max(4096, 12500), so
    // the buffer is cut; if realloc fails the larger one is kept.
    if (void* shrunk = std::realloc(raw_, sizeof(Block) + size_); shrunk != nullptr) raw_ = shrunk;
  }
  auto* block = new (std::exchange(raw_, nullptr)) Block{1};
  const std::size_t size = std::exchange(size_, 0);
  capacity_ = 0;
  return SharedBytes(reinterpret_cast<std::uint8_t*>(block + 1), size, block);
}

}  // namespace qx
