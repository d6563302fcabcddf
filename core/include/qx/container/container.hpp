#pragma once
// Container bodies: the five kinds a request or response body can be, their
// writers and readers, and Container, the union over them.
//
// Body of each kind (after the header of header.hpp; when the header's on
// bit is set the whole body is one zstd frame holding these bytes):
//
//   ITP   the data bytes as they are
//   STP   exactly one MessagePack value
//   DMP   exactly one MessagePack value
//   VFSD  `count` frames back to back, each a MessagePack array of 5:
//           95 | type uint 0..65535 | name str | abs_id c4 20 + 32 bytes |
//           updated_ns uint 0..2^62-1 | payload bin, or c0 when absent
//   FAT   parts_count ids of 32 bytes back to back
//
// Writers (serialize, write_to) use the container's compression, or when it
// has none the all-zero flags byte (ITP: its kind's default from
// kKindCompression). Readers (deserialize) take a whole container: header
// from the first byte, body to the last; afterwards the container's
// compression is the header's. Byte fields are SharedBytes: copies of a
// container share them, and a container read from a SharedBytes shares an
// uncompressed ITP or FAT body with it instead of copying.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/shared_bytes.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/compress/compress.hpp"
#include "qx/container/compression_info.hpp"
#include "qx/container/file_kind.hpp"
#include "qx/container/header.hpp"
#include "qx/serialization/value.hpp"

namespace qx {

using AbsId = std::array<std::uint8_t, 32>;
using FatChecksum = std::array<std::uint8_t, 16>;

/// Data for an interpreter: a file kind or a custom one.
struct Itp {
  InType interpreter;
  std::uint64_t version = 0;  // `interpretatorVersion` in Python
  std::optional<CompressionInfo> compression;
  SharedBytes data;

  /// The compression the writer uses: the container's own, else the default
  /// of its kind (kind_default_compression; none for custom kinds).
  [[nodiscard]] CompressionInfo effective_compression() const noexcept;

  /// Errors: the header writer's (Invalid "ITP standard code must be >= 2",
  /// TooLarge) and compress()'s.
  [[nodiscard]] Result<ByteBuffer, WireError> serialize() const;
  [[nodiscard]] Status<WireError> write_to(ByteBuffer& out) const;
  /// Errors: read_itp_header's; Invalid "Unknown standard interpretator code"
  /// (known code 72 or more); the reading rule's and decompress()'s.
  [[nodiscard]] static Result<Itp, WireError> deserialize(ByteView container, const DecompressLimits& limits = {});
  [[nodiscard]] static Result<Itp, WireError> deserialize(const SharedBytes& container,
                                                          const DecompressLimits& limits = {});

  /// Field by field; values compare as Value does (NaN differs from itself).
  friend bool operator==(const Itp&, const Itp&) = default;
};

/// One MessagePack value.
struct Stp {
  std::uint64_t version = 0;
  std::optional<CompressionInfo> compression;
  Value value;

  /// Errors: Invalid "bad msgpack payload" (the value cannot be encoded),
  /// the header writer's, compress()'s.
  [[nodiscard]] Result<ByteBuffer, WireError> serialize() const;
  [[nodiscard]] Status<WireError> write_to(ByteBuffer& out) const;
  /// Errors: read_stp_header's; the reading rule's and decompress()'s;
  /// Invalid "bad msgpack payload" (not exactly one value).
  [[nodiscard]] static Result<Stp, WireError> deserialize(ByteView container, const DecompressLimits& limits = {});

  /// Field by field; values compare as Value does (NaN differs from itself).
  friend bool operator==(const Stp&, const Stp&) = default;
};

struct VfsdFrame {
  std::uint16_t type = 0;
  std::string name;
  AbsId abs_id{};
  std::uint64_t updated_ns = 0;  // at most 2^62-1 on the wire
  std::optional<SharedBytes> payload;

  friend bool operator==(const VfsdFrame&, const VfsdFrame&) = default;
};

/// A list of file-system frames. `count` is kept apart from the frames and
/// must equal their number when written.
struct Vfsd {
  std::string path;
  std::vector<VfsdFrame> frames;
  std::uint64_t version = 0;
  std::uint64_t count = 0;
  std::uint64_t created_ns = 0;
  std::uint64_t updated_ns = 0;
  std::uint64_t epoch = 0;
  std::optional<CompressionInfo> compression;

  /// Errors: Invalid "VFSD frame count mismatch", encode_vfsd_frames()'s,
  /// the header writer's, compress()'s.
  [[nodiscard]] Result<ByteBuffer, WireError> serialize() const;
  [[nodiscard]] Status<WireError> write_to(ByteBuffer& out) const;
  /// Errors: read_vfsd_header's; the reading rule's and decompress()'s;
  /// decode_vfsd_frames()'s.
  [[nodiscard]] static Result<Vfsd, WireError> deserialize(ByteView container, const DecompressLimits& limits = {});

  /// Field by field; values compare as Value does (NaN differs from itself).
  friend bool operator==(const Vfsd&, const Vfsd&) = default;
};

/// The 32-byte ids of the parts of a large object.
struct FatManifest {
  std::uint64_t version = 0;
  std::uint64_t size = 0;
  std::uint64_t part_size = 0;
  std::uint64_t parts_count = 0;
  std::uint64_t created_ns = 0;
  std::optional<FatChecksum> checksum;
  std::optional<CompressionInfo> compression;
  SharedBytes parts_abs_ids;  // parts_count ids of 32 bytes, back to back

