/*
 * Encodes and decodes typed wire payloads. Var arrays come in two layouts: a sequential one that
 * puts a varint length before each item, and a directory one with a varint offset table followed
 * by the concatenated data. Regions hold either fixed-width numbers or offset-indexed variable
 * items, and a typed map pairs a key region with a value region. Builders size every part first,
 * checking each against kVarintMax or kTypedPayloadLimit before summing, then write into one
 * allocation. Parsers return views into the caller's payload, so the payload must outlive them;
 * var_array_get and region_item_range decode single items lazily from those views.
 */
#include "qx/typed/typed.hpp"

#include <cstring>

namespace qx {
namespace {

// Messages passed to WireError::invalid, so each failure names the field that was malformed.
constexpr const char kCountMismatch[] = "typed_map key/value count mismatch";
constexpr const char kNumArrayTag[] = "numarray tag";
constexpr const char kNumArrayBlockLength[] = "numarray block length";
constexpr const char kRegionLength[] = "typedmap num region length";
constexpr const char kRegionTag[] = "typedmap tag";
constexpr const char kRegionOffset[] = "typedmap offset";
constexpr const char kMapCountExceeds[] = "typedmap count exceeds payload";
constexpr const char kVarArrayTag[] = "vararray tag";
constexpr const char kVarArrayCountExceeds[] = "vararray count exceeds payload";
constexpr const char kVarArrayOffset[] = "vararray offset";

void put_bytes(std::uint8_t*& at, ByteView bytes) noexcept {
  // The empty check keeps memcpy from receiving the pointer of an empty view; the cursor still
  // advances by zero in that case.
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  at += bytes.size();
}

// Byte counts that builders add to their own header size so the payload can be allocated once
// before writing.
struct TableSizes {
  std::uint64_t table = 0;  // bytes of the offset varints
  std::uint64_t data = 0;   // bytes of all items
};

/// Sizes of an offset table and its data. Error: TooLarge for an offset
/// above 2^62-1.
Result<TableSizes, WireError> table_sizes(std::span<const ByteView> items) noexcept {
  TableSizes sizes;
  for (ByteView item : items) {
    // Offsets stay below 2^62, so adding one item size cannot wrap.
    if (sizes.data > kVarintMax) return fail(WireError::too_large());
    // Each item's offset is the data length before it, so items of sizes 3 and 5 get offsets 0 and
    // 3, with data totalling 8.
    sizes.table += varint_length(sizes.data);
    sizes.data += item.size();
  }
  return sizes;
}

/// Writes the offset table of `items` at `at`, then their data after it.
void put_table_and_data(std::uint8_t* at, std::span<const ByteView> items) noexcept {
  std::uint64_t offset = 0;
  for (ByteView item : items) {
    // Offsets are written in item order before any data, in the same order table_sizes measured,
    // so the buffer must hold exactly table plus data bytes.
    at += put_varint(at, offset);
    offset += item.size();
  }
  for (ByteView item : items) put_bytes(at, item);
}

/// Reads `count` offset varints at the start of `bytes` and checks them
/// against the data after them: each at most the data length and none below
/// the one before. Gives the table's length. Errors: Truncated (table cut),
/// Invalid(offset_error).
Result<std::size_t, WireError> read_offset_table(ByteView bytes, std::uint64_t count,
                                                 const char* offset_error) noexcept {
  // Every varint takes a byte at least: a larger count cannot fit.
  if (count > bytes.size()) return fail(WireError::truncated());
  std::size_t pos = 0;
  std::uint64_t previous = 0;
  bool decreasing = false;
  // A decrease is only recorded here; the verdict waits until the whole table has been read.
  for (std::uint64_t i = 0; i < count; ++i) {
    auto offset = read_varint(bytes.subspan(pos));
    if (!offset) return fail(WireError::truncated());
    decreasing |= offset->value < previous;
    previous = offset->value;
    pos += offset->length;
  }
  // Without a decrease the last offset is the largest. Both faults share one
  // error, and a cut table is reported before either.
  if (decreasing || previous > bytes.size() - pos) return fail(WireError::invalid(offset_error));
  // The returned length splits `bytes` into offsets before it and item data after it.
  return pos;
}

/// The checks shared by both var_array layouts; leaves `pos` after the count.
Result<VarArrayView, WireError> read_var_array_header(ByteView payload, VarArrayLayout layout,
                                                      std::size_t& pos) noexcept {
  if (payload.empty()) return fail(WireError::truncated());
  // The tag byte is the VarKind, and only 0 and 1 are accepted.
  if (payload[0] > 1) return fail(WireError::invalid(kVarArrayTag));
  auto count = read_varint(payload.subspan(1));
  if (!count) return fail(WireError::truncated());
  // Each item costs at least one byte, so a count above the bytes after the tag is rejected before
  // anything iterates over it.
  if (count->value > payload.size() - 1) return fail(WireError::invalid(kVarArrayCountExceeds));
  pos = 1 + count->length;
  VarArrayView view;
  view.layout = layout;
  view.kind = static_cast<VarKind>(payload[0]);
  view.count = static_cast<std::size_t>(count->value);
  return view;
}

}  // namespace

Result<Region, WireError> build_region(VarKind kind, std::span<const ByteView> items) {
  auto sizes = table_sizes(items);
  if (!sizes) return fail(sizes.error());
  // The variable dtype is Str's code plus the kind, so kind 0 selects Str and kind 1 the code
  // after it.
  Region region{static_cast<Dtype>(dtype_code(Dtype::Str) + static_cast<std::uint8_t>(kind)), items.size(),
                ByteBuffer()};
  // The buffer grows by exactly table plus data bytes, and put_table_and_data fills all of them.
  put_table_and_data(region.bytes.extend(static_cast<std::size_t>(sizes->table + sizes->data)), items);
  return region;
}

Result<Value, WireError> var_array_seq(VarKind kind, std::span<const ByteView> items) {
  // The tag byte plus the count varint.
  std::uint64_t total = 1 + varint_length(items.size());
  for (ByteView item : items) {
    // Each item size is bounded before its varint length is taken, and the running total is
    // checked after every item, so the sum stays far from wrapping.
    if (item.size() > kVarintMax) return fail(WireError::too_large());
    total += varint_length(item.size()) + item.size();
    if (total >= kTypedPayloadLimit) return fail(WireError::too_large());
  }
  // Covers an empty item list, where the loop body never runs.
  if (total >= kTypedPayloadLimit) return fail(WireError::too_large());
  Bytes payload(static_cast<std::size_t>(total));
  std::uint8_t* at = payload.data();
  *at++ = static_cast<std::uint8_t>(kind);
  at += put_varint(at, items.size());
  for (ByteView item : items) {
    at += put_varint(at, item.size());
    put_bytes(at, item);
  }
  return Value::ext(kVarArraySeqType, std::move(payload));
}

Result<Value, WireError> var_array_dir(VarKind kind, std::span<const ByteView> items) {
  auto sizes = table_sizes(items);
  if (!sizes) return fail(sizes.error());
  const std::uint64_t head = 1 + varint_length(items.size());
  // Each part below the limit first, so that the sum cannot wrap.
  if (sizes->table >= kTypedPayloadLimit || sizes->data >= kTypedPayloadLimit ||
      head + sizes->table + sizes->data >= kTypedPayloadLimit) {
    return fail(WireError::too_large());
  }
  Bytes payload(static_cast<std::size_t>(head + sizes->table + sizes->data));
  std::uint8_t* at = payload.data();
  *at++ = static_cast<std::uint8_t>(kind);
  at += put_varint(at, items.size());
  put_table_and_data(at, items);
  return Value::ext(kVarArrayDirType, std::move(payload));
}

Result<Value, WireError> build_typed_map(Region keys, Region values, std::uint8_t sorted) {
  if (keys.count != values.count) return fail(WireError::invalid(kCountMismatch));
  if (keys.count > kVarintMax || keys.bytes.size() > kVarintMax) return fail(WireError::too_large());
  // Three tag bytes (key dtype, value dtype, sorted flag) plus varints for the count and the key
  // region's byte length; the value region needs no length because it runs to the end of the
  // payload.
  const std::uint64_t head = 3 + varint_length(keys.count) + varint_length(keys.bytes.size());
  const std::uint64_t total = head + keys.bytes.size() + values.bytes.size();
  if (keys.bytes.size() >= kTypedPayloadLimit || values.bytes.size() >= kTypedPayloadLimit ||
      total >= kTypedPayloadLimit) {
    return fail(WireError::too_large());
  }
  Bytes payload;
  payload.reserve(static_cast<std::size_t>(total));
  // Three tag bytes followed by the two varints, with eight bytes of room reserved for each.
  std::uint8_t header[3 + 8 + 8] = {dtype_code(keys.dtype), dtype_code(values.dtype), sorted};
  std::size_t used = 3;
  used += put_varint(header + used, keys.count);
  used += put_varint(header + used, keys.bytes.size());
  payload.insert(payload.end(), header, header + used);
  payload.insert(payload.end(), keys.bytes.data(), keys.bytes.data() + keys.bytes.size());
  payload.insert(payload.end(), values.bytes.data(), values.bytes.data() + values.bytes.size());
  return Value::ext(kTypedMapType, std::move(payload));
}

Result<NumArrayView, WireError> parse_num_array(ByteView payload) noexcept {
  if (payload.empty()) return fail(WireError::truncated());
  // Only fixed-width dtypes form num arrays: a 17-byte payload with width 4 has 16 data bytes and
  // gives four elements, while 18 bytes fail.
  if (payload[0] >= kFixedDtypeCount) return fail(WireError::invalid(kNumArrayTag));
  const std::size_t width = kDtypeWidths[payload[0]];
  const std::size_t length = payload.size() - 1;
  if (length % width != 0) return fail(WireError::invalid(kNumArrayBlockLength));
  return NumArrayView{static_cast<Dtype>(payload[0]), length / width, payload.subspan(1)};
}

Result<RegionView, WireError> parse_region(std::uint8_t dtype, ByteView bytes, std::uint64_t count) noexcept {
  RegionView view;
  if (dtype < kFixedDtypeCount) {
    const std::size_t width = kDtypeWidths[dtype];
    // The byte length must equal count times width; dividing avoids multiplying count, which can
    // be any u64 read from the wire.
    if (bytes.size() % width != 0 || bytes.size() / width != count) {
      return fail(WireError::invalid(kRegionLength));
    }
    view.dtype = static_cast<Dtype>(dtype);
    view.count = static_cast<std::size_t>(count);
    view.packed = bytes;
    return view;
  }
  // Codes from kFixedDtypeCount up to kDtypeCount are variable-length and carry an offset table.
  if (dtype >= kDtypeCount) return fail(WireError::invalid(kRegionTag));
  auto table = read_offset_table(bytes, count, kRegionOffset);
  if (!table) return fail(table.error());
  view.dtype = static_cast<Dtype>(dtype);
  view.count = static_cast<std::size_t>(count);
  view.offsets = bytes.first(*table);
  view.data = bytes.subspan(*table);
  return view;
}

// key dtype | value dtype | flags | count | key-region length | keys | values
Result<TypedMapView, WireError> parse_typed_map(ByteView payload) noexcept {
  // At least one byte must follow the three tag bytes to hold the count varint.
  if (payload.size() <= 3) return fail(WireError::truncated());
  auto count = read_varint(payload.subspan(3));
  if (!count) return fail(WireError::truncated());
  // The same one-byte-per-item bound as for var arrays, applied before count is used to size
  // anything.
  if (count->value > payload.size() - 3) return fail(WireError::invalid(kMapCountExceeds));
  std::size_t pos = 3 + count->length;
  auto key_length = read_varint(payload.subspan(pos));
  if (!key_length) return fail(WireError::truncated());
  pos += key_length->length;
  // The key region must fit in what remains, and the value region takes everything after it.
  if (key_length->value > payload.size() - pos) return fail(WireError::truncated());
  const auto key_bytes = static_cast<std::size_t>(key_length->value);

  auto keys = parse_region(payload[0], payload.subspan(pos, key_bytes), count->value);
  if (!keys) return fail(keys.error());
  auto values = parse_region(payload[1], payload.subspan(pos + key_bytes), count->value);
  if (!values) return fail(values.error());
  return TypedMapView{keys->dtype, values->dtype, payload[2], static_cast<std::size_t>(count->value), *keys,
                      *values};
}

// kind | count | offsets | data
Result<VarArrayView, WireError> parse_var_array(ByteView payload) noexcept {
  std::size_t pos = 0;
  auto view = read_var_array_header(payload, VarArrayLayout::Dir, pos);
  // An error result already has the right type and is returned as is.
  if (!view) return view;
  const ByteView rest = payload.subspan(pos);
  auto table = read_offset_table(rest, view->count, kVarArrayOffset);
  if (!table) return fail(table.error());
  view->offsets = rest.first(*table);
  view->data = rest.subspan(*table);
  return view;
}

// kind | count | count x (length, bytes)
Result<VarArrayView, WireError> parse_var_array_seq(ByteView payload) noexcept {
  std::size_t pos = 0;
  auto view = read_var_array_header(payload, VarArrayLayout::Seq, pos);
  // Items are not validated here; var_array_get walks them and returns nullopt when it meets a bad
  // length.
  if (view) view->items = payload.subspan(pos);
  return view;
}

std::optional<ItemRange> region_item_range(ByteView offsets, std::uint64_t count, std::uint64_t data_length,
                                           std::uint64_t i) noexcept {
  // Item i spans from offset i to offset i+1, or to data_length for the last item; reaching offset
  // i means decoding every varint before it, so each lookup is linear in i.
  if (i >= count) return std::nullopt;
  std::size_t pos = 0;
  for (std::uint64_t j = 0; j < i; ++j) {
    auto skipped = read_varint(offsets.subspan(pos));
    if (!skipped) return std::nullopt;
    pos += skipped->length;
  }
  auto start = read_varint(offsets.subspan(pos));
  if (!start) return std::nullopt;
  ItemRange range{start->value, data_length};
  if (i + 1 < count) {
    auto end = read_varint(offsets.subspan(pos + start->length));
    if (!end) return std::nullopt;
    range.end = end->value;
  }
  return range;
}

std::optional<ByteView> var_array_get(const VarArrayView& view, std::uint64_t i) noexcept {
  if (i >= view.count) return std::nullopt;
  if (view.layout == VarArrayLayout::Dir) {
    auto range = region_item_range(view.offsets, view.count, view.data.size(), i);
    // Rechecks the range against the data even though parse_var_array validated the offsets, so a
    // view built by other means is still bounded.
    if (!range || range->end < range->start || range->end > view.data.size()) return std::nullopt;
    return view.data.subspan(static_cast<std::size_t>(range->start),
                             static_cast<std::size_t>(range->end - range->start));
  }
  const ByteView items = view.items;
  std::size_t pos = 0;
  // The seq layout has no index, so lengths are walked from the start until item i; the count
  // check above bounds i.
  for (std::uint64_t j = 0;; ++j) {
    auto length = read_varint(items.subspan(pos));
    // The length is compared with what remains after its own varint, so an item that runs past the
    // end yields nullopt.
    if (!length || length->value > items.size() - pos - length->length) return std::nullopt;
    const std::size_t at = pos + length->length;
    if (j == i) return items.subspan(at, static_cast<std::size_t>(length->value));
    pos = at + static_cast<std::size_t>(length->value);
  }
}

}  // namespace qx
