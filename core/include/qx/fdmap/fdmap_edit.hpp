#pragma once
// Editing serialized maps without decoding them: untouched keys, values and
// pairs are copied byte for byte; only new values, new keys and new map
// headers are encoded. Every operation returns a complete new fdmap value
// (extension header and payload) and never changes its input.
//
// Key segments are UTF-8 text; at every level a segment matches only the
// first str key with exactly its bytes. MessagePack reader or writer errors
// become Truncated or Invalid "fdmap msgpack value".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/shared_bytes.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/serialization/value.hpp"

namespace qx {

/// An insertion-ordered map from key text to a new value, each key once.
class FdmapUpdates {
 public:
  FdmapUpdates() = default;
  FdmapUpdates(const FdmapUpdates&) = delete;  // entries point into index_
  FdmapUpdates& operator=(const FdmapUpdates&) = delete;
  FdmapUpdates(FdmapUpdates&&) noexcept = default;
  FdmapUpdates& operator=(FdmapUpdates&&) noexcept = default;
  ~FdmapUpdates() = default;

  /// A new key goes last; an existing key keeps its place and takes the value.
  void set(std::string_view key, Value value);

  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] std::string_view key(std::size_t i) const noexcept { return *entries_[i].first; }
  [[nodiscard]] const Value& value(std::size_t i) const noexcept { return entries_[i].second; }
  /// Position of `key` in insertion order.
  [[nodiscard]] std::optional<std::size_t> find(std::string_view key) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
  std::vector<std::pair<const std::string*, Value>> entries_;  // keys live in index_'s nodes
};

/// Sets top-level entries of the fdmap `payload` (the bytes after the
/// extension header): the first entry of each updated str key gets the new
/// value in place, keys not present are appended in update order, every
/// other entry is copied as it is. Offsets come out canonical; bytes after
/// the last value are dropped. Errors: Truncated,
/// "fdmap count exceeds payload", "fdmap msgpack value", TooLarge.
[[nodiscard]] Result<ByteBuffer, WireError> fdmap_splice_set(ByteView payload, const FdmapUpdates& updates);

/// fdmap_splice_set with the one update `key` = `value`: the same bytes and
/// the same errors, written straight into the block that keeps them and
/// without building an update map.
[[nodiscard]] Result<SharedBytes, WireError> fdmap_splice_set_one(ByteView payload, std::string_view key,
                                                                  const Value& value);

/// Sets `value` at `path` (two or more segments) in `blob`: empty, or one
/// fdmap value. Existing keys are followed, a missing key is added as the
/// last entry of its level, a missing level or a non-map value becomes a
/// chain of one-pair plain maps, plain maps keep their header form unless
/// they outgrow it, nested fdmaps stay fdmaps. When the top level is an fdmap
/// and every deeper level on the path is a plain map the blob is spliced in
/// one pass (only the top-level offsets are rewritten); otherwise the levels
/// on the path are rebuilt. On canonical input both give the same bytes.
/// Depth is counted as the MessagePack writer counts it, from 0 at the value
/// of the innermost fdmap entry: a new map of the chain, or a container in
/// `value`, at depth 512 or more is refused with "fdmap msgpack value" before
/// anything is built, as re-encoding the edited tree would refuse it. So the
/// result always reads back; a scalar may still go wherever existing maps
/// lead.
/// Errors: "set_path: not an ext", "set_path: empty segment",
/// "set_path: fdmap count exceeds payload",
/// "set_path: msgpack map count exceeds slice", "set_path: not a msgpack map",
/// "set_path: fdmap key", "set_path: map key", "set_path: leaf key",
/// "not an fdmap ext", "fdmap msgpack value", Truncated, TooLarge.
[[nodiscard]] Result<ByteBuffer, WireError> fdmap_set_path(ByteView blob, std::span<const std::string_view> path,
                                                           const Value& value);

/// The rebuild of one level: `level` must be exactly one fdmap value; every
/// level on the path is re-encoded around the new value (canonical offsets,
/// bytes after the last value dropped). Same errors as fdmap_set_path
/// except "set_path: not an ext".
[[nodiscard]] Result<ByteBuffer, WireError> set_path_fdmap_level(ByteView level,
                                                                 std::span<const std::string_view> path,
                                                                 const Value& value);

/// The new bytes of the value `child` (nothing when there is none) after
/// setting `value` at `path` below it; an empty path replaces the child.
/// `depth`: the levels the MessagePack writer would count above the child (0
/// for the value of an fdmap entry).
[[nodiscard]] Result<ByteBuffer, WireError> set_path_map_level(std::optional<ByteView> child,
                                                               std::span<const std::string_view> path,
                                                               const Value& value, std::uint32_t depth = 0);

}  // namespace qx
