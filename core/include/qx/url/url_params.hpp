#pragma once
// UrlParams: a URL's query parameters, in order. Lookups find the first
// entry with a byte-equal key; inserting a present key replaces that entry's
// value in place, an absent key is appended; removing drops the first entry.
//
// Keys come from requests, so a long list is indexed by a hash keyed per
// process (keyed_hash.hpp): a query of 150,000 distinct keys or of one key
// repeated is read in linear time. Short lists are scanned, which is faster
// than hashing at the sizes URLs normally have. Removing from a long list
// leaves a hole in place of the entry instead of moving the later ones up,
// and compacts the list once holes outnumber entries, so that stripping
// many keys costs constant time per key. Only the mutating members touch the
// index and the holes, each before it returns: concurrent readers need no
// lock.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "qx/url/param_value.hpp"

namespace qx {

class UrlParams {
 public:
  struct Entry {
    std::string key;
    ParamValue value;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  class Iterator;

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size() - removed_; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  /// The entries in order (the holes skipped).
  [[nodiscard]] Iterator begin() const noexcept;
  [[nodiscard]] Iterator end() const noexcept;

  /// The value of the first entry with `key`, or null.
  [[nodiscard]] const ParamValue* find(std::string_view key) const noexcept;
  [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  /// Replaces the value of the first entry with `key` (which keeps its place),
  /// or appends a new entry. Amortised constant time plus the key's length.
  void insert(std::string_view key, ParamValue&& value);

  /// Removes the first entry with `key`; false when there is none.
  /// Amortised constant time plus the key's length on an indexed list;
  /// a short one moves its later entries up.
  bool remove(std::string_view key);

  void reserve(std::size_t entries) { entries_.reserve(entries); }

  void clear() noexcept {
    entries_.clear();
    slots_.clear();
    removed_ = 0;
  }

  friend bool operator==(const UrlParams& a, const UrlParams& b) noexcept;

 private:
  // Lists longer than this are indexed.
  static constexpr std::size_t kIndexFrom = 16;
  static constexpr std::size_t kEmptySlot = 0;

  // An entry, or the hole a removed one left in an indexed list (key and
  // value released).
  struct Stored {
    Entry entry;
    bool removed = false;
  };

  [[nodiscard]] std::size_t probe(std::string_view key, std::uint64_t hash) const noexcept;
  [[nodiscard]] std::size_t position(std::string_view key, std::uint64_t hash) const noexcept;
  void place(std::size_t position, std::uint64_t hash) noexcept;
  void unplace(std::size_t slot) noexcept;
  void rebuild_index();

  // Holes only while indexed, never more than the entries (rebuild_index
  // drops them).
  std::vector<Stored> entries_;
  std::size_t removed_ = 0;
  // Open addressing, linear probing, at most half full: entry position + 1,
  // or kEmptySlot. Only live entries have a slot. Empty while the list is
  // short.
  std::vector<std::size_t> slots_;
};

// Steps over the holes: reading the whole list stays linear in its size, as
// holes never outnumber entries.
class UrlParams::Iterator {
 public:
  using value_type = Entry;
  using difference_type = std::ptrdiff_t;
  using reference = const Entry&;
  using pointer = const Entry*;
  using iterator_category = std::forward_iterator_tag;

  Iterator() = default;
  [[nodiscard]] reference operator*() const noexcept { return at_->entry; }
  [[nodiscard]] pointer operator->() const noexcept { return &at_->entry; }
  Iterator& operator++() noexcept {
    ++at_;
    skip_holes();
    return *this;
  }
  Iterator operator++(int) noexcept {
    Iterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.at_ == b.at_; }

 private:
  friend class UrlParams;
  using Position = std::vector<Stored>::const_iterator;
  Iterator(Position at, Position end) noexcept : at_(at), end_(end) { skip_holes(); }
  void skip_holes() noexcept {
    while (at_ != end_ && at_->removed) ++at_;
  }

  Position at_{};
  Position end_{};
};

inline UrlParams::Iterator UrlParams::begin() const noexcept { return {entries_.begin(), entries_.end()}; }
inline UrlParams::Iterator UrlParams::end() const noexcept { return {entries_.end(), entries_.end()}; }

inline bool operator==(const UrlParams& a, const UrlParams& b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace qx
