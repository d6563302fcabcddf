#pragma once
// VZIS identities: every object has a 64-bit vzisid; for the object types
// with an id range the vzisid is also a compact per-type object id offset by
// the range start.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"

namespace qx::tools {

struct VzisObjectType {
  std::int32_t code;
  std::string_view name;
};

/// The object types in their published order. Code 1, 10..254 and anything
/// outside 0..255 are not object types.
inline constexpr std::array<VzisObjectType, 10> VZIS_OBJECT_TYPES = {{
    {0, "zop"},
    {2, "user"},
    {3, "company"},
    {4, "project"},
    {5, "product"},
    {6, "service"},
    {7, "doo"},
    {8, "federation"},
    {9, "region"},
    {255, "freenet"},
}};

/// vzisids [start, end) of the object types that have object ids; the object
/// id is vzisid - start.
struct VzisIdRange {
  std::int32_t type;
  std::uint64_t start;
  std::uint64_t end;
};

inline constexpr std::array<VzisIdRange, 2> VZIS_OBJECT_ID_RANGES = {{
    {8, 2000, 3000},
    {9, 100000, (std::uint64_t{1} << 32) + 100000},
}};

/// The name of an object type, or nothing for a code that is not one.
[[nodiscard]] std::optional<std::string_view> vzis_object_type_name(std::int64_t code) noexcept;

class VzisError {
 public:
  enum class Kind : std::uint8_t {
    UnknownObjectType,   // "Unknown object type {code}"
    NoObjectId,          // "Object type {name} has no supported object_id"
    InvalidObjectId,     // "Invalid object_id {vzisid} for object type {name}"
    NoObjectIdRange,     // "no object_id range for type {code}"
    VzisidOutOfRange,    // "vzisid out of u64 range"
    ObjectIdOutOfRange,  // "object_id {object id} out of range for object type {name}"
  };

  static constexpr VzisError unknown_object_type(std::int64_t code) noexcept {
    return VzisError(Kind::UnknownObjectType, code, 0, {});
  }
  static constexpr VzisError no_object_id(std::string_view name) noexcept {
    return VzisError(Kind::NoObjectId, 0, 0, name);
  }
  static constexpr VzisError invalid_object_id(std::uint64_t vzisid, std::string_view name) noexcept {
    return VzisError(Kind::InvalidObjectId, 0, vzisid, name);
  }
  static constexpr VzisError no_object_id_range(std::int64_t code) noexcept {
    return VzisError(Kind::NoObjectIdRange, code, 0, {});
  }
  static constexpr VzisError vzisid_out_of_range() noexcept { return VzisError(Kind::VzisidOutOfRange, 0, 0, {}); }
  static constexpr VzisError object_id_out_of_range(std::int64_t object_id, std::string_view name) noexcept {
    return VzisError(Kind::ObjectIdOutOfRange, object_id, 0, name);
  }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  /// The type code (UnknownObjectType, NoObjectIdRange) or the object id
  /// (ObjectIdOutOfRange); 0 otherwise.
  [[nodiscard]] constexpr std::int64_t code() const noexcept { return code_; }
  /// The display text, one fixed template per kind (above).
  [[nodiscard]] std::string display() const;

  friend constexpr bool operator==(const VzisError&, const VzisError&) noexcept = default;

 private:
  constexpr VzisError(Kind kind, std::int64_t code, std::uint64_t vzisid, std::string_view name) noexcept
      : kind_(kind), code_(code), vzisid_(vzisid), name_(name) {}

  Kind kind_;
  std::int64_t code_;
  std::uint64_t vzisid_;
  std::string_view name_;  // a name from VZIS_OBJECT_TYPES (static storage)
};

/// The object id of `vzisid` as an object of type `type`.
/// Errors: UnknownObjectType (not an object type), NoObjectId (a type without
/// an id range), InvalidObjectId (vzisid outside the type's range).
[[nodiscard]] Result<std::uint64_t, VzisError> object_id(std::uint64_t vzisid, std::int64_t type) noexcept;

/// The vzisid of object `object_id` of type `type`.
/// Errors: NoObjectIdRange (a type without an id range), VzisidOutOfRange
/// (start + object_id outside 0..2^64-1), ObjectIdOutOfRange (object_id
/// outside [0, end - start), which would name an object of another range).
[[nodiscard]] Result<std::uint64_t, VzisError> vzisid_from_object_id(std::int64_t object_id, std::int64_t type) noexcept;

/// VZIS_OBJECT_TYPES as (name, code) pairs in table order; a repeated name
/// would keep its first position and take the later code.
[[nodiscard]] std::vector<std::pair<std::string_view, std::int32_t>> vzis_object_types_str_to_int();

// Byte forms of a vzisid, big-endian:
//   full   32 bytes   bytes 0..23 zero, bytes 24..31 the vzisid
//   short   8 bytes   the vzisid (leading zero bytes kept)
inline constexpr std::size_t kVzisFullSize = 32;
inline constexpr std::size_t kVzisShortSize = 8;

[[nodiscard]] std::array<std::uint8_t, kVzisFullSize> vzis_full_bytes(std::uint64_t vzisid) noexcept;
[[nodiscard]] std::array<std::uint8_t, kVzisShortSize> vzis_short_bytes(std::uint64_t vzisid) noexcept;

/// The big-endian number in bytes 2..9 of `data`, as many of them as it has:
/// 0 for fewer than 3 bytes, bytes 2..9 alone for 10 or more. Not the
/// inverse of vzis_full_bytes, which puts the vzisid in bytes 24..31.
[[nodiscard]] std::uint64_t vzisid_from_window(ByteView data) noexcept;

/// The whole of `data` as one big-endian number (empty: 0; leading zero
/// bytes do not count). Error: VzisidOutOfRange above 2^64 - 1.
[[nodiscard]] Result<std::uint64_t, VzisError> vzisid_from_short_bytes(ByteView data) noexcept;

/// A vzisid with its object ids cached per type. Every answer equals a fresh
/// object_id(vzisid(), type): a new vzisid empties the cache.
class VzisObject {
 public:
  explicit constexpr VzisObject(std::uint64_t vzisid) noexcept : vzisid_(vzisid) {}

  [[nodiscard]] constexpr std::uint64_t vzisid() const noexcept { return vzisid_; }
  constexpr void set_vzisid(std::uint64_t vzisid) noexcept {
    vzisid_ = vzisid;
    cache_ = {};
  }
  /// object_id(vzisid(), type), remembered for the type on success.
  [[nodiscard]] Result<std::uint64_t, VzisError> object_id(std::int64_t type) noexcept;

 private:
  std::uint64_t vzisid_;
  std::array<std::optional<std::uint64_t>, VZIS_OBJECT_ID_RANGES.size()> cache_{};  // by range row
};

}  // namespace qx::tools
