/*
 * Maps numeric object type codes to names and converts between one 64-bit vzisid and per-type
 * object ids. Each type's row in VZIS_OBJECT_ID_RANGES is a half-open [start, end) window.
 * object_id subtracts the window start after checking that the vzisid lies inside it.
 * vzisid_from_object_id adds the start back with overflow checks and rejects ids that fall outside
 * the window. VzisObject caches converted ids per range row, and the byte helpers write a vzisid
 * big-endian into fixed arrays and read it back.
 */
#include "qx/tools/vzis.hpp"

#include <algorithm>
#include <format>

#include "qx/base/endian.hpp"

namespace qx::tools {
namespace {

// The range row of a type code, or -1.
constexpr int range_row(std::int64_t type) noexcept {
  // Linear scan where the first matching row wins, so a type listed twice always resolves to its
  // earliest row.
  for (std::size_t i = 0; i < VZIS_OBJECT_ID_RANGES.size(); ++i) {
    if (VZIS_OBJECT_ID_RANGES[i].type == type) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::optional<std::string_view> vzis_object_type_name(std::int64_t code) noexcept {
  // First match wins, and a code absent from the table yields nullopt, which object_id reports as
  // UnknownObjectType.
  for (const VzisObjectType& row : VZIS_OBJECT_TYPES) {
    if (row.code == code) return row.name;
  }
  return std::nullopt;
}

std::string VzisError::display() const {
  switch (kind_) {
    case Kind::UnknownObjectType:
      return std::format("Unknown object type {}", code_);
    case Kind::NoObjectId:
      return std::format("Object type {} has no supported object_id", name_);
    case Kind::InvalidObjectId:
      return std::format("Invalid object_id {} for object type {}", vzisid_, name_);
    case Kind::NoObjectIdRange:
      return std::format("no object_id range for type {}", code_);
    case Kind::VzisidOutOfRange:
      return "vzisid out of u64 range";
    case Kind::ObjectIdOutOfRange:
      return std::format("object_id {} out of range for object type {}", code_, name_);
  }
  // Reached only when kind_ holds a value outside the enumerators handled above.
  throw InternalError("VzisError: unknown kind");
}

Result<std::uint64_t, VzisError> object_id(std::uint64_t vzisid, std::int64_t type) noexcept {
  // The name lookup comes before the range lookup, so a type missing from both tables reports
  // UnknownObjectType rather than NoObjectId.
  const std::optional<std::string_view> name = vzis_object_type_name(type);
  if (!name) return fail(VzisError::unknown_object_type(type));
  const int row = range_row(type);
  if (row < 0) return fail(VzisError::no_object_id(*name));
  const VzisIdRange& range = VZIS_OBJECT_ID_RANGES[static_cast<std::size_t>(row)];
  // The window is half-open: with start 1000 and end 2000, vzisid 1999 gives object id 999, while
  // 2000 fails.
  if (vzisid < range.start || vzisid >= range.end) return fail(VzisError::invalid_object_id(vzisid, *name));
  return vzisid - range.start;
}

Result<std::uint64_t, VzisError> vzisid_from_object_id(std::int64_t object_id, std::int64_t type) noexcept {
  const int row = range_row(type);
  if (row < 0) return fail(VzisError::no_object_id_range(type));
  const VzisIdRange& range = VZIS_OBJECT_ID_RANGES[static_cast<std::size_t>(row)];
  // start + object_id over the whole signed range, without overflow.
  std::uint64_t vzisid = 0;
  if (object_id >= 0) {
    if (__builtin_add_overflow(range.start, static_cast<std::uint64_t>(object_id), &vzisid)) {
      return fail(VzisError::vzisid_out_of_range());
    }
  } else {
    // Negating in unsigned arithmetic gives the magnitude even for INT64_MIN, where signed
    // negation would overflow.
    const std::uint64_t down = -static_cast<std::uint64_t>(object_id);
    if (down > range.start) return fail(VzisError::vzisid_out_of_range());
    vzisid = range.start - down;
  }
  // Anything past the range would be the vzisid of an unrelated object.
  if (object_id < 0 || static_cast<std::uint64_t>(object_id) >= range.end - range.start) {
    return fail(VzisError::object_id_out_of_range(object_id, *vzis_object_type_name(type)));
  }
  return vzisid;
}

std::vector<std::pair<std::string_view, std::int32_t>> vzis_object_types_str_to_int() {
  std::vector<std::pair<std::string_view, std::int32_t>> out;
  out.reserve(VZIS_OBJECT_TYPES.size());
  for (const VzisObjectType& row : VZIS_OBJECT_TYPES) {
    // A later row with a repeated name overwrites the earlier code, so each name appears once with
    // the code of its last row; the lookup is linear, making the loop quadratic in the table size.
    auto same = std::ranges::find(out, row.name, &std::pair<std::string_view, std::int32_t>::first);
    if (same != out.end()) {
      same->second = row.code;
    } else {
      out.emplace_back(row.name, row.code);
    }
  }
  return out;
}

std::array<std::uint8_t, kVzisFullSize> vzis_full_bytes(std::uint64_t vzisid) noexcept {
  // Zero-initialised, so every byte before the last eight stays zero and the vzisid fills the tail
  // big-endian.
  std::array<std::uint8_t, kVzisFullSize> out{};
  store_be(out.data() + kVzisFullSize - 8, vzisid);
  return out;
}

std::array<std::uint8_t, kVzisShortSize> vzis_short_bytes(std::uint64_t vzisid) noexcept {
  std::array<std::uint8_t, kVzisShortSize> out;
  store_be(out.data(), vzisid);
  return out;
}

std::uint64_t vzisid_from_window(ByteView data) noexcept {
  // With ten or more bytes, the eight bytes after a two-byte prefix are read as a big-endian u64;
  // shorter windows read whatever follows the prefix, and two bytes or fewer give 0.
  if (data.size() >= 10) return load_be<std::uint64_t>(data.data() + 2);
  return data.size() > 2 ? load_be_bytes<std::uint64_t>(data.data() + 2, data.size() - 2) : 0;
}

Result<std::uint64_t, VzisError> vzisid_from_short_bytes(ByteView data) noexcept {
  // Leading zero bytes are skipped, so a long zero-padded array still converts as long as no more
  // than eight significant bytes remain.
  const auto first = std::ranges::find_if(data, [](std::uint8_t b) { return b != 0; });
  const ByteView digits(first, data.end());
  if (digits.size() > 8) return fail(VzisError::vzisid_out_of_range());
  return load_be_bytes<std::uint64_t>(digits.data(), digits.size());
}

Result<std::uint64_t, VzisError> VzisObject::object_id(std::int64_t type) noexcept {
  const int row = range_row(type);
  // Only types with a range row are cached, and failed conversions are never stored, so they are
  // recomputed on every call.
  if (row >= 0 && cache_[static_cast<std::size_t>(row)]) return *cache_[static_cast<std::size_t>(row)];
  auto id = tools::object_id(vzisid_, type);
  if (id && row >= 0) cache_[static_cast<std::size_t>(row)] = *id;
  return id;
}

}  // namespace qx::tools
