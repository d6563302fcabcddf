/*
 * Reads values from an encoded dictionary by string key without decoding the whole dictionary. The
 * bytes are either a plain msgpack map or the payload of an fdmap extension: a varint count N,
 * then N pairs of a msgpack key and a varint offset, then a value region that the offsets point
 * into. from_wire checks the outer form once and keeps a borrowed view of the bytes. get_raw scans
 * the keys on every call and returns one value's bytes; get_value decodes those bytes, and
 * get_view opens them as a nested dictionary.
 */
#include "qx/fdmap/dict_view.hpp"

#include <algorithm>

#include "qx/fdmap/fdmap.hpp"
#include "qx/serialization/msgpack.hpp"
#include "qx/serialization/msgpack_markers.hpp"
#include "wire_bits.hpp"

namespace qx {

namespace {

constexpr const char* kTypedValue = "typed msgpack value";
// A fixmap marker with a count of zero. empty() points at this static byte, so that view never
// dangles and needs no allocation.
constinit const std::uint8_t kEmptyMap[1] = {0x80};

using fdmap_detail::read_key;

bool is_key(const fdmap_detail::Key& key, std::string_view wanted) noexcept {
  return key.is_str && key.text == wanted;
}

// The value is skipped before its key is compared, so the value's range [start, cursor) is already
// known when the key matches. The first string key equal to `wanted` wins.
Result<std::optional<ByteView>, WireError> get_raw_map(ByteView bytes, std::string_view wanted) {
  auto header = read_map_header(bytes);
  if (!header) return fail(header.error());
  std::size_t cursor = header->length;
  for (std::uint64_t i = 0; i < header->count; ++i) {
    auto key = read_key(bytes, cursor);
    if (!key) return fail(from_msgpack(key.error(), kTypedValue));
    const std::size_t start = cursor;
    if (auto st = skip_values(bytes, cursor, 1); !st) return fail(from_msgpack(st.error(), kTypedValue));
    if (is_key(*key, wanted)) return bytes.subspan(start, cursor - start);
  }
  return std::nullopt;
}

Result<std::optional<ByteView>, WireError> get_raw_fdmap(ByteView payload, std::string_view wanted) {
  if (payload.empty()) return fail(WireError::truncated());
  auto n = read_varint(payload);
  if (!n) return fail(n.error());
  // Every entry takes at least one byte, so a count above the payload length is refused before the
  // loop could run that many times.
  if (n->value > payload.size()) return fail(WireError::invalid("fdmap count exceeds payload"));

  // The whole index is read even after a match, so a broken later entry is
  // still reported.
  std::size_t cursor = n->length;
  std::optional<std::uint64_t> found;
  for (std::uint64_t i = 0; i < n->value; ++i) {
    auto key = read_key(payload, cursor);
    if (!key) return fail(from_msgpack(key.error(), kTypedValue));
    if (cursor >= payload.size()) return fail(WireError::truncated());
    auto off = read_varint(payload.subspan(cursor));
    if (!off) return fail(off.error());
    cursor += off->length;
    // Only the first matching string key is kept. Later duplicates are still parsed but are never
    // returned.
    if (!found && is_key(*key, wanted)) found = off->value;
  }
  if (!found) return std::nullopt;

  const std::size_t region = cursor;
  // Offsets count from the start of the value region and must land inside it. With a 20-byte
  // payload and the region at 12, offset 7 gives start 19, while offset 8 is refused. An empty
  // region refuses every offset.
  if (*found >= payload.size() - region) return fail(WireError::truncated());
  const std::size_t start = region + static_cast<std::size_t>(*found);
  std::size_t end = start;
  // No value length is stored, so the value's end is found by skipping one msgpack value from its
  // offset.
  if (auto st = skip_values(payload, end, 1); !st) return fail(from_msgpack(st.error(), kTypedValue));
  return payload.subspan(start, end - start);
}

}  // namespace

Result<DictView, WireError> DictView::from_wire(ByteView bytes) {
  if (bytes.empty()) return fail(WireError::truncated());
  std::size_t cursor = 0;
  if (msgpack::is_map_marker(bytes[0])) {
    if (auto st = skip_values(bytes, cursor, 1); !st) return fail(from_msgpack(st.error(), kTypedValue));
    // A plain map is checked whole here and must end exactly at the end of the bytes. The view
    // keeps the map together with its header.
    if (cursor != bytes.size()) return fail(WireError::invalid("dict: trailing bytes after msgpack map"));
    return DictView(Kind::Map, bytes);
  }
  auto value = decode_value_ref(bytes, cursor, false);
  if (!value) return fail(from_msgpack(value.error(), kTypedValue));
  if (cursor != bytes.size()) return fail(WireError::invalid(kTypedValue));
  if (value->is(ValueKind::Ext) && value->as_ext().type == kFdmapExtType) {
    return DictView(Kind::Fdmap, value->as_ext().payload);
  }
  return fail(WireError::invalid("dict: expected fdmap-ext(30) or msgpack-map"));
}

DictView DictView::empty() noexcept { return DictView(Kind::Map, ByteView(kEmptyMap)); }

Result<std::optional<ByteView>, WireError> DictView::get_raw(std::string_view key) const {
  return kind_ == Kind::Map ? get_raw_map(bytes_, key) : get_raw_fdmap(bytes_, key);
}

Result<std::optional<Value>, WireError> DictView::get_value(std::string_view key) const {
  auto raw = get_raw(key);
  if (!raw) return fail(raw.error());
  if (!*raw) return std::nullopt;
  std::size_t cursor = 0;
  auto value = decode_value(**raw, cursor, false, true);
  if (!value) return fail(from_msgpack(value.error(), kTypedValue));
  // skip_values cut the raw range, so a decoded length that differs means the two readers disagree
  // about these bytes.
  if (cursor != (*raw)->size()) return fail(WireError::invalid(kTypedValue));
  return std::optional<Value>(std::move(*value));
}

Result<std::optional<DictView>, WireError> DictView::get_view(std::string_view key) const {
  auto raw = get_raw(key);
  if (!raw) return fail(raw.error());
  if (!*raw) return std::nullopt;
  // The nested value must itself be a whole map or fdmap extension. The new view borrows the same
  // bytes as this one.
  auto view = from_wire(**raw);
  if (!view) return fail(view.error());
  return std::optional<DictView>(*view);
}

DictIter DictView::iter() const {
  const DictIter none(kind_, bytes_, bytes_.size(), 0);
  if (kind_ == Kind::Map) {
    auto header = read_map_header(bytes_);
    if (!header) return none;
    // A map is checked lazily: next_key stops at the first bad pair, so a damaged map yields only
    // a prefix of its keys.
    return DictIter(kind_, bytes_, header->length, header->count);
  }
  // An fdmap index is walked once up front: if any entry is unreadable the
  // iteration yields nothing rather than a prefix of the keys.
  auto n = read_varint(bytes_);
  if (!n || n->value > bytes_.size()) return none;
  std::size_t cursor = n->length;
  for (std::uint64_t i = 0; i < n->value; ++i) {
    if (!read_key(bytes_, cursor) || cursor >= bytes_.size()) return none;
    auto off = read_varint(bytes_.subspan(cursor));
    if (!off) return none;
    cursor += off->length;
  }
  return DictIter(kind_, bytes_, n->length, n->value);
}

std::optional<std::string_view> DictIter::next_key() {
  while (left_ > 0) {
    auto key = read_key(bytes_, pos_);
    bool ok = key.has_value();
    if (ok && kind_ == DictView::Kind::Map) {
      ok = skip_values(bytes_, pos_, 1).has_value();
    } else if (ok) {
      // std::min keeps subspan from starting past the end when a key reaches the last byte.
      auto off = read_varint(bytes_.subspan(std::min(pos_, bytes_.size())));
      ok = off.has_value();
      if (ok) pos_ += off->length;
    }
    if (!ok) {
      left_ = 0;
      return std::nullopt;
    }
    --left_;
    // A non-string key still uses up one entry of the count but is not returned, and the loop goes
    // on to the next entry.
    if (key->is_str) return key->text;
  }
  return std::nullopt;
}

}  // namespace qx
