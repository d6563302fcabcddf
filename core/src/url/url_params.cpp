#include "qx/url/url_params.hpp"

#include <bit>

#include "qx/base/keyed_hash.hpp"

namespace qx {

std::size_t UrlParams::position(std::string_view key, std::uint64_t hash) const noexcept {
  if (slots_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].key == key) return i;
    }
    return entries_.size();
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
    const std::size_t slot = slots_[s];
    if (slot == kEmptySlot) return entries_.size();
    if (entries_[slot - 1].key == key) return slot - 1;
  }
}

void UrlParams::place(std::size_t at, std::uint64_t hash) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = hash & mask;
  while (slots_[s] != kEmptySlot) s = (s + 1) & mask;
  slots_[s] = at + 1;
}

void UrlParams::rebuild_index() {
  slots_.clear();
  if (entries_.size() <= kIndexFrom) return;
  slots_.resize(std::bit_ceil(entries_.size() * 2), kEmptySlot);
  for (std::size_t i = 0; i < entries_.size(); ++i) place(i, keyed_hash(entries_[i].key));
}

const ParamValue* UrlParams::find(std::string_view key) const noexcept {
  const std::size_t at = position(key, slots_.empty() ? 0 : keyed_hash(key));
  return at < entries_.size() ? &entries_[at].value : nullptr;
}

void UrlParams::insert(std::string_view key, ParamValue value) {
  const std::uint64_t hash = slots_.empty() ? 0 : keyed_hash(key);
  const std::size_t at = position(key, hash);
  if (at < entries_.size()) {
    entries_[at].value = std::move(value);
    return;
  }
  entries_.push_back(Entry{std::string(key), std::move(value)});
  if (slots_.empty()) {
    if (entries_.size() > kIndexFrom) rebuild_index();
  } else if (entries_.size() * 2 > slots_.size()) {
    rebuild_index();
  } else {
    place(at, hash);
  }
}

bool UrlParams::remove(std::string_view key) {
  const std::size_t at = position(key, slots_.empty() ? 0 : keyed_hash(key));
  if (at == entries_.size()) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
  if (!slots_.empty()) rebuild_index();
  return true;
}

}  // namespace qx
