#pragma once
// Typed extension values: columnar encodings of homogeneous arrays and maps
// carried as MessagePack extensions 31 to 34. Builders make an owned
// Value::Ext; parsers give views that borrow the payload and never allocate.
//
// ext 31 num_array        dtype (0..11) | elements packed little-endian
// ext 32 var_array seq    kind | count varint | count x (length varint, bytes)
// ext 33 var_array dir    kind | count varint | count offset varints | data
// ext 34 typed_map        key dtype | value dtype | flags | count varint |
//                         key-region length varint | key region | value region
//
// A region (one typed-map column) is the packed elements for a fixed dtype,
// or an offset table of count varints followed by the concatenated items for
// str and bin. Offsets are start positions within the data; item i ends where
// item i + 1 starts, the last item at the end of the data.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/serialization/value.hpp"
#include "qx/typed/dtype.hpp"
#include "qx/typed/varint.hpp"

namespace qx {

inline constexpr std::uint8_t kNumArrayType = 31;
inline constexpr std::uint8_t kVarArraySeqType = 32;
inline constexpr std::uint8_t kVarArrayDirType = 33;
inline constexpr std::uint8_t kTypedMapType = 34;

/// Every payload a builder makes is shorter than this.
inline constexpr std::uint64_t kTypedPayloadLimit = std::uint64_t{1} << 32;

/// Item kind of a var_array (and the variable region dtype 12 + kind).
enum class VarKind : std::uint8_t { Str = 0, Bin = 1 };

enum class VarArrayLayout : std::uint8_t { Seq, Dir };

// ---------------------------------------------------------------------------
// Builders

/// One owned typed-map column. Fixed dtypes: count elements packed
/// little-endian. Str and bin: count offset varints, then the data. A bool
/// column may be assembled directly: dtype Bool, one 0 or 1 byte per item.
struct Region {
  Dtype dtype = Dtype::U8;
  std::size_t count = 0;
  ByteBuffer bytes;
};

namespace typed_detail {
template <FixedElement T>
void pack_le(std::uint8_t* out, std::span<const T> items) noexcept {
  if constexpr (kWireLayout<T>) {
    if (!items.empty()) std::memcpy(out, items.data(), items.size_bytes());
  } else {
    for (const T& item : items) {
      store_le(out, item);
      out += sizeof(T);
    }
  }
}
}  // namespace typed_detail

/// num_array (ext 31) of native elements: the dtype byte, then the elements
/// little-endian, in one exact-size allocation. Error: TooLarge when the
/// payload would reach 2^32 bytes (nothing is allocated then).
template <FixedElement T>
[[nodiscard]] Result<Value, WireError> num_array(std::span<const T> items) {
  if (items.size() > (kTypedPayloadLimit - 2) / sizeof(T)) return fail(WireError::too_large());
  Bytes payload;
  payload.reserve(1 + items.size_bytes());
  payload.push_back(dtype_code(DtypeOf<T>::value));
  if constexpr (kWireLayout<T>) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(items.data());
    payload.insert(payload.end(), raw, raw + items.size_bytes());
  } else {
    payload.resize(1 + items.size_bytes());
    typed_detail::pack_le(payload.data() + 1, items);
  }
  return Value::ext(kNumArrayType, std::move(payload));
}

/// A fixed-dtype column of native elements (cannot fail).
template <FixedElement T>
[[nodiscard]] Region build_region(std::span<const T> items) {
  Region region{DtypeOf<T>::value, items.size(), ByteBuffer()};
  typed_detail::pack_le(region.bytes.extend(items.size_bytes()), items);
  return region;
}

/// A str (kind Str, dtype 12) or bin (kind Bin, dtype 13) column: the start
/// offset of each item as a varint, then the items concatenated. A str item
/// is its UTF-8 bytes (not checked). Error: TooLarge for an offset above
/// 2^62-1.
[[nodiscard]] Result<Region, WireError> build_region(VarKind kind, std::span<const ByteView> items);

/// var_array in seq layout (ext 32). Error: TooLarge (an item length above
/// 2^62-1, or a payload of 2^32 bytes or more; nothing is allocated then).
[[nodiscard]] Result<Value, WireError> var_array_seq(VarKind kind, std::span<const ByteView> items);

