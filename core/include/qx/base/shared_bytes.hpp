#pragma once
// SharedBytes: immutable, reference-counted bytes. Copies share one block;
// slices share it too. Static data is referenced without a block at all.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "qx/base/bytes.hpp"

namespace qx {

struct FreshBlock;
class BlockMaker;

class SharedBytes {
 public:
  SharedBytes() noexcept = default;

  /// Copies `bytes` into a new block.
  static SharedBytes copy_of(ByteView bytes);
  static SharedBytes copy_of(std::string_view text) { return copy_of(as_bytes(text)); }
  /// Takes the bytes of a finished buffer (one copy into the shared block).
  static SharedBytes from_buffer(const ByteBuffer& buffer) { return copy_of(buffer.view()); }
  /// Refers to bytes that outlive every SharedBytes (string literals, tables).
  static SharedBytes from_static(ByteView bytes) noexcept { return SharedBytes(bytes.data(), bytes.size(), nullptr); }
  static SharedBytes from_static(std::string_view text) noexcept { return from_static(as_bytes(text)); }
  /// Refers to bytes that another owner keeps alive and immutable (a Python
  /// bytes object, held by the module's layer): `on_release(context)` runs once,
  /// on the thread that drops the last handle. Nothing is copied.
  static SharedBytes adopt(ByteView bytes, void (*on_release)(void*) noexcept, void* context);
  /// The context given to adopt() with `on_release`, when these bytes were
  /// adopted that way; else null.
  [[nodiscard]] void* adopted_context(void (*on_release)(void*) noexcept) const noexcept {
    return block_ != nullptr && block_->on_release == on_release ? block_->context : nullptr;
  }
  /// Takes back what adopt() was given, when these bytes were adopted with
  /// `on_release` and this is their only handle: the handle is left empty and
  /// `on_release` does not run, so the owner is the caller's again. Else null,
  /// and nothing changes.
  [[nodiscard]] void* take_adopted(void (*on_release)(void*) noexcept) noexcept;

  SharedBytes(const SharedBytes& other) noexcept : data_(other.data_), size_(other.size_), block_(other.block_) {
    retain();
  }
  SharedBytes(SharedBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        block_(std::exchange(other.block_, nullptr)) {}
  SharedBytes& operator=(SharedBytes other) noexcept {
    swap(other);
    return *this;
  }
  ~SharedBytes() {
    if (block_ != nullptr) release();
  }

  void swap(SharedBytes& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(block_, other.block_);
  }

  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] ByteView view() const noexcept { return {data_, size_}; }
  [[nodiscard]] std::string_view text() const noexcept { return as_text(view()); }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  /// Bytes [offset, offset + length) of this one, sharing the block. The
  /// range must lie inside (callers check it against size()).
  [[nodiscard]] SharedBytes slice(std::size_t offset, std::size_t length) const noexcept {
    SharedBytes out(data_ + offset, length, block_);
    out.retain();
    return out;
  }

  /// Whether two handles share one block (or both are static or empty).
  [[nodiscard]] bool shares_block_with(const SharedBytes& other) const noexcept { return block_ == other.block_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.text() == b.text();
  }

  class Writer;

 private:
  friend FreshBlock make_block(const BlockMaker* maker, std::size_t size);
  friend void shrink_block(const BlockMaker* maker, FreshBlock& block, std::size_t size);
  friend void grow_block(const BlockMaker* maker, FreshBlock& block, std::size_t size, std::size_t kept);
  // The core's own block, reallocated to `raw` with room for `size` bytes.
  static void reallocated(FreshBlock& block, void* raw, std::size_t size) noexcept;

  struct Block {
    std::atomic<std::size_t> refs;
    void (*on_release)(void*) noexcept = nullptr;  // adopted bytes only
    void* context = nullptr;
  };

  SharedBytes(const std::uint8_t* data, std::size_t size, Block* block) noexcept
      : data_(data), size_(size), block_(block) {}

