#include "qx/fdmap/fdmap_edit.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "qx/base/inline_entries.hpp"
#include "qx/base/scratch.hpp"
#include "qx/fdmap/fdmap.hpp"
#include "qx/serialization/msgpack.hpp"
#include "qx/serialization/msgpack_markers.hpp"
#include "wire_bits.hpp"

namespace qx {

using fdmap_detail::append_str;
using fdmap_detail::append_varint;
using fdmap_detail::kMsgpackValue;
using fdmap_detail::str_size;

// ---- update map --------------------------------------------------------------

void FdmapUpdates::set(std::string_view key, Value value) {
  if (auto at = index_.find(key); at != index_.end()) {
    entries_[at->second].second = std::move(value);
    return;
  }
  auto [node, inserted] = index_.emplace(std::string(key), entries_.size());
  entries_.emplace_back(&node->first, std::move(value));
}

std::optional<std::size_t> FdmapUpdates::find(std::string_view key) const {
  // A cookie edit carries one key: comparing beats hashing every key of the
  // blob.
  if (entries_.size() <= 8) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (*entries_[i].first == key) return i;
    }
    return std::nullopt;
  }
  if (auto at = index_.find(key); at != index_.end()) return at->second;
  return std::nullopt;
}

namespace {

constexpr const char* kSetPathCount = "set_path: fdmap count exceeds payload";
constexpr const char* kMapCount = "set_path: msgpack map count exceeds slice";

// ---- one fdmap level -------------------------------------------------------------

struct Entry {
  std::size_t key_begin;
  std::size_t key_end;
  std::size_t value_begin;
  std::size_t value_end;
  std::string_view text;  // str keys only
  bool is_str;
};

// The entry table of one payload. Value ranges come from stepping through the
// region; the stored offsets are read but not used, and bytes after the last
// value are left out.
struct Level {
  ByteView payload;
  std::vector<Entry> entries;
  std::size_t region = 0;      // first byte of the value region
  std::size_t region_end = 0;  // end of the last value

  [[nodiscard]] ByteView key_bytes(std::size_t i) const {
    return payload.subspan(entries[i].key_begin, entries[i].key_end - entries[i].key_begin);
  }
  [[nodiscard]] ByteView entry_bytes(std::size_t i) const {
    return payload.subspan(entries[i].value_begin, entries[i].value_end - entries[i].value_begin);
  }
  [[nodiscard]] std::size_t value_size(std::size_t i) const { return entries[i].value_end - entries[i].value_begin; }
};

Result<Level, WireError> parse_level(ByteView payload, const char* count_message) {
  if (payload.empty()) return fail(WireError::truncated());
  auto n = read_varint(payload);
  if (!n) return fail(n.error());
  if (n->value > payload.size()) return fail(WireError::invalid(count_message));

  Level level;
  level.payload = payload;
  level.entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n->value, kMsgpackPreallocLimit)));
  std::size_t cursor = n->length;
  for (std::uint64_t i = 0; i < n->value; ++i) {
    const std::size_t key_begin = cursor;
    auto key = fdmap_detail::read_key(payload, cursor);
    if (!key) return fail(from_msgpack(key.error(), kMsgpackValue));
    const std::size_t key_end = cursor;
    if (cursor >= payload.size()) return fail(WireError::truncated());
    auto off = read_varint(payload.subspan(cursor));
    if (!off) return fail(off.error());
    cursor += off->length;
    level.entries.push_back({key_begin, key_end, 0, 0, key->text, key->is_str});
  }
  level.region = cursor;
  for (Entry& e : level.entries) {
    e.value_begin = cursor;
    if (auto st = skip_values(payload, cursor, 1); !st) return fail(from_msgpack(st.error(), kMsgpackValue));
    e.value_end = cursor;
  }
  level.region_end = cursor;
  return level;
}

std::optional<std::size_t> find_key(const std::vector<Entry>& entries, std::string_view key) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].is_str && entries[i].text == key) return i;
  }
  return std::nullopt;
}

bool is_str_key(const fdmap_detail::Key& key, std::string_view wanted) {
  return key.is_str && key.text == wanted;
}

