#include "qx/url/url_params.hpp"

#include <bit>

#include "qx/base/keyed_hash.hpp"

namespace qx {

// The slot that holds `key`, or the empty slot where its probe run ends.
std::size_t UrlParams::probe(std::string_view key, std::uint64_t hash) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = hash & mask;
  while (slots_[s] != kEmptySlot && entries_[slots_[s] - 1].entry.key != key) s = (s + 1) & mask;
  return s;
}

std::size_t UrlParams::position(std::string_view key, std::uint64_t hash) const noexcept {
  if (slots_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].entry.key == key) return i;
    }
    return entries_.size();
  }
  const std::size_t slot = slots_[probe(key, hash)];
  return slot == kEmptySlot ? entries_.size() : slot - 1;
}

void UrlParams::place(std::size_t at, std::uint64_t hash) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = hash & mask;
  while (slots_[s] != kEmptySlot) s = (s + 1) & mask;
  slots_[s] = at + 1;
}

// Empties a slot without leaving a marker in the table: each later slot of
// the probe run whose home is not between the hole and itself moves back
// into the hole, so no probe for it stops early at the emptied slot.
void UrlParams::unplace(std::size_t hole) noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = (hole + 1) & mask; slots_[s] != kEmptySlot; s = (s + 1) & mask) {
    const std::size_t home = keyed_hash(entries_[slots_[s] - 1].entry.key) & mask;
    if (((s - home) & mask) >= ((s - hole) & mask)) {
      slots_[hole] = slots_[s];
      hole = s;
    }
  }
  slots_[hole] = kEmptySlot;
}

// Drops the holes (entries keep their order) and indexes the list anew when
// it is long.
void UrlParams::rebuild_index() {
  if (removed_ > 0) {
    std::erase_if(entries_, [](const Stored& stored) { return stored.removed; });
    removed_ = 0;
  }
  slots_.clear();
  if (entries_.size() <= kIndexFrom) return;
  slots_.resize(std::bit_ceil(entries_.size() * 2), kEmptySlot);
  for (std::size_t i = 0; i < entries_.size(); ++i) place(i, keyed_hash(entries_[i].entry.key));
}

const ParamValue* UrlParams::find(std::string_view key) const noexcept {
  const std::size_t at = position(key, slots_.empty() ? 0 : keyed_hash(key));
  return at < entries_.size() ? &entries_[at].entry.value : nullptr;
}

void UrlParams::insert(std::string_view key, ParamValue&& value) {
  const std::uint64_t hash = slots_.empty() ? 0 : keyed_hash(key);
  const std::size_t at = position(key, hash);
  if (at < entries_.size()) {
    entries_[at].entry.value = std::move(value);
    return;
  }
  entries_.push_back(Stored{Entry{std::string(key), std::move(value)}});
  // The table holds live entries only, so its load is the list's size.
  if (slots_.empty()) {
    if (entries_.size() > kIndexFrom) rebuild_index();
  } else if (size() * 2 > slots_.size()) {
    rebuild_index();
  } else {
    place(entries_.size() - 1, hash);
  }
}

bool UrlParams::remove(std::string_view key) {
  if (slots_.empty()) {
    const std::size_t at = position(key, 0);
    if (at == entries_.size()) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }
  const std::size_t slot = probe(key, keyed_hash(key));
  if (slots_[slot] == kEmptySlot) return false;
  Stored& gone = entries_[slots_[slot] - 1];
  unplace(slot);
  gone = Stored{.entry = {}, .removed = true};
  ++removed_;
  // Compacting once holes outnumber entries costs linear time per as many
  // removals: constant per key.
  if (removed_ > size()) rebuild_index();
  return true;
}

}  // namespace qx
