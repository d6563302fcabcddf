#include "qx/cookies/cookies.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "qx/base/keyed_hash.hpp"
#include "qx/fdmap/dict_view.hpp"
#include "qx/fdmap/fdmap.hpp"
#include "qx/fdmap/fdmap_edit.hpp"
#include "qx/serialization/msgpack.hpp"
#include "qx/serialization/msgpack_markers.hpp"
#include "qx/serialization/msgpack_writer.hpp"

namespace qx {

namespace {

using msgpack::is_ext_marker;
using msgpack::is_map_marker;

constexpr const char* kFdmapValue = "fdmap msgpack value";
constexpr const char* kBadPayload = "bad msgpack payload";
constexpr const char* kNotAMap = "cookies must be a map";

[[nodiscard]] bool starts_with_ext(ByteView blob) noexcept { return !blob.empty() && is_ext_marker(blob[0]); }

// The value of the first pair whose key is the str `key`.
Value* find_str(Value::Map& map, std::string_view key) noexcept {
  for (Value::Pair& pair : map) {
    if (pair.first.is(ValueKind::Str) && pair.first.as_str() == key) return &pair.second;
  }
  return nullptr;
}

// The entry count in a view's header; 0 where it does not read.
std::uint64_t entry_count(const DictView& view) {
  if (view.kind() == DictView::Kind::Map) {
    auto header = read_map_header(view.bytes());
    return header ? header->count : 0;
  }
  auto n = read_varint(view.bytes());
  return n ? n->value : 0;
}

// The distinct-key set of Cookies::keys: open addressing over positions in
// the key list, each slot keeping part of the key's hash so that most probes
// never touch the key itself. Doubles at half load.
class KeyTable {
 public:
  [[nodiscard]] bool empty() const noexcept { return used_ == 0; }

  /// Room for `count` keys without growing; only on an empty table.
  void reserve(std::size_t count) {
    if (count * 2 > slots_.size()) slots_.assign(std::bit_ceil(std::max<std::size_t>(64, count * 2)), Slot{0, 0});
  }

  /// Adds keys[i] unless an equal key is already in; gives whether it was added.
  [[nodiscard]] bool insert(const std::vector<std::string_view>& keys, std::size_t i) {
    if ((used_ + 1) * 2 > slots_.size()) grow(keys);
    const std::uint64_t h = hash(keys[i]);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(h) & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.index == 0) {
        slot = {static_cast<std::uint32_t>(i + 1), tag};
        ++used_;
        return true;
      }
      if (slot.tag == tag && keys[slot.index - 1] == keys[i]) return false;
    }
  }

 private:
  struct Slot {
    std::uint32_t index;  // position + 1; 0 is free. A map holds fewer than 2^32 entries.
    std::uint32_t tag;    // the hash's upper half
  };

  // Keyed: the keys come from the network, and with an unkeyed hash a sender
  // could pick keys that share a slot chain and make the walk quadratic.
  static std::uint64_t hash(std::string_view key) noexcept { return keyed_hash(key); }