// A value written where the writer would count `depth` levels above it (0
// for the value of an fdmap entry: the extension is opaque to the reader, so
// every fdmap level starts afresh). The writer's own limit then refuses what
// it would refuse in a whole re-encode of the tree, and everything it
// accepts stays within the reader's limit.
Status<WireError> encode_new_value(const Value& value, ByteBuffer& out, std::size_t depth) {
  const auto at = static_cast<std::uint32_t>(std::min<std::size_t>(depth, kMsgpackWriteDepthLimit));
  if (auto st = encode_value(value, out, at); !st) return fail(from_msgpack(st.error(), kMsgpackValue));
  return {};
}

// ---- the rebuild -----------------------------------------------------------------
//
// The levels on the path are collected going down; then their sizes are
// summed going up (each level's size depends on its child's), and the output
// is written once, top down: each level writes what comes before its child,
// the leaf is written, then each level (innermost first) writes what follows.
// No level's bytes are copied twice, whatever the depth of the path.

struct PathStep {
  enum class Kind : std::uint8_t {
    Fdmap,      // an fdmap level: the found entry gets the child, or the child is appended
    MapFound,   // a plain map whose pair holds the child
    MapInsert,  // a plain map that gains a last pair (segment, child)
    Chain,      // new one-pair plain maps, one per segment, down to the child
  };
  Kind kind = Kind::Chain;
  ByteView bytes;                          // MapFound/MapInsert: the map's bytes
  Level level;                             // Fdmap
  std::optional<std::size_t> found;        // Fdmap
  std::span<const std::string_view> segs;  // Fdmap (insert), MapInsert: one; Chain: the rest
  std::size_t value_begin = 0;             // MapFound: the child's range in bytes
  std::size_t value_end = 0;
  std::size_t old_header = 0;              // MapInsert
  ByteBuffer new_header;                   // MapInsert
  std::uint64_t count = 0;                 // MapInsert: pairs before the insert
  std::uint64_t child_size = 0;
  std::uint64_t payload_size = 0;          // Fdmap
  std::uint64_t size = 0;                  // everything this step writes, child included
};

// The new offset of entry i of an fdmap step, running over the old value
// sizes with the found entry's value replaced by the child.
std::uint64_t step_value_size(const PathStep& s, std::size_t i) {
  return s.found && *s.found == i ? s.child_size : s.level.value_size(i);
}

Status<WireError> size_step(PathStep& s) {
  switch (s.kind) {
    case PathStep::Kind::Fdmap: {
      const std::size_t n = s.level.entries.size();
      const bool insert = !s.found;
      if (insert && s.segs[0].size() > msgpack::kMaxLength) return fail(WireError::invalid("set_path: fdmap key"));
      std::uint64_t index = varint_length(n + (insert ? 1 : 0));
      std::uint64_t running = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (running > kVarintMax) return fail(WireError::too_large());
        index += s.level.key_bytes(i).size() + varint_length(running);
        running += step_value_size(s, i);
      }
      if (insert) {
        if (running > kVarintMax) return fail(WireError::too_large());
        index += str_size(s.segs[0]) + varint_length(running);
        running += s.child_size;
      }
      s.payload_size = index + running;
      if (s.payload_size > msgpack::kMaxLength) return fail(WireError::too_large());
      s.size = msgpack::ext_header_len(s.payload_size) + s.payload_size;
      return {};
    }
    case PathStep::Kind::MapFound:
      s.size = s.bytes.size() - (s.value_end - s.value_begin) + s.child_size;
      return {};
    case PathStep::Kind::MapInsert:
      if (auto st = write_map_header(s.bytes[0], s.count + 1, s.new_header); !st) return st;
      if (s.segs[0].size() > msgpack::kMaxLength) return fail(WireError::invalid("set_path: map key"));
      s.size = s.new_header.size() + (s.bytes.size() - s.old_header) + str_size(s.segs[0]) + s.child_size;
      return {};
    case PathStep::Kind::Chain:
      s.size = s.child_size;
      for (std::string_view seg : s.segs) s.size += 1 + str_size(seg);
      return {};
  }
  return {};
}

