/*
 * Encodes, checks and decodes fdmaps: msgpack extension values whose payload is a varint count N,
 * then N index entries of a msgpack key and a varint offset, then a value region. fdmap_validate
 * is the strict reader. It requires offsets that follow the values back to back and recurses into
 * nested fdmaps up to kFdmapDepthLimit. fdmap_to_value decodes the payload into a Value map and
 * only forbids values that go backwards. The encoders either write the values first to learn their
 * offsets, or size pre-encoded parts completely before writing any byte.
 */
#include "qx/fdmap/fdmap.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "qx/serialization/msgpack.hpp"
#include "wire_bits.hpp"

namespace qx {

using fdmap_detail::kMsgpackValue;

namespace {

constexpr std::uint64_t kMaxPayload = msgpack::kMaxLength;

// Reads N and checks it against the payload; on success `cursor` stands on
// the first index entry.
Result<std::uint64_t, WireError> read_count(ByteView payload, std::size_t& cursor) {
  if (payload.empty()) return fail(WireError::truncated());
  auto n = read_varint(payload);
  if (!n) return fail(n.error());
  // Every entry takes at least one byte, so a larger count cannot fit. Refusing it bounds the
  // loops that follow.
  if (n->value > payload.size()) return fail(WireError::invalid("fdmap count exceeds payload"));
  cursor = n->length;
  return n->value;
}

// The offset varint after a key. A key that ends at the payload end has no
// room for one.
Result<std::uint64_t, WireError> read_offset(ByteView payload, std::size_t& cursor) {
  if (cursor >= payload.size()) return fail(WireError::truncated());
  auto off = read_varint(payload.subspan(cursor));
  if (!off) return fail(off.error());
  cursor += off->length;
  return off->value;
}

// Offsets of up to 16 entries without allocating.
class OffsetTable {
 public:
  // The heap is reserved only for more than 16 entries, and never beyond kMsgpackPreallocLimit, so
  // a large declared count alone cannot force a large allocation. Reserving leaves heap_ empty, so
  // the first 16 pushes still go inline.
  explicit OffsetTable(std::uint64_t n) {
    if (n > inline_.size()) heap_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kMsgpackPreallocLimit)));
  }
  void push(std::uint64_t v) {
    if (heap_.empty() && size_ < inline_.size()) {
      inline_[size_++] = v;
      return;
    }
    // The 17th push moves the 16 inline offsets to the heap once. From then on heap_ is non-empty
    // and holds every offset, which is the test operator[] uses.
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
    heap_.push_back(v);
    ++size_;
  }
  // There is no bounds check: i must be below the number of pushes.
  [[nodiscard]] std::uint64_t operator[](std::size_t i) const noexcept {
    return heap_.empty() ? inline_[i] : heap_[i];
  }

 private:
  std::array<std::uint64_t, 16> inline_{};
  std::vector<std::uint64_t> heap_;
  std::size_t size_ = 0;
};

// Keys and offsets (with N in front) and the value region, encoded apart:
// values first, so that a bad value is reported before a bad key.
struct EncodedParts {
  ByteBuffer index;
  ByteBuffer values;
};

// Each offset is the size of the value buffer before its value is encoded, so values of 3 and 5
// bytes get offsets 0 and 3. Keys are encoded as whole msgpack values, so non-string keys are
// written as given.
Result<EncodedParts, WireError> encode_parts(std::span<const Value::Pair> pairs) {
  EncodedParts parts;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(pairs.size());
  for (const Value::Pair& pair : pairs) {
    offsets.push_back(parts.values.size());
    if (auto st = encode_value(pair.second, parts.values, 0); !st) return fail(from_msgpack(st.error(), kMsgpackValue));
  }
  if (auto st = write_varint(pairs.size(), parts.index); !st) return fail(st.error());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (auto st = encode_value(pairs[i].first, parts.index, 0); !st) {
      return fail(from_msgpack(st.error(), kMsgpackValue));
    }
    if (auto st = write_varint(offsets[i], parts.index); !st) return fail(st.error());
  }
  return parts;
}

}  // namespace

