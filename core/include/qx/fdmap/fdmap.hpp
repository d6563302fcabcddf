#pragma once
// fdmap: an ordered map carried as one MessagePack extension of type 30 whose
// payload starts with an index, so that a reader finds a key by decoding keys
// only and an editor replaces a value by splicing bytes.
//
//   payload := N (varint) | index | value region
//   index   := N x ( key: one MessagePack value | offset: varint )
//   region  := N MessagePack values back to back
//
// offset i counts from the first byte of the region. Canonical form (every
// writer here, and what fdmap_validate demands): offset 0 is 0, each next
// offset adds the encoded length of the value before it, and the last value
// ends at the payload end. Varints are the QUIC form of qx/typed/varint.hpp.
// Duplicate keys are kept; lookups take the first str key that matches.
//
// Embedded MessagePack errors map to WireError::Truncated for a truncation
// and to WireError::Invalid "fdmap msgpack value" for everything else.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/serialization/msgpack_markers.hpp"
#include "qx/serialization/value.hpp"
#include "qx/typed/varint.hpp"

namespace qx {

/// Extension type code of an fdmap.
inline constexpr std::uint8_t kFdmapExtType = 30;
/// Nested fdmap levels accepted: the top level (depth 0) and 32 below it.
inline constexpr std::uint32_t kFdmapDepthLimit = 33;

/// Checks one payload (the bytes after the extension header): the count, every
/// key (decoded in full), canonical offsets, each value's structure, nested
/// fdmaps (an entry's whole value that is an ext 30) at depth + 1, and that
/// the region ends at the payload end. Top-level callers pass depth 0.
/// Errors, first failure wins: "fdmap nesting too deep" (depth >= 33),
/// Truncated, "fdmap count exceeds payload", "fdmap msgpack value",
/// "fdmap noncanonical offset", "fdmap trailing/short value region".
[[nodiscard]] Status<WireError> fdmap_validate(ByteView payload, std::uint32_t depth);

/// Decodes one payload into a Value::Map of owned pairs in index order
/// (duplicates kept; nested fdmaps stay Value::Ext of type 30). Offsets are
/// trusted as long as each value starts at or after the end of the value
/// before it, so no byte is decoded twice. A caller that expands a nested
/// ext-30 value passes depth + 1.
/// Errors: "fdmap nesting too deep" (depth >= 33), Truncated,
/// "fdmap count exceeds payload", "fdmap msgpack value",
/// "fdmap value overlaps previous value".
[[nodiscard]] Result<Value, WireError> fdmap_to_value(ByteView payload, std::uint32_t depth = 0);

/// The canonical payload for `pairs`. Errors: "fdmap msgpack value" (a key or
/// value the MessagePack writer refuses; values are checked before keys),
/// TooLarge.
[[nodiscard]] Result<Bytes, WireError> fdmap_encode_payload(std::span<const Value::Pair> pairs);

/// Appends the complete extension value (header and canonical payload) for
/// `pairs`; on error `out` is left as it was. Errors: those of
/// fdmap_encode_payload, TooLarge for a payload of 2^32 bytes or more.
[[nodiscard]] Status<WireError> fdmap_encode_ext(std::span<const Value::Pair> pairs, ByteBuffer& out);

/// One entry of already encoded bytes: exactly one MessagePack value each.
struct FdmapRawEntry {
  ByteView key;
  ByteView value;
};

/// Appends the complete extension value built from trusted, already encoded
/// entries, with canonical offsets; zero entries give d4 1e 00. On error `out`
/// is left as it was. Error: TooLarge.
[[nodiscard]] Status<WireError> fdmap_write_raw(std::span<const FdmapRawEntry> entries, ByteBuffer& out);

/// What the bytes of one value hold.
enum class MapForm : std::uint8_t {
  Neither,
  PlainMap,  // first byte a map marker; nothing after it is examined
  Fdmap,     // exactly one extension value of type 30, using every byte
};

[[nodiscard]] MapForm is_fdmap_ext(ByteView value);

/// The payload of `value` when it is exactly one extension of type 30 using
/// every byte. For this type the MessagePack reader does nothing more than
/// check the header and the payload length, so this gives the same answer as
/// decoding it, without building a value.
[[nodiscard]] inline std::optional<ByteView> fdmap_ext_payload(ByteView value) noexcept {
  const auto header = msgpack::read_ext_header(value);
  if (!header || header->type != kFdmapExtType || header->length != value.size() - header->size) return std::nullopt;
  return value.subspan(header->size);
}

/// The payload of `value`, which must be exactly one extension of type 30
/// using every byte. Errors: Truncated, "fdmap msgpack value" (any other
/// reader error, or bytes after the value), "not an fdmap ext".
[[nodiscard]] Result<ByteView, WireError> read_fdmap_ext(ByteView value);

struct MapHeader {
  std::uint64_t count;
  std::size_t length;  // header bytes: 1, 3 or 5
};

/// Reads a plain map header (fixmap, map 16, map 32). Errors: Truncated,
/// "set_path: not a msgpack map".
[[nodiscard]] Result<MapHeader, WireError> read_map_header(ByteView bytes);

/// Appends a map header for `count` that is never of a narrower class than
/// `old_marker`: a fixmap may widen, a map 16 stays map 16 until it needs
/// map 32, a map 32 stays map 32. Error: TooLarge above 2^32-1 (nothing
/// appended).
[[nodiscard]] Status<WireError> write_map_header(std::uint8_t old_marker, std::uint64_t count, ByteBuffer& out);

// write_varint (shortest QUIC varint, TooLarge above 2^62-1) comes from
// qx/typed/varint.hpp.

}  // namespace qx