void write_before_child(const PathStep& s, ByteBuffer& out) {
  switch (s.kind) {
    case PathStep::Kind::Fdmap: {
      const Level& l = s.level;
      const std::size_t n = l.entries.size();
      msgpack::write_ext_header(out, static_cast<std::uint32_t>(s.payload_size), kFdmapExtType);
      append_varint(out, n + (s.found ? 0 : 1));
      std::uint64_t running = 0;
      for (std::size_t i = 0; i < n; ++i) {
        out.append(l.key_bytes(i));
        append_varint(out, running);
        running += step_value_size(s, i);
      }
      if (!s.found) {
        append_str(out, s.segs[0]);
        append_varint(out, running);
      }
      const std::size_t upto = s.found ? l.entries[*s.found].value_begin : l.region_end;
      out.append(l.payload.subspan(l.region, upto - l.region));
      return;
    }
    case PathStep::Kind::MapFound:
      out.append(s.bytes.first(s.value_begin));
      return;
    case PathStep::Kind::MapInsert:
      out.append(s.new_header.view());
      out.append(s.bytes.subspan(s.old_header));
      append_str(out, s.segs[0]);
      return;
    case PathStep::Kind::Chain:
      for (std::string_view seg : s.segs) {
        out.push_back(0x81);
        append_str(out, seg);
      }
      return;
  }
}

void write_after_child(const PathStep& s, ByteBuffer& out) {
  if (s.kind == PathStep::Kind::Fdmap && s.found) {
    const Level& l = s.level;
    const std::size_t from = l.entries[*s.found].value_end;
    out.append(l.payload.subspan(from, l.region_end - from));
  } else if (s.kind == PathStep::Kind::MapFound) {
    out.append(s.bytes.subspan(s.value_end));
  }
}

// `depth`: the levels the writer would count above `child` (0 below an
// fdmap entry).
Result<ByteBuffer, WireError> rebuild_path(std::optional<ByteView> child, bool fdmap_level, std::size_t depth,
                                           std::span<const std::string_view> path, const Value& value) {
  std::vector<PathStep> steps;
  std::size_t idx = 0;
  while (true) {
    if (fdmap_level) {
      if (idx == path.size()) return fail(WireError::invalid("set_path: empty segment"));
      auto payload = read_fdmap_ext(*child);
      if (!payload) return fail(payload.error());
      auto level = parse_level(*payload, kSetPathCount);
      if (!level) return fail(level.error());
      PathStep& s = steps.emplace_back();
      s.kind = PathStep::Kind::Fdmap;
      s.level = std::move(*level);
      s.found = find_key(s.level.entries, path[idx]);
      s.segs = path.subspan(idx, 1);
      child = s.found ? std::optional<ByteView>(s.level.entry_bytes(*s.found)) : std::nullopt;
      depth = 0;
      ++idx;
      fdmap_level = false;
      continue;
    }
    if (idx == path.size()) break;  // the value replaces whatever the child was

    if (child && !child->empty() && msgpack::is_map_marker((*child)[0])) {
      const ByteView map = *child;
      auto header = read_map_header(map);
      if (!header) return fail(header.error());  // a map 16/32 header cut short
      if (header->count > map.size()) return fail(WireError::invalid(kMapCount));
      std::size_t cursor = header->length;
      std::optional<std::pair<std::size_t, std::size_t>> hit;
      for (std::uint64_t j = 0; j < header->count; ++j) {
        auto key = fdmap_detail::read_key(map, cursor);
        if (!key) return fail(from_msgpack(key.error(), kMsgpackValue));
        const std::size_t begin = cursor;
        if (auto st = skip_values(map, cursor, 1); !st) return fail(from_msgpack(st.error(), kMsgpackValue));
        if (is_str_key(*key, path[idx])) {
          hit.emplace(begin, cursor);
          break;
        }
      }
      PathStep& s = steps.emplace_back();
      s.bytes = map;
      if (hit) {
        s.kind = PathStep::Kind::MapFound;
        s.value_begin = hit->first;
        s.value_end = hit->second;
        child = map.subspan(hit->first, hit->second - hit->first);
      } else {
        s.kind = PathStep::Kind::MapInsert;
        s.segs = path.subspan(idx, 1);
        s.old_header = header->length;
        s.count = header->count;
        child.reset();
      }
      ++depth;
      ++idx;
      continue;
    }
    if (child && fdmap_ext_payload(*child)) {
      fdmap_level = true;
      continue;
    }
    // No child, or one that is not a map: a chain of one-pair maps.
    for (std::string_view seg : path.subspan(idx)) {
      if (seg.size() > msgpack::kMaxLength) return fail(WireError::invalid("set_path: map key"));
    }
    // The chain's maps sit at depth .. depth + n - 1: the writer would refuse
    // the first one at its limit, so nothing past it is built.
    if (depth + (path.size() - idx) > kMsgpackWriteDepthLimit) return fail(WireError::invalid(kMsgpackValue));
    PathStep& s = steps.emplace_back();
    s.kind = PathStep::Kind::Chain;
    s.segs = path.subspan(idx);
    depth += s.segs.size();
    break;
  }

  ByteBuffer leaf;
  if (auto st = encode_new_value(value, leaf, depth); !st) return fail(st.error());

  std::uint64_t size = leaf.size();
  for (auto s = steps.rbegin(); s != steps.rend(); ++s) {
    s->child_size = size;
    if (auto st = size_step(*s); !st) return fail(st.error());
    size = s->size;
  }

  ByteBuffer out;
  out.reserve(static_cast<std::size_t>(size));
  for (const PathStep& s : steps) write_before_child(s, out);
  out.append(leaf.view());
  for (auto s = steps.rbegin(); s != steps.rend(); ++s) write_after_child(*s, out);
  return out;
}

