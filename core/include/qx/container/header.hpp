#pragma once
// Container headers. Every body travels as one container: a big-endian u16
// type code, a header whose fields depend on the kind, then the body. All
// varints are QUIC varints (qx/typed/varint.hpp); "prefixed" is a varint
// length L and L bytes ("text": the bytes must be UTF-8).
//
//   ITP  (1)  00 01 | interpreter u16 BE | [custom name: prefixed text, only
//             when interpreter == 1] | version | flags
//   STP  (2)  00 02 | version | flags
//   VFSD (3)  00 03 | version | flags | path: prefixed text | count |
//             created_ns | updated_ns | epoch
//   FAT  (4)  00 04 | version | flags | size | part_size (>= 1024) |
//             parts_count | checksum: prefixed bytes (0 or 16) | created_ns
//   DMP  (5)  00 05 | schema_kind u8 | schema_name: prefixed text |
//             version | flags
//
// flags is the CompressionInfo byte (compression_info.hpp). The body starts
// right after the last field; that offset is the payload offset.
//
// Readers take the container bytes from the type code on (the body may
// follow or not), copy and allocate nothing, and return views into the
// input. Every field cut by the end of the input gives Truncated before any
// content test that needs the missing bytes, so every proper prefix of a
// valid header reads as Truncated and never as Invalid; only ITP
// interpreter 0 and FAT part_size < 1024 are refused as soon as they are read.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/container/compression_info.hpp"
#include "qx/container/file_kind.hpp"
#include "qx/typed/varint.hpp"