  void retain() const noexcept {
    if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  Block* block_ = nullptr;
};

/// A block whose bytes are not written yet: the writer fills all of `room`
/// before `bytes` is handed to anyone.
struct FreshBlock {
  std::uint8_t* room = nullptr;
  SharedBytes bytes;
};

/// Makes the blocks that bytes are written into in place (decompression of a
/// body read whole, a stored body copied out of its container). The module
/// makes Python bytes objects, so that such a body reaches Python as it was
/// written, without another copy.
class BlockMaker {
 public:
  /// A block of exactly `size` bytes (above 0). May throw (out of memory).
  [[nodiscard]] virtual FreshBlock make(std::size_t size) const = 0;
  /// Cuts a block that make() gave, and nothing else holds yet, to its first
  /// `size` bytes (1 up to its size). This one copies them into a new block;
  /// a maker that can give back the end of a block in place does so. May
  /// throw (out of memory).
  virtual void shrink(FreshBlock& block, std::size_t size) const;
  /// Enlarges a block that make() gave, and nothing else holds yet, to
  /// `size` bytes (above its size), keeping its first `kept` bytes (at most
  /// its size); the block may move. This one copies them into a new block; a
  /// maker that can resize a block in place does so. May throw (out of
  /// memory), leaving the block as it was or empty.
  virtual void grow(FreshBlock& block, std::size_t size, std::size_t kept) const;

 protected:
  ~BlockMaker() = default;
};

/// A block of `size` bytes from `maker`, or one of the core's own (as
/// copy_of makes them) when it is null; for size 0, no block at all.
[[nodiscard]] FreshBlock make_block(const BlockMaker* maker, std::size_t size);

/// Cuts `block`, from `maker` (the core's own when null) and not yet handed
/// to anyone, to its first `size` bytes: a buffer sized for the most a writer
/// might write, once it knows what it wrote. The core's own block gives back
/// its end in place (the allocator may move it, but copies no bytes it can
/// keep where they are); size 0 leaves no block at all.
void shrink_block(const BlockMaker* maker, FreshBlock& block, std::size_t size);

/// Enlarges `block`, from `maker` (the core's own when null) and not yet
/// handed to anyone, to `size` bytes (above its size), keeping its first
/// `kept` bytes: a buffer that a writer outgrows. The core's own block is
/// resized by the allocator, which remaps a large one rather than copy it;
/// from no block at all, a new one. May throw (out of memory).
void grow_block(const BlockMaker* maker, FreshBlock& block, std::size_t size, std::size_t kept);

/// `bytes` copied into a block from `maker` (the core's own when null).
[[nodiscard]] SharedBytes copy_into_block(const BlockMaker* maker, ByteView bytes);

/// Bytes written in place, then frozen into a SharedBytes without a copy
/// (decompressors write their output straight into its final block).
/// Nothing is zero-filled: the caller fills [data(), data() + size()).
class SharedBytes::Writer {
 public:
  Writer() noexcept = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer(Writer&& other) noexcept
      : raw_(std::exchange(other.raw_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Writer& operator=(Writer&&) = delete;
  ~Writer();

  /// Null until the first reserve().
  [[nodiscard]] std::uint8_t* data() noexcept {
    return raw_ != nullptr ? static_cast<std::uint8_t*>(raw_) + sizeof(Block) : nullptr;
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  /// Room for exactly `capacity` bytes in total (never shrinks); keeps the
  /// bytes written so far.
  void reserve(std::size_t capacity);
  /// Declares how many bytes from data() are written (at most capacity()).
  void set_size(std::size_t size) noexcept { size_ = size; }

  /// The written bytes as a SharedBytes; spare capacity beyond a small slack
  /// is given back first. The writer is left empty.
  [[nodiscard]] SharedBytes finish();

 private:
  void* raw_ = nullptr;  // a Block's room, then the bytes
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace qx