// ---- the in-place splice -----------------------------------------------------------
//
// The top level is an fdmap and every deeper level on the path is a plain map:
// the blob is copied once with the new bytes spliced in and only the
// top-level offsets after the edited entry rewritten. Gives nothing (the
// caller rebuilds) where that shape does not hold.

Result<std::optional<ByteBuffer>, WireError> splice_in_place(ByteView blob, std::size_t header,
                                                             std::span<const std::string_view> path,
                                                             const Value& value) {
  if (path.size() < 2) return std::nullopt;
  const ByteView payload = blob.subspan(header);
  if (payload.empty()) return fail(WireError::truncated());
  auto n = read_varint(payload);
  if (!n) return fail(n.error());
  if (n->value > payload.size()) return fail(WireError::invalid(kSetPathCount));
  if (n->value == 0) return std::nullopt;

  struct Key {
    std::size_t begin;
    std::size_t end;
    std::uint64_t offset;
  };
  std::vector<Key> keys;
  keys.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n->value, kMsgpackPreallocLimit)));
  std::optional<std::size_t> found;
  std::size_t cursor = n->length;
  for (std::uint64_t i = 0; i < n->value; ++i) {
    const std::size_t begin = cursor;
    auto key = fdmap_detail::read_key(payload, cursor);
    if (!key) return fail(from_msgpack(key.error(), kMsgpackValue));
    const std::size_t end = cursor;
    if (cursor >= payload.size()) return fail(WireError::truncated());
    auto off = read_varint(payload.subspan(cursor));
    if (!off) return fail(off.error());
    cursor += off->length;
    if (!found && is_str_key(*key, path[0])) found = keys.size();
    keys.push_back({begin, end, off->value});
  }
  if (!found) return std::nullopt;

  const std::size_t region = cursor;
  std::size_t cur_begin = 0;
  std::size_t cur_end = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t begin = cursor;
    if (auto st = skip_values(payload, cursor, 1); !st) return fail(from_msgpack(st.error(), kMsgpackValue));
    if (i == *found) {
      cur_begin = begin;
      cur_end = cursor;
    }
  }

  // Down through plain maps to the edit: replace [cut_begin, cut_end) with
  // `fresh`; an insert also rewrites the map header in place (same size).
  ByteBuffer fresh;
  ByteBuffer new_header;
  std::size_t cut_begin = 0;
  std::size_t cut_end = 0;
  for (std::size_t s = 1; s < path.size(); ++s) {
    const ByteView cur = payload.subspan(cur_begin, cur_end - cur_begin);
    if (is_fdmap_ext(cur) != MapForm::PlainMap) return std::nullopt;
    auto map_header = read_map_header(cur);
    if (!map_header) return fail(map_header.error());
    if (map_header->count > cur.size()) return fail(WireError::invalid(kMapCount));
    std::size_t at = map_header->length;
    std::optional<std::pair<std::size_t, std::size_t>> hit;
    for (std::uint64_t j = 0; j < map_header->count; ++j) {
      auto key = fdmap_detail::read_key(cur, at);
      if (!key) return fail(from_msgpack(key.error(), kMsgpackValue));
      const std::size_t begin = at;
      if (auto st = skip_values(cur, at, 1); !st) return fail(from_msgpack(st.error(), kMsgpackValue));
      if (is_str_key(*key, path[s])) {
        hit.emplace(begin, at);
        break;
      }
    }
    const bool last = s + 1 == path.size();
    if (hit && !last) {
      cur_end = cur_begin + hit->second;
      cur_begin += hit->first;
      continue;
    }
    // Every level below the top is a plain map: the value sits at depth s.
    if (hit) {
      if (auto st = encode_new_value(value, fresh, s); !st) return fail(st.error());
      cut_begin = cur_begin + hit->first;
      cut_end = cur_begin + hit->second;
      break;
    }
    if (!last) return std::nullopt;
    if (auto st = write_map_header(cur[0], map_header->count + 1, new_header); !st) return fail(st.error());
    if (new_header.size() != map_header->length) return std::nullopt;
    if (path[s].size() > msgpack::kMaxLength) return fail(WireError::invalid("set_path: leaf key"));
    append_str(fresh, path[s]);
    if (auto st = encode_new_value(value, fresh, s); !st) return fail(st.error());
    cut_begin = cut_end = cur_end;  // the new pair goes after the map's last pair
  }

  const auto delta = static_cast<std::int64_t>(fresh.size()) - static_cast<std::int64_t>(cut_end - cut_begin);
  std::vector<std::uint64_t> offsets(keys.size());
  std::uint64_t length = n->length + (payload.size() - region);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::uint64_t off = keys[i].offset;
    if (i > *found) {
      // Offsets that do not follow their values may fall below zero here;
      // the rebuild recomputes them from the values instead.
      if (delta < 0 && off < static_cast<std::uint64_t>(-delta)) return std::nullopt;
      off += static_cast<std::uint64_t>(delta);
      if (off > kVarintMax) return fail(WireError::too_large());
    }
    offsets[i] = off;
    length += (keys[i].end - keys[i].begin) + varint_length(off);
  }
  length += static_cast<std::uint64_t>(delta);
  if (length > msgpack::kMaxLength) return fail(WireError::too_large());

  ByteBuffer out;
  out.reserve(msgpack::ext_header_len(length) + static_cast<std::size_t>(length));
  msgpack::write_ext_header(out, static_cast<std::uint32_t>(length), kFdmapExtType);
  out.append(payload.first(n->length));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out.append(payload.subspan(keys[i].begin, keys[i].end - keys[i].begin));
    append_varint(out, offsets[i]);
  }
  if (!new_header.empty()) {
    // Insert: the map keeps its place; its header now counts one more pair.
    out.append(payload.subspan(region, cur_begin - region));
    out.append(new_header.view());
    out.append(payload.subspan(cur_begin + new_header.size(), cut_begin - cur_begin - new_header.size()));
  } else {
    out.append(payload.subspan(region, cut_begin - region));
  }
  out.append(fresh.view());
  out.append(payload.subspan(cut_end));
  return std::optional<ByteBuffer>(std::move(out));
}

}  // namespace