Status<WireError> fdmap_validate(ByteView payload, std::uint32_t depth) {
  // depth counts the fdmap levels already entered. The check comes before any parsing, so a nest
  // that is too deep fails at once.
  if (depth >= kFdmapDepthLimit) return fail(WireError::invalid("fdmap nesting too deep"));
  std::size_t cursor = 0;
  auto n = read_count(payload, cursor);
  if (!n) return fail(n.error());

  OffsetTable offsets(*n);
  for (std::uint64_t i = 0; i < *n; ++i) {
    if (auto key = fdmap_detail::read_key(payload, cursor); !key) return fail(from_msgpack(key.error(), kMsgpackValue));
    auto off = read_offset(payload, cursor);
    if (!off) return fail(off.error());
    offsets.push(*off);
  }

  const std::size_t region = cursor;
  for (std::uint64_t i = 0; i < *n; ++i) {
    // Canonical form: entry i's offset must equal where value i starts when the values are read
    // back to back. Offsets 0 and 3 pass for a 3-byte first value; a gap, a reordering or two
    // entries sharing one value fail.
    if (offsets[static_cast<std::size_t>(i)] != cursor - region) {
      return fail(WireError::invalid("fdmap noncanonical offset"));
    }
    const std::size_t start = cursor;
    if (auto st = skip_values(payload, cursor, 1); !st) return fail(from_msgpack(st.error(), kMsgpackValue));
    // A value that is a whole fdmap is a nested level; one inside an array or
    // a plain map is just an extension value.
    if (auto nested = fdmap_ext_payload(payload.subspan(start, cursor - start))) {
      if (auto st = fdmap_validate(*nested, depth + 1); !st) return st;
    }
  }
  // After the last value the cursor must sit exactly at the payload end, so trailing bytes are
  // refused.
  if (cursor != payload.size()) return fail(WireError::invalid("fdmap trailing/short value region"));
  return {};
}

Result<Value, WireError> fdmap_to_value(ByteView payload, std::uint32_t depth) {
  if (depth >= kFdmapDepthLimit) return fail(WireError::invalid("fdmap nesting too deep"));
  std::size_t cursor = 0;
  auto n = read_count(payload, cursor);
  if (!n) return fail(n.error());

  const auto prealloc = static_cast<std::size_t>(std::min<std::uint64_t>(*n, kMsgpackPreallocLimit));
  std::vector<Value> keys;
  std::vector<std::uint64_t> offsets;
  keys.reserve(prealloc);
  offsets.reserve(prealloc);
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto key = decode_value(payload, cursor, false, true);
    if (!key) return fail(from_msgpack(key.error(), kMsgpackValue));
    auto off = read_offset(payload, cursor);
    if (!off) return fail(off.error());
    keys.push_back(std::move(*key));
    offsets.push_back(*off);
  }

  // Offsets are otherwise trusted, but values may not go backwards: entries
  // sharing one value would let a few hundred bytes of nested fdmaps expand
  // exponentially once their ext-30 values are expanded in turn.
  const std::size_t region = cursor;
  std::size_t previous_end = region;
  Value::Map pairs;
  pairs.reserve(prealloc);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The offset must land inside the value region. The region lies within the payload because the
    // index was read from it.
    if (offsets[i] >= payload.size() - region) return fail(WireError::truncated());
    std::size_t at = region + static_cast<std::size_t>(offsets[i]);
    // previous_end is where the last decoded value ended. If value 0 sits at offset 0 and is 3
    // bytes long, value 1 at offset 2 is refused, while offset 5 leaves a gap that is accepted.
    if (at < previous_end) return fail(WireError::invalid("fdmap value overlaps previous value"));
    auto value = decode_value(payload, at, false, true);
    if (!value) return fail(from_msgpack(value.error(), kMsgpackValue));
    // decode_value advanced `at`, so this records the end of this value, not its start.
    previous_end = at;
    pairs.emplace_back(std::move(keys[i]), std::move(*value));
  }
  return Value::map(std::move(pairs));
}

// Returns the bare payload, index followed by values, with no ext header.
Result<Bytes, WireError> fdmap_encode_payload(std::span<const Value::Pair> pairs) {
  auto parts = encode_parts(pairs);
  if (!parts) return fail(parts.error());
  Bytes payload;
  payload.reserve(parts->index.size() + parts->values.size());
  payload.insert(payload.end(), parts->index.data(), parts->index.data() + parts->index.size());
  payload.insert(payload.end(), parts->values.data(), parts->values.data() + parts->values.size());
  return payload;
}

Status<WireError> fdmap_encode_ext(std::span<const Value::Pair> pairs, ByteBuffer& out) {
  auto parts = encode_parts(pairs);
  if (!parts) return fail(parts.error());
  const std::size_t length = parts->index.size() + parts->values.size();
  // The limit is checked before anything is appended, so out is unchanged on failure.
  if (length > kMaxPayload) return fail(WireError::too_large());
  out.reserve(out.size() + msgpack::ext_header_len(length) + length);
  msgpack::write_ext_header(out, static_cast<std::uint32_t>(length), kFdmapExtType);
  out.append(parts->index.view());
  out.append(parts->values.view());
  return {};
}