  void grow(const std::vector<std::string_view>& keys) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(64, slots_.size() * 2)));
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.index == 0) continue;
      std::size_t at = static_cast<std::size_t>(hash(keys[slot.index - 1])) & mask;
      while (slots_[at].index != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

Result<std::optional<Value>, WireError> decode_whole(ByteView bytes) {
  std::size_t cursor = 0;
  auto value = decode_value(bytes, cursor, false, true);
  if (!value || cursor != bytes.size()) return fail(WireError::invalid(kBadPayload));
  return std::optional<Value>(std::move(*value));
}

// The plain route of set_path: `path` (two or more segments) below a decoded
// top level. A nested fdmap met on the way is edited as bytes from there on,
// so that it stays an fdmap and keeps its other entries.
Status<WireError> map_set_path(Value::Map& top, std::span<const std::string_view> path, Value value) {
  Value::Map* map = &top;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    Value* child = find_str(*map, path[i]);
    if (child != nullptr && child->is(ValueKind::Ext) && child->as_ext().type == kFdmapExtType) {
      const Bytes& payload = child->as_ext().payload;
      ByteBuffer level(msgpack::ext_header_len(payload.size()) + payload.size());
      msgpack::write_ext_header(level, static_cast<std::uint32_t>(payload.size()), kFdmapExtType);
      level.append(ByteView(payload));
      auto edited = set_path_fdmap_level(level.view(), path.subspan(i + 1), value);
      if (!edited) return fail(edited.error());
      const ByteView out = edited->view();
      const ByteView new_payload = out.subspan(msgpack::ext_header_size(out[0]));
      *child = Value::ext(kFdmapExtType, Bytes(new_payload.begin(), new_payload.end()));
      return {};
    }
    // A new level under path[i] sits at depth i, and the writer refuses a map
    // at kMsgpackWriteDepthLimit: stop before building a tree that cannot be
    // written (a million levels of it would overflow the stack when freed).
    const bool new_level = child == nullptr || !child->is(ValueKind::Map);
    if (new_level && i >= kMsgpackWriteDepthLimit) return fail(WireError::invalid(kFdmapValue));
    map = &map_child_map(*map, path[i]);
  }
  map_insert(*map, path.back(), std::move(value));
  return {};
}

}  // namespace

// ---- reading ---------------------------------------------------------------------

CookieForm cookie_form(ByteView blob) noexcept {
  if (blob.empty()) return CookieForm::Empty;
  if (is_ext_marker(blob[0])) return CookieForm::Fdmap;
  return is_map_marker(blob[0]) ? CookieForm::PlainMap : CookieForm::Other;
}

Result<ByteView, WireError> cookie_fdmap_payload(ByteView blob) { return read_fdmap_ext(blob); }

Status<WireError> validate_cookie_bytes(ByteView blob) {
  if (blob.empty()) return fail(WireError::invalid(kNotAMap));
  if (is_ext_marker(blob[0])) {
    auto payload = read_fdmap_ext(blob);
    if (!payload) return fail(payload.error());
    return fdmap_validate(*payload, 0);
  }
  if (is_map_marker(blob[0])) {
    // Structure only: keys and values are decoded when they are read.
    std::size_t cursor = 0;
    if (!skip_values(blob, cursor, 1)) return fail(WireError::invalid(kBadPayload));
    if (cursor != blob.size()) return fail(WireError::invalid("trailing cookie bytes"));
    return {};
  }
  return fail(WireError::invalid(kNotAMap));
}

Result<Value::Map, WireError> decode_cookie_map(ByteView blob) {
  if (starts_with_ext(blob)) {
    auto payload = read_fdmap_ext(blob);
    if (!payload) return fail(payload.error());
    auto map = fdmap_to_value(*payload);
    if (!map) return fail(map.error());
    return std::move(map->as_map());
  }
  std::size_t cursor = 0;
  auto value = decode_value(blob, cursor, false, true);
  if (!value || cursor != blob.size()) return fail(WireError::invalid(kBadPayload));
  if (!value->is(ValueKind::Map)) return fail(WireError::invalid(kNotAMap));
  return std::move(value->as_map());
}

Value::Map Cookies::entries() const {
  if (blob_.empty()) return {};
  auto map = decode_cookie_map(blob_.view());
  return map ? std::move(*map) : Value::Map();
}

Result<Value::Map, WireError> Cookies::decoded_entries() const {
  if (blob_.empty()) return Value::Map();
  return decode_cookie_map(blob_.view());
}

Result<std::optional<Value>, WireError> Cookies::field(std::string_view key) const {
  if (blob_.empty()) return std::nullopt;
  auto view = DictView::from_wire(blob_.view());
  if (!view) return fail(view.error());
  auto raw = view->get_raw(key);
  if (!raw) return fail(raw.error());
  if (!*raw) return std::nullopt;
  return decode_whole(**raw);
}