// ---- public operations -----------------------------------------------------------

Result<ByteBuffer, WireError> fdmap_splice_set(ByteView payload, const FdmapUpdates& updates) {
  auto level = parse_level(payload, "fdmap count exceeds payload");
  if (!level) return fail(level.error());
  const std::size_t n = level->entries.size();

  // New values, then new keys and their values, go to a side buffer. The old
  // values lie back to back in the region, so everything between two
  // replaced values is copied in one piece.
  struct Range {
    std::size_t begin;
    std::size_t end;
    [[nodiscard]] std::size_t size() const noexcept { return end - begin; }
  };
  struct Replaced {
    std::size_t entry;
    Range value;  // in side
  };
  std::vector<Replaced> replaced;
  std::vector<std::pair<Range, Range>> appended;  // key and value, in side
  std::vector<std::uint8_t> taken(updates.size());
  ByteBuffer side;
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = level->entries[i];
    if (!e.is_str) continue;
    auto u = updates.find(e.text);
    if (!u || taken[*u]) continue;
    taken[*u] = 1;
    const std::size_t begin = side.size();
    if (auto st = encode_new_value(updates.value(*u), side, 0); !st) return fail(st.error());
    replaced.push_back({i, {begin, side.size()}});
  }
  for (std::size_t u = 0; u < updates.size(); ++u) {
    if (taken[u]) continue;
    const std::string_view key = updates.key(u);
    if (key.size() > msgpack::kMaxLength) return fail(WireError::invalid(kMsgpackValue));
    const std::size_t key_begin = side.size();
    append_str(side, key);
    const std::size_t value_begin = side.size();
    if (auto st = encode_new_value(updates.value(u), side, 0); !st) return fail(st.error());
    appended.push_back({{key_begin, value_begin}, {value_begin, side.size()}});
  }

  // Sizes first: every check happens before the first byte is written.
  std::uint64_t running = 0;
  std::uint64_t length = varint_length(n + appended.size());
  std::size_t next = 0;  // next replaced entry
  for (std::size_t i = 0; i < n; ++i) {
    if (running > kVarintMax) return fail(WireError::too_large());
    length += level->key_bytes(i).size() + varint_length(running);
    const bool is_new = next < replaced.size() && replaced[next].entry == i;
    running += is_new ? replaced[next++].value.size() : level->value_size(i);
  }
  for (const auto& [key, value] : appended) {
    if (running > kVarintMax) return fail(WireError::too_large());
    length += key.size() + varint_length(running);
    running += value.size();
  }
  length += running;
  if (length > msgpack::kMaxLength) return fail(WireError::too_large());

  ByteBuffer out;
  out.reserve(msgpack::ext_header_len(length) + static_cast<std::size_t>(length));
  msgpack::write_ext_header(out, static_cast<std::uint32_t>(length), kFdmapExtType);
  append_varint(out, n + appended.size());
  const ByteView side_view = side.view();
  running = 0;
  next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    out.append(level->key_bytes(i));
    append_varint(out, running);
    const bool is_new = next < replaced.size() && replaced[next].entry == i;
    running += is_new ? replaced[next++].value.size() : level->value_size(i);
  }
  for (const auto& [key, value] : appended) {
    out.append(side_view.subspan(key.begin, key.size()));
    append_varint(out, running);
    running += value.size();
  }
  std::size_t from = level->region;
  for (const Replaced& r : replaced) {
    const Entry& e = level->entries[r.entry];
    out.append(payload.subspan(from, e.value_begin - from));
    out.append(side_view.subspan(r.value.begin, r.value.size()));
    from = e.value_end;
  }
  out.append(payload.subspan(from, level->region_end - from));
  for (const auto& [key, value] : appended) out.append(side_view.subspan(value.begin, value.size()));
  return out;
}

