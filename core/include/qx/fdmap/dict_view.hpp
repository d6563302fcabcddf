#pragma once
// DictView: a lazy, read-only view over one serialized map, an fdmap payload
// or a plain MessagePack map. Lookups decode keys only (borrowed) and step
// over values; they find the first entry whose key is a str with exactly the
// wanted UTF-8 bytes. Keys of other types are carried and never found. A view
// owns nothing and must not outlive the bytes it views.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/serialization/value.hpp"

namespace qx {

class DictIter;

class DictView {
 public:
  enum class Kind : std::uint8_t {
    Fdmap = 0,  // the payload of an ext-30 value; checked only as far as a lookup reaches
    Map = 1,    // one whole MessagePack map, header included, known to step over exactly
  };

  /// Views one whole value: a plain map (kind Map) or an ext 30 (kind Fdmap
  /// over its payload, not validated). Errors: Truncated,
  /// "dict: trailing bytes after msgpack map", "typed msgpack value",
  /// "dict: expected fdmap-ext(30) or msgpack-map".
  [[nodiscard]] static Result<DictView, WireError> from_wire(ByteView bytes);

  /// Kind Map over the single byte 0x80: every lookup finds nothing.
  [[nodiscard]] static DictView empty() noexcept;

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] ByteView bytes() const noexcept { return bytes_; }

  /// The encoded bytes (one complete value, a slice of bytes()) of the first
  /// entry whose str key equals `key`, or nothing. An fdmap's whole index is
  /// read even after a match. Errors: Truncated, "typed msgpack value",
  /// "fdmap count exceeds payload".
  [[nodiscard]] Result<std::optional<ByteView>, WireError> get_raw(std::string_view key) const;

  /// get_raw, then for T = Value the decoded value (error "typed msgpack
  /// value" when it does not decode as exactly those bytes), for T = DictView
  /// a view over it (the errors of from_wire).
  template <class T>
    requires std::same_as<T, Value> || std::same_as<T, DictView>
  [[nodiscard]] Result<std::optional<T>, WireError> get_opt(std::string_view key) const {
    if constexpr (std::same_as<T, Value>) {
      return get_value(key);
    } else {
      return get_view(key);
    }
  }

  /// The keys in wire order, duplicates included; see DictIter::next_key.
  [[nodiscard]] DictIter iter() const;

 private:
  constexpr DictView(Kind kind, ByteView bytes) noexcept : kind_(kind), bytes_(bytes) {}

  [[nodiscard]] Result<std::optional<Value>, WireError> get_value(std::string_view key) const;
  [[nodiscard]] Result<std::optional<DictView>, WireError> get_view(std::string_view key) const;

  Kind kind_;
  ByteView bytes_;
};

class DictIter {
 public:
  /// The next str key (a slice of the view's bytes), or nothing at the end.
  /// Keys of other types are skipped. Never fails: anything unreadable ends
  /// the iteration for good; an fdmap whose index does not read to its end
  /// yields nothing at all.
  [[nodiscard]] std::optional<std::string_view> next_key();

 private:
  friend class DictView;
  DictIter(DictView::Kind kind, ByteView bytes, std::size_t pos, std::uint64_t left) noexcept
      : kind_(kind), bytes_(bytes), pos_(pos), left_(left) {}

  DictView::Kind kind_;
  ByteView bytes_;
  std::size_t pos_;     // next key (map pair or index entry)
  std::uint64_t left_;  // entries not yet visited
};

}  // namespace qx