std::vector<std::string_view> Cookies::keys() const {
  std::vector<std::string_view> keys;
  if (blob_.empty()) return keys;
  auto view = DictView::from_wire(blob_.view());
  if (!view) return keys;
  // A scan of the few keys a cookie set usually has beats hashing; past that
  // the table keeps the whole list linear in the number of entries.
  constexpr std::size_t kScanLimit = 16;
  KeyTable seen;
  // Sized once from the entry count, bounded by the bytes present: every
  // entry takes at least two (a key and a value or an offset).
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(entry_count(*view), blob_.size() / 2));
  keys.reserve(count);
  if (count > kScanLimit) seen.reserve(count);
  DictIter it = view->iter();
  while (auto key = it.next_key()) {
    if (keys.size() < kScanLimit) {
      if (std::ranges::find(keys, *key) != keys.end()) continue;
    } else {
      if (seen.empty()) {
        for (std::size_t i = 0; i < keys.size(); ++i) (void)seen.insert(keys, i);
      }
      keys.push_back(*key);
      if (!seen.insert(keys, keys.size() - 1)) keys.pop_back();
      continue;
    }
    keys.push_back(*key);
  }
  return keys;
}

std::optional<Value> cookie_path_value(ByteView blob, std::span<const std::string_view> path) {
  if (blob.empty() || path.empty()) return std::nullopt;
  auto view = DictView::from_wire(blob);
  if (!view) return std::nullopt;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    auto raw = view->get_raw(path[i]);
    if (!raw || !*raw) return std::nullopt;
    if ((*raw)->empty()) {
      view = DictView::empty();
      continue;
    }
    view = DictView::from_wire(**raw);
    if (!view) return std::nullopt;
  }
  auto raw = view->get_raw(path.back());
  if (!raw || !*raw) return std::nullopt;
  auto value = decode_whole(**raw);
  return value ? std::move(*value) : std::nullopt;
}

// ---- editing a decoded map -------------------------------------------------------

Value::Map& map_child_map(Value::Map& map, std::string_view key) {
  if (Value* child = find_str(map, key)) {
    if (!child->is(ValueKind::Map)) *child = Value::map({});
    return child->as_map();
  }
  map.emplace_back(Value::str(std::string(key)), Value::map({}));
  return map.back().second.as_map();
}

void map_insert(Value::Map& map, std::string_view key, Value value) {
  if (Value* slot = find_str(map, key)) {
    *slot = std::move(value);
    return;
  }
  map.emplace_back(Value::str(std::string(key)), std::move(value));
}

Result<Cookies, WireError> encode_cookie_map(const Value::Map& map) {
  if (map.empty()) return Cookies();
  ByteBuffer out(64);
  if (auto st = fdmap_encode_ext(map, out); !st) return fail(st.error());
  return Cookies(SharedBytes::from_buffer(out));
}

// ---- edits -----------------------------------------------------------------------

Status<WireError> Cookies::set(std::string_view key, Value value) {
  if (starts_with_ext(blob_.view())) {
    auto payload = read_fdmap_ext(blob_.view());
    if (!payload) return fail(payload.error());
    auto edited = fdmap_splice_set_one(*payload, key, value);
    if (!edited) return fail(edited.error());
    blob_ = std::move(*edited);
    return {};
  }
  auto map = decoded_entries();
  if (!map) return fail(map.error());
  map_insert(*map, key, std::move(value));
  auto next = encode_cookie_map(*map);
  if (!next) return fail(next.error());
  *this = std::move(*next);
  return {};
}

Status<WireError> Cookies::set_path(std::span<const std::string_view> path, Value value) {
  if (path.empty()) return fail(WireError::invalid("set_path: empty path"));
  if (path.size() == 1) return set(path[0], std::move(value));
  if (!blob_.empty() && !is_ext_marker(blob_[0])) {
    auto map = decoded_entries();
    if (!map) return fail(map.error());
    if (auto st = map_set_path(*map, path, std::move(value)); !st) return st;
    auto next = encode_cookie_map(*map);
    if (!next) return fail(next.error());
    *this = std::move(*next);
    return {};
  }
  auto edited = fdmap_set_path(blob_.view(), path, value);
  if (!edited) return fail(edited.error());
  blob_ = SharedBytes::from_buffer(*edited);
  return {};
}

}  // namespace qx