namespace {

// The key and value ranges of one level for the single-key splice: the few
// entries of a cookie set stay on the stack.
struct SpliceEntry {
  std::size_t key_begin;
  std::size_t key_end;
  std::size_t value_end;  // the value starts where the one before ends
};
using SpliceEntries = InlineEntries<SpliceEntry>;

struct SpliceScratch;

}  // namespace

Result<SharedBytes, WireError> fdmap_splice_set_one(ByteView payload, std::string_view key, const Value& value) {
  // The level, as parse_level reads it.
  if (payload.empty()) return fail(WireError::truncated());
  auto n = read_varint(payload);
  if (!n) return fail(n.error());
  if (n->value > payload.size()) return fail(WireError::invalid("fdmap count exceeds payload"));
  // `n` was compared with the payload length already.
  SpliceEntries entries(n->value, kMsgpackPreallocLimit);
  std::optional<std::size_t> found;
  std::size_t cursor = n->length;
  std::uint64_t key_bytes = 0;
  for (std::uint64_t i = 0; i < n->value; ++i) {
    const std::size_t key_begin = cursor;
    auto k = fdmap_detail::read_key(payload, cursor);
    if (!k) return fail(from_msgpack(k.error(), kMsgpackValue));
    const std::size_t key_end = cursor;
    if (cursor >= payload.size()) return fail(WireError::truncated());
    auto off = read_varint(payload.subspan(cursor));
    if (!off) return fail(off.error());
    cursor += off->length;
    if (!found && is_str_key(*k, key)) found = entries.size();
    entries.push({key_begin, key_end, 0});
    key_bytes += key_end - key_begin;
  }
  const std::size_t region = cursor;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto st = skip_values(payload, cursor, 1); !st) return fail(from_msgpack(st.error(), kMsgpackValue));
    entries[i].value_end = cursor;
  }

  // The new value (after the new key when it is appended) goes to scratch.
  ScratchLease<SpliceScratch> lease;
  ByteBuffer& side = lease.buffer();
  if (!found) {
    if (key.size() > msgpack::kMaxLength) return fail(WireError::invalid(kMsgpackValue));
    append_str(side, key);
  }
  const std::size_t new_key = side.size();
  if (auto st = encode_new_value(value, side, 0); !st) return fail(st.error());
  const std::size_t new_value = side.size() - new_key;

  // Sizes first: every check happens before the first byte is written.
  const std::size_t count = entries.size() + (found ? 0 : 1);
  std::uint64_t running = 0;
  std::uint64_t length = varint_length(count) + key_bytes + new_key;
  std::size_t begin = region;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (running > kVarintMax) return fail(WireError::too_large());
    length += varint_length(running);
    running += found && *found == i ? new_value : entries[i].value_end - begin;
    begin = entries[i].value_end;
  }
  if (!found) {
    if (running > kVarintMax) return fail(WireError::too_large());
    length += varint_length(running);
    running += new_value;
  }
  length += running;
  if (length > msgpack::kMaxLength) return fail(WireError::too_large());

  const std::size_t total = msgpack::ext_header_len(length) + static_cast<std::size_t>(length);
  SharedBytes::Writer out;
  out.reserve(total);
  std::uint8_t* at = out.data();
  auto copy = [&at](const std::uint8_t* from, std::size_t size) {
    if (size != 0) std::memcpy(at, from, size);
    at += size;
  };
  at += msgpack::put_ext_header(at, static_cast<std::uint32_t>(length), kFdmapExtType);
  at += put_varint(at, count);
  running = 0;
  begin = region;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    copy(payload.data() + entries[i].key_begin, entries[i].key_end - entries[i].key_begin);
    at += put_varint(at, running);
    running += found && *found == i ? new_value : entries[i].value_end - begin;
    begin = entries[i].value_end;
  }
  if (!found) {
    copy(side.data(), new_key);
    at += put_varint(at, running);
  }
  const std::size_t region_end = entries.size() == 0 ? region : entries[entries.size() - 1].value_end;
  if (found) {
    const std::size_t value_begin = *found == 0 ? region : entries[*found - 1].value_end;
    copy(payload.data() + region, value_begin - region);
    copy(side.data() + new_key, new_value);
    copy(payload.data() + entries[*found].value_end, region_end - entries[*found].value_end);
  } else {
    copy(payload.data() + region, region_end - region);
    copy(side.data() + new_key, new_value);
  }
  if (at != out.data() + total) throw InternalError("fdmap splice: sized and written lengths differ");
  out.set_size(total);
  return out.finish();
}

