#pragma once
// UrlParams: a URL's query parameters, in order. Lookups find the first
// entry with a byte-equal key; inserting a present key replaces that entry's
// value in place, an absent key is appended; removing drops the first entry.
//
// Keys come from requests, so a long list is indexed by a hash keyed per
// process (keyed_hash.hpp): a query of 150,000 distinct keys or of one key
// repeated is read in linear time. Short lists are scanned, which is faster
// than hashing at the sizes URLs normally have. Const members never touch
// the index, so concurrent readers need no lock.

#include <cstddef>
#include <cstdint>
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

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }
  [[nodiscard]] auto begin() const noexcept { return entries_.begin(); }
  [[nodiscard]] auto end() const noexcept { return entries_.end(); }

  /// The value of the first entry with `key`, or null.
  [[nodiscard]] const ParamValue* find(std::string_view key) const noexcept;
  [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  /// Replaces the value of the first entry with `key` (which keeps its place),
  /// or appends a new entry. Amortised constant time plus the key's length.
  void insert(std::string_view key, ParamValue value);

  /// Removes the first entry with `key`; false when there is none. Linear in
  /// the number of entries (the later ones move up).
  bool remove(std::string_view key);

  void reserve(std::size_t entries) { entries_.reserve(entries); }

  void clear() noexcept {
    entries_.clear();
    slots_.clear();
  }

  friend bool operator==(const UrlParams& a, const UrlParams& b) noexcept { return a.entries_ == b.entries_; }

 private:
  // Lists longer than this are indexed.
  static constexpr std::size_t kIndexFrom = 16;
  static constexpr std::size_t kEmptySlot = 0;

  [[nodiscard]] std::size_t position(std::string_view key, std::uint64_t hash) const noexcept;
  void place(std::size_t position, std::uint64_t hash) noexcept;
  void rebuild_index();

  std::vector<Entry> entries_;
  // Open addressing, linear probing, at most half full: entry position + 1,
  // or kEmptySlot. Empty while the list is short.
  std::vector<std::size_t> slots_;
};

}  // namespace qx