Status<WireError> fdmap_write_raw(std::span<const FdmapRawEntry> entries, ByteBuffer& out) {
  // Size everything first: every check happens before the first byte is
  // written, and the output is reserved once.
  std::uint64_t running = 0;
  std::uint64_t length = varint_length(entries.size());
  for (const FdmapRawEntry& e : entries) {
    // running is the offset the next entry will get. It is checked before varint_length sizes it,
    // so no offset beyond kVarintMax is ever sized or written.
    if (running > kVarintMax) return fail(WireError::too_large());
    length += e.key.size() + varint_length(running);
    running += e.value.size();
  }
  length += running;
  if (length > kMaxPayload) return fail(WireError::too_large());

  out.reserve(out.size() + msgpack::ext_header_len(length) + length);
  msgpack::write_ext_header(out, static_cast<std::uint32_t>(length), kFdmapExtType);
  fdmap_detail::append_varint(out, entries.size());
  running = 0;
  for (const FdmapRawEntry& e : entries) {
    // Keys are appended as given, so each one must already be an encoded msgpack key for readers
    // to parse the index.
    out.append(e.key);
    fdmap_detail::append_varint(out, running);
    running += e.value.size();
  }
  for (const FdmapRawEntry& e : entries) out.append(e.value);
  return {};
}

MapForm is_fdmap_ext(ByteView value) {
  if (value.empty()) return MapForm::Neither;
  // A plain map is judged by its first byte alone. Only an fdmap is checked further, through
  // fdmap_ext_payload.
  if (msgpack::is_map_marker(value[0])) return MapForm::PlainMap;
  return fdmap_ext_payload(value) ? MapForm::Fdmap : MapForm::Neither;
}

Result<ByteView, WireError> read_fdmap_ext(ByteView value) {
  // The reader checks nothing more of an ext 30 than this; it runs only to
  // name what is wrong with any other value.
  if (auto payload = fdmap_ext_payload(value)) return *payload;
  std::size_t cursor = 0;
  auto decoded = decode_value_ref(value, cursor, false);
  if (!decoded) return fail(from_msgpack(decoded.error(), kMsgpackValue));
  if (cursor != value.size()) return fail(WireError::invalid(kMsgpackValue));
  if (!decoded->is(ValueKind::Ext) || decoded->as_ext().type != kFdmapExtType) {
    return fail(WireError::invalid("not an fdmap ext"));
  }
  return decoded->as_ext().payload;
}

Result<MapHeader, WireError> read_map_header(ByteView bytes) {
  if (bytes.empty()) return fail(WireError::truncated());
  const std::uint8_t marker = bytes[0];
  // For a fixmap the count is the low nibble and the header is one byte, so 0x83 gives three
  // pairs.
  if (marker >= 0x80 && marker <= 0x8f) return MapHeader{marker & 0x0fu, 1};
  if (marker == 0xde || marker == 0xdf) {
    // map 16 and map 32 carry a big-endian count of 2 or 4 bytes after the marker. For example,
    // 0xde 0x01 0x00 gives 256 pairs with a 3-byte header.
    const std::size_t width = marker == 0xde ? 2 : 4;
    if (bytes.size() < 1 + width) return fail(WireError::truncated());
    return MapHeader{width == 2 ? load_be<std::uint16_t>(bytes.data() + 1) : load_be<std::uint32_t>(bytes.data() + 1),
                     1 + width};
  }
  return fail(WireError::invalid("set_path: not a msgpack map"));
}

Status<WireError> write_map_header(std::uint8_t old_marker, std::uint64_t count, ByteBuffer& out) {
  // The header never narrows. A fixmap stays one only below 16 pairs, a map 16 never becomes a
  // fixmap, and a map 32 stays map 32 for any count. Growing a fixmap of 15 pairs to 16 gives the
  // 3-byte 0xde 0x00 0x10.
  if (old_marker >= 0x80 && old_marker <= 0x8f && count < 16) {
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
  } else if (old_marker != 0xdf && count <= 0xffff) {
    std::uint8_t* at = out.extend(3);
    at[0] = 0xde;
    store_be(at + 1, static_cast<std::uint16_t>(count));
  } else if (count > 0xffffffff) {
    return fail(WireError::too_large());
  } else {
    std::uint8_t* at = out.extend(5);
    at[0] = 0xdf;
    store_be(at + 1, static_cast<std::uint32_t>(count));
  }
  return {};
}

}  // namespace qx