/// var_array in dir layout (ext 33). Error: TooLarge (an offset above 2^62-1,
/// or a payload of 2^32 bytes or more; nothing is allocated then).
[[nodiscard]] Result<Value, WireError> var_array_dir(VarKind kind, std::span<const ByteView> items);

/// typed_map (ext 34) of two columns; `sorted` is the flags byte written as
/// given (1 when the caller declares the keys ascending by wire bytes, else
/// 0; neither checked nor established here). Errors:
/// Invalid("typed_map key/value count mismatch"), TooLarge.
[[nodiscard]] Result<Value, WireError> build_typed_map(Region keys, Region values, std::uint8_t sorted);

// ---------------------------------------------------------------------------
// Views and parsers (borrowing)

/// One column read from a payload. Fixed dtypes: `packed` holds count x width
/// bytes. Str and bin: `offsets` holds the count offset varints, `data` the
/// bytes after them.
struct RegionView {
  Dtype dtype = Dtype::U8;
  std::size_t count = 0;
  ByteView packed;
  ByteView offsets;
  ByteView data;

  [[nodiscard]] bool fixed() const noexcept { return is_fixed(dtype); }
};

struct TypedMapView {
  Dtype key_dtype = Dtype::U8;
  Dtype value_dtype = Dtype::U8;
  std::uint8_t flags = 0;  // not interpreted
  std::size_t count = 0;
  RegionView keys;
  RegionView values;
};

/// A var_array. Seq: `items` holds everything after the count varint (items
/// are checked only when read). Dir: `offsets` and `data` as in a region.
struct VarArrayView {
  VarArrayLayout layout = VarArrayLayout::Seq;
  VarKind kind = VarKind::Str;
  std::size_t count = 0;
  ByteView items;
  ByteView offsets;
  ByteView data;
};

/// A num_array: element i lies at elements[i * width], width = dtype_width.
struct NumArrayView {
  Dtype dtype = Dtype::U8;
  std::size_t count = 0;
  ByteView elements;
};

/// Checks an ext-31 payload. Errors, in this order: Truncated (empty),
/// Invalid("numarray tag") (dtype byte above 11), Invalid("numarray block
/// length") (payload length - 1 not a multiple of the width).
[[nodiscard]] Result<NumArrayView, WireError> parse_num_array(ByteView payload) noexcept;

/// Reads a column of `count` items of dtype code `dtype` from `bytes`.
/// Errors: Invalid("typedmap num region length") (fixed dtype, length not
/// count x width), Invalid("typedmap tag") (code above 13), Truncated (offset
/// table cut), Invalid("typedmap offset") (an offset beyond the data or below
/// the one before it; the first need not be 0).
[[nodiscard]] Result<RegionView, WireError> parse_region(std::uint8_t dtype, ByteView bytes,
                                                         std::uint64_t count) noexcept;

/// Reads an ext-34 payload. Errors, in this order: Truncated (3 bytes or
/// fewer, count varint cut), Invalid("typedmap count exceeds payload"),
/// Truncated (key-region length missing or cut, key region longer than the
/// rest), then parse_region's errors for the keys, then for the values.
[[nodiscard]] Result<TypedMapView, WireError> parse_typed_map(ByteView payload) noexcept;

/// Reads an ext-33 (dir) payload. Errors, in this order: Truncated (empty),
/// Invalid("vararray tag") (kind above 1), Truncated (kind byte alone, count
/// varint cut), Invalid("vararray count exceeds payload"), Truncated (offset
/// table cut), Invalid("vararray offset").
[[nodiscard]] Result<VarArrayView, WireError> parse_var_array(ByteView payload) noexcept;

/// Checks the header of an ext-32 (seq) payload: the first four checks of
/// parse_var_array with the same errors. The items are left unchecked.
[[nodiscard]] Result<VarArrayView, WireError> parse_var_array_seq(ByteView payload) noexcept;

struct ItemRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

/// The (start, end) of item i of a str/bin column, read from its offset
/// table; nothing when i >= count or a varint it needs is cut. The caller
/// checks start <= end <= data_length. Walks i varints: for all items in
/// order use RegionItems.
[[nodiscard]] std::optional<ItemRange> region_item_range(ByteView offsets, std::uint64_t count,
                                                         std::uint64_t data_length, std::uint64_t i) noexcept;