  /// Errors: Invalid "FAT manifest part count mismatch" (parts_count * 32
  /// differs from the ids, or parts_count >= 2^59), then Invalid
  /// "parts_count must be > 0", the header writer's, compress()'s.
  [[nodiscard]] Result<ByteBuffer, WireError> serialize() const;
  [[nodiscard]] Status<WireError> write_to(ByteBuffer& out) const;
  /// Errors: read_fat_header's; Invalid "checksum must be bytes(16)"; the
  /// reading rule's and decompress()'s; Invalid "FAT manifest payload length
  /// must be divisible by 32"; Invalid "FAT manifest part count mismatch".
  [[nodiscard]] static Result<FatManifest, WireError> deserialize(ByteView container,
                                                                  const DecompressLimits& limits = {});
  [[nodiscard]] static Result<FatManifest, WireError> deserialize(const SharedBytes& container,
                                                                  const DecompressLimits& limits = {});

  /// Field by field; values compare as Value does (NaN differs from itself).
  friend bool operator==(const FatManifest&, const FatManifest&) = default;
};

/// One MessagePack value under a named schema.
struct Dmp {
  std::uint8_t schema_kind = 0;
  std::string schema_name;
  std::uint64_t version = 0;
  std::optional<CompressionInfo> compression;
  Value value;

  /// Errors as Stp.
  [[nodiscard]] Result<ByteBuffer, WireError> serialize() const;
  [[nodiscard]] Status<WireError> write_to(ByteBuffer& out) const;
  /// Errors: read_dmp_header's, then as Stp.
  [[nodiscard]] static Result<Dmp, WireError> deserialize(ByteView container, const DecompressLimits& limits = {});

  /// Field by field; values compare as Value does (NaN differs from itself).
  friend bool operator==(const Dmp&, const Dmp&) = default;
};

/// The VFSD body of `frames`. Errors, checked frame by frame in wire order
/// before anything is written: TooLarge (a name or payload of 2^32 bytes or
/// more, which MessagePack cannot carry); Invalid "vfsd frame updated_ns
/// exceeds 2^62-1".
[[nodiscard]] Result<ByteBuffer, WireError> encode_vfsd_frames(const std::vector<VfsdFrame>& frames);

/// The frames of a VFSD body (any MessagePack form of the values is read;
/// an extension never passes for bytes). Nothing is reserved from
/// `expected_count`. Errors (Invalid), the first one met: "VFSD payload has
/// trailing incomplete msgpack frame", "bad msgpack payload", "VFSD frame
/// must be a tuple/list of 5 items", "frame type must be int", "frame type
/// range", "frame name must be str", "frame abs_id must be bytes(32)",
/// "frame updated_ns must be int", "value must be >= 0", "value exceeds
/// 2^62-1", "frame payload must be bytes or None"; then, when `check_count`,
/// "VFSD payload frame count mismatch".
[[nodiscard]] Result<std::vector<VfsdFrame>, WireError> decode_vfsd_frames(ByteView body, bool check_count,
                                                                           std::uint64_t expected_count);

/// One container of any kind. The alternatives are declared in this order
/// (not the order of their type codes).
class Container {
 public:
  using Variant = std::variant<Stp, Itp, Vfsd, FatManifest, Dmp>;

  // Out of line: inlined variant moves trip GCC's maybe-uninitialized check.
  Container(Stp stp) noexcept;          // NOLINT(google-explicit-constructor)
  Container(Itp itp) noexcept;          // NOLINT(google-explicit-constructor)
  Container(Vfsd vfsd) noexcept;        // NOLINT(google-explicit-constructor)
  Container(FatManifest fat) noexcept;  // NOLINT(google-explicit-constructor)
  Container(Dmp dmp) noexcept;          // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  [[nodiscard]] Variant& variant() noexcept { return v_; }
  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }

  /// "stp", "itp", "vfsd", "fat" or "dmp".
  [[nodiscard]] std::string_view kind() const noexcept;
  /// The wire type code, 1 to 5.
  [[nodiscard]] std::uint16_t type_code() const noexcept;
  /// The container's own compression (none for a container built without).
  [[nodiscard]] const std::optional<CompressionInfo>& compression() const noexcept;

  /// The kind's writer.
  [[nodiscard]] Result<ByteBuffer, WireError> serialize() const;
  /// Appends header and body to `out`; on error `out` is as it was.
  [[nodiscard]] Status<WireError> write_to(ByteBuffer& out) const;

  /// The reader chosen by the big-endian type code. Errors: Truncated
  /// (fewer than 2 bytes); Invalid "Invalid TempDataObject data" (type code
  /// not 1..5); the kind reader's.
  [[nodiscard]] static Result<Container, WireError> deserialize(ByteView container,
                                                                const DecompressLimits& limits = {});
  /// As above; an uncompressed ITP or FAT body shares `container`'s block.
  [[nodiscard]] static Result<Container, WireError> deserialize(const SharedBytes& container,
                                                                const DecompressLimits& limits = {});

  friend bool operator==(const Container&, const Container&);

 private:
  Variant v_;
};

}  // namespace qx
