#pragma once
// SipHash keyed with a random key drawn once per process: the hash for keys
// that come from the network. Without the key an attacker cannot choose keys
// that collide, so tables indexed by it stay linear on hostile input, which
// no unkeyed hash (std::hash included) can promise.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx {

struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

/// SipHash-c-d of `data` under `key` (SipHash-2-4 is the reference function;
/// the process hash below uses 1-3, as CPython and Rust do for their tables).
template <int CompressionRounds, int FinalRounds>
[[nodiscard]] std::uint64_t siphash(SipKey key, std::string_view data) noexcept;

extern template std::uint64_t siphash<1, 3>(SipKey, std::string_view) noexcept;
extern template std::uint64_t siphash<2, 4>(SipKey, std::string_view) noexcept;

/// The key of this process: random (from the kernel), fixed once read.
/// Drawn on first use, or earlier by qx::prepare().
[[nodiscard]] SipKey process_hash_key() noexcept;

/// Whether the key has been drawn yet; never draws it.
[[nodiscard]] bool process_hash_key_drawn() noexcept;

/// SipHash-1-3 of `data` under the process key.
[[nodiscard]] std::uint64_t keyed_hash(std::string_view data) noexcept;

/// An insert-only map from byte strings to V with keyed hashing: open
/// addressing over a power-of-two table at most half full, keys packed into
/// one arena. Values keep their insertion order; insertion may move them.
template <class V>
class KeyedStringMap {
 public:
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }

  [[nodiscard]] const V* find(std::string_view key) const {
    if (entries_.empty()) return nullptr;
    const std::uint64_t hash = keyed_hash(key);
    const std::uint64_t tag = hash | 1;
    for (std::size_t i = hash >> shift_;; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.tag == 0) return nullptr;
      if (slot.tag == tag && key_of(entries_[slot.index]) == key) return &entries_[slot.index].value;
    }
  }
  [[nodiscard]] V* find(std::string_view key) {
    return const_cast<V*>(static_cast<const KeyedStringMap&>(*this).find(key));
  }

  /// Inserts `value` under `key` unless the key is present; returns the
  /// stored value and whether it is new.
  std::pair<V*, bool> insert(std::string_view key, V value) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t hash = keyed_hash(key);
    const std::uint64_t tag = hash | 1;
    std::size_t i = hash >> shift_;
    for (;; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.tag == 0) break;
      if (slot.tag == tag && key_of(entries_[slot.index]) == key) return {&entries_[slot.index].value, false};
    }
    entries_.push_back({keys_.size(), key.size(), std::move(value)});
    keys_.append(key);
    slots_[i] = {tag, entries_.size() - 1};
    return {&entries_.back().value, true};
  }

  /// Empties the map and gives its memory back.
  void clear() noexcept {
    std::vector<Entry>().swap(entries_);
    std::string().swap(keys_);
    std::vector<Slot>().swap(slots_);
    shift_ = 64;
  }

  /// Bytes held by the keys and the table (not what the values own).
  [[nodiscard]] std::size_t memory_size() const noexcept {
    return keys_.capacity() + entries_.capacity() * sizeof(Entry) + slots_.capacity() * sizeof(Slot);
  }

  /// Calls f(key, value) for every entry in insertion order.
  template <class F>
  void for_each(F&& f) const {
    for (const Entry& entry : entries_) f(key_of(entry), entry.value);
  }

 private:
  struct Entry {
    std::size_t offset;
    std::size_t size;
    V value;
  };
  struct Slot {
    std::uint64_t tag;  // hash | 1; 0 marks an empty slot
    std::size_t index;
  };

  [[nodiscard]] std::string_view key_of(const Entry& entry) const noexcept {
    return std::string_view(keys_).substr(entry.offset, entry.size);
  }

  void grow() {
    const std::size_t capacity = slots_.empty() ? 8 : slots_.size() * 2;
    std::vector<Slot> slots(capacity, Slot{0, 0});
    const int shift = 64 - std::countr_zero(capacity);
    for (const Slot& slot : slots_) {
      if (slot.tag == 0) continue;
      // The tag keeps every hash bit but the lowest, and the index uses the top ones.
      std::size_t i = slot.tag >> shift;
      while (slots[i].tag != 0) i = (i + 1) & (capacity - 1);
      slots[i] = slot;
    }
    slots_ = std::move(slots);
    shift_ = shift;
  }

  std::vector<Entry> entries_;
  std::string keys_;
  std::vector<Slot> slots_;
  int shift_ = 64;
};

}  // namespace qx