namespace qx {

inline constexpr std::uint16_t kItpTypeCode = 1;
inline constexpr std::uint16_t kStpTypeCode = 2;
inline constexpr std::uint16_t kVfsdTypeCode = 3;
inline constexpr std::uint16_t kFatTypeCode = 4;
inline constexpr std::uint16_t kDmpTypeCode = 5;
/// The ITP interpreter code that announces a custom name.
inline constexpr std::uint16_t kItpCustomInterpreter = 1;
/// The smallest FAT part_size a reader accepts.
inline constexpr std::uint64_t kFatMinPartSize = 1024;

/// One varint at the start of `input`: its value (masked to its 6, 14, 30 or
/// 62 bits) and length. Error: Truncated (empty, or shorter than announced).
[[nodiscard]] inline Result<Varint, WireError> container_read_varint(ByteView input) noexcept {
  return read_varint(input);
}

struct PrefixedBytes {
  ByteView bytes;     // the L bytes
  std::size_t taken;  // the varint's length plus L
};

/// A varint length L and L bytes at the start of `input`. Error: Truncated
/// when the varint or the bytes are cut (L up to 2^62-1 never wraps).
[[nodiscard]] inline Result<PrefixedBytes, WireError> read_varint_prefixed(ByteView input) noexcept {
  auto length = read_varint(input);
  if (!length) return fail(length.error());
  if (length->value > input.size() - length->length) return fail(WireError::truncated());
  const auto n = static_cast<std::size_t>(length->value);
  return PrefixedBytes{input.subspan(length->length, n), length->length + n};
}

// Header fields by kind. Texts and the checksum point into the input read.
// The writers take the same structs and ignore payload_offset.

struct ItpHeader {
  InTypeView interpreter;  // a custom name, or a known code (not bounded here)
  std::uint64_t version = 0;
  CompressionInfo compression;
  std::size_t payload_offset = 0;
};

struct StpHeader {
  std::uint64_t version = 0;
  CompressionInfo compression;
  std::size_t payload_offset = 0;
};

struct VfsdHeader {
  std::string_view path;
  std::uint64_t version = 0;
  std::uint64_t count = 0;
  std::uint64_t created_ns = 0;
  std::uint64_t updated_ns = 0;
  std::uint64_t epoch = 0;
  CompressionInfo compression;
  std::size_t payload_offset = 0;
};

struct FatHeader {
  std::uint64_t version = 0;
  std::uint64_t size = 0;
  std::uint64_t part_size = 0;
  std::uint64_t parts_count = 0;
  ByteView checksum;  // empty when absent; a reader accepts any length
  std::uint64_t created_ns = 0;
  CompressionInfo compression;
  std::size_t payload_offset = 0;
};

struct DmpHeader {
  std::uint8_t schema_kind = 0;
  std::string_view schema_name;
  std::uint64_t version = 0;
  CompressionInfo compression;
  std::size_t payload_offset = 0;
};

/// Readers. Errors, in the order met: Truncated (fewer than 2 bytes);
/// Invalid "not an ITP container" / "not an STP container" / "not a VFSD
/// container" / "not a FAT manifest container" / "not a DMP container";
/// Truncated for any cut field (the flags byte included); Invalid "invalid
/// utf-8" (custom name, path, schema_name); Invalid "ITP interpretator type 0
/// is invalid"; Invalid "FAT part_size must be >= 1024 bytes".
[[nodiscard]] Result<ItpHeader, WireError> read_itp_header(ByteView container) noexcept;
[[nodiscard]] Result<StpHeader, WireError> read_stp_header(ByteView container) noexcept;
[[nodiscard]] Result<VfsdHeader, WireError> read_vfsd_header(ByteView container) noexcept;
[[nodiscard]] Result<FatHeader, WireError> read_fat_header(ByteView container) noexcept;
[[nodiscard]] Result<DmpHeader, WireError> read_dmp_header(ByteView container) noexcept;

/// Writers: append the header in layout order. Errors: TooLarge (a varint
/// above 2^62-1, a CompressionInfo field out of its bits); ITP: Invalid "ITP
/// standard code must be >= 2" for a known code 0 or 1; FAT: Invalid
/// "checksum must be bytes(16)" for a checksum of another non-zero length.
/// A failing writer may leave part of the header in `out`: callers discard it.
[[nodiscard]] Status<WireError> write_itp_header(const ItpHeader& header, ByteBuffer& out);
[[nodiscard]] Status<WireError> write_stp_header(std::uint64_t version, CompressionInfo compression, ByteBuffer& out);
[[nodiscard]] Status<WireError> write_vfsd_header(const VfsdHeader& header, ByteBuffer& out);
[[nodiscard]] Status<WireError> write_fat_header(const FatHeader& header, ByteBuffer& out);
[[nodiscard]] Status<WireError> write_dmp_header(const DmpHeader& header, ByteBuffer& out);

/// Any container's header, by its type code.
class ContainerHeader {
 public:
  using Fields = std::variant<ItpHeader, StpHeader, VfsdHeader, FatHeader, DmpHeader>;

  template <class H>
  explicit ContainerHeader(H header) noexcept : fields_(header) {}

  [[nodiscard]] const Fields& fields() const noexcept { return fields_; }
  template <class H>
  [[nodiscard]] const H* get_if() const noexcept {
    return std::get_if<H>(&fields_);
  }
  /// 1 to 5 (the variant's index plus one).
  [[nodiscard]] std::uint16_t type_code() const noexcept { return static_cast<std::uint16_t>(fields_.index() + 1); }
  [[nodiscard]] std::uint64_t version() const noexcept {
    return std::visit([](const auto& h) { return h.version; }, fields_);
  }
  [[nodiscard]] CompressionInfo compression() const noexcept {
    return std::visit([](const auto& h) { return h.compression; }, fields_);
  }
  [[nodiscard]] std::size_t payload_offset() const noexcept {
    return std::visit([](const auto& h) { return h.payload_offset; }, fields_);
  }

 private:
  Fields fields_;
};

/// Reads the header of any container. Errors: Truncated (0 or 1 byte);
/// Invalid "unsupported container type" (type code not 1..5); otherwise the
/// kind reader's error unchanged.
[[nodiscard]] Result<ContainerHeader, WireError> read_container_header(ByteView container) noexcept;

/// The u16 type code at the start of `container`. Error: Truncated.
[[nodiscard]] Result<std::uint16_t, WireError> read_type_code(ByteView container) noexcept;

}  // namespace qx