/// Item i of a var_array of either layout; nothing when i >= count or the
/// item (or, in seq, one before it) is cut or runs past its bytes. Walks the
/// i items before it: for all items in order use VarArrayItems.
[[nodiscard]] std::optional<ByteView> var_array_get(const VarArrayView& view, std::uint64_t i) noexcept;

// ---------------------------------------------------------------------------
// Sequential readers: every item in one pass. next() gives item 0, 1, ... in
// turn with the result that the per-index accessor gives for that index:
// nothing past the count and for an item that is missing or out of range.
// Each call costs constant time (one or two varints).

/// Items of an offset table over its data (dir var_arrays, str/bin columns).
class OffsetTableItems {
 public:
  OffsetTableItems() noexcept = default;
  OffsetTableItems(ByteView offsets, ByteView data, std::uint64_t count) noexcept
      : offsets_(offsets), data_(data), count_(count) {}

  [[nodiscard]] std::optional<ByteView> next() noexcept {
    if (index_ >= count_ || cut_) return std::nullopt;
    const std::uint64_t i = index_++;
    if (i == 0 && !read(start_)) return std::nullopt;
    const std::uint64_t start = start_;
    std::uint64_t end = data_.size();
    // The end of item i is the start of item i + 1; once a varint is cut,
    // every later item needs it too.
    if (index_ < count_ && !read(start_)) return std::nullopt;
    if (index_ < count_) end = start_;
    if (start > end || end > data_.size()) return std::nullopt;
    return data_.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
  }

 private:
  bool read(std::uint64_t& out) noexcept {
    auto varint = read_varint(offsets_.subspan(pos_));
    if (!varint) {
      cut_ = true;
      return false;
    }
    out = varint->value;
    pos_ += varint->length;
    return true;
  }

  ByteView offsets_;
  ByteView data_;
  std::uint64_t count_ = 0;
  std::uint64_t index_ = 0;
  std::size_t pos_ = 0;
  std::uint64_t start_ = 0;  // start of item index_ once index_ > 0
  bool cut_ = false;
};

/// Items of a column: fixed dtypes give width-byte slices of the packed
/// elements, str/bin the slices the offset table names (as
/// region_item_range followed by the caller's range check).
class RegionItems {
 public:
  explicit RegionItems(const RegionView& view) noexcept
      : table_(view.offsets, view.data, view.count),
        packed_(view.packed),
        width_(dtype_width(view.dtype)),
        count_(view.count) {}

  [[nodiscard]] std::optional<ByteView> next() noexcept {
    if (width_ == 0) return table_.next();
    if (index_ >= count_) return std::nullopt;
    if (index_ >= packed_.size() / width_) {
      index_ = count_;
      return std::nullopt;
    }
    return packed_.subspan(static_cast<std::size_t>(index_++) * width_, width_);
  }

 private:
  OffsetTableItems table_;
  ByteView packed_;
  std::size_t width_;
  std::uint64_t count_;
  std::uint64_t index_ = 0;
};

/// Items of a var_array of either layout, with var_array_get's results.
class VarArrayItems {
 public:
  explicit VarArrayItems(const VarArrayView& view) noexcept
      : table_(view.offsets, view.data, view.count),
        items_(view.items),
        count_(view.count),
        seq_(view.layout == VarArrayLayout::Seq) {}

  [[nodiscard]] std::optional<ByteView> next() noexcept {
    if (!seq_) return table_.next();
    if (index_ >= count_) return std::nullopt;
    ++index_;
    // A missing seq item hides every later one: they lie beyond it.
    auto length = read_varint(items_.subspan(pos_));
    if (!length || length->value > items_.size() - pos_ - length->length) {
      index_ = count_;
      return std::nullopt;
    }
    const std::size_t at = pos_ + length->length;
    pos_ = at + static_cast<std::size_t>(length->value);
    return items_.subspan(at, static_cast<std::size_t>(length->value));
  }

 private:
  OffsetTableItems table_;
  ByteView items_;
  std::uint64_t count_;
  std::uint64_t index_ = 0;
  std::size_t pos_ = 0;
  bool seq_;
};

}  // namespace qx