Result<ByteBuffer, WireError> fdmap_set_path(ByteView blob, std::span<const std::string_view> path,
                                             const Value& value) {
  if (blob.empty()) {
    ByteBuffer empty;
    if (auto st = fdmap_encode_ext({}, empty); !st) return fail(st.error());
    return set_path_fdmap_level(empty.view(), path, value);
  }
  const std::size_t header = msgpack::ext_header_size(blob[0]);
  if (header == 0) return fail(WireError::invalid("set_path: not an ext"));
  // Only a blob that is exactly one fdmap extension, its declared length
  // the bytes it holds, is spliced; anything else gets the rebuild's verdict,
  // so that both judge every blob alike.
  if (!fdmap_ext_payload(blob)) return set_path_fdmap_level(blob, path, value);

  auto spliced = splice_in_place(blob, header, path, value);
  if (!spliced) return fail(spliced.error());
  if (*spliced) return std::move(**spliced);
  return set_path_fdmap_level(blob, path, value);
}

Result<ByteBuffer, WireError> set_path_fdmap_level(ByteView level, std::span<const std::string_view> path,
                                                   const Value& value) {
  return rebuild_path(level, true, 0, path, value);
}

Result<ByteBuffer, WireError> set_path_map_level(std::optional<ByteView> child,
                                                 std::span<const std::string_view> path, const Value& value,
                                                 std::uint32_t depth) {
  return rebuild_path(child, false, depth, path, value);
}

}  // namespace qx
