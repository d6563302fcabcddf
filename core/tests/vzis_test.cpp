/*
 * Checks the vzis helpers in qx::tools. Object types map codes to names, and two types own a range
 * of vzisids. object_id subtracts the range start from a vzisid, and vzisid_from_object_id adds it
 * back. VzisObject caches the answer, and the byte forms convert vzisids to and from fixed-width
 * big-endian bytes. Every answer is compared as text through dump, so both values and error
 * messages are pinned.
 */
#include "qx/tools/vzis.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "hex.hpp"

namespace qx::tools {
namespace {

// 2^32 + 100000 = 4295067296, the region range end. Region object ids therefore run from 0 to 2^32
// - 1.
constexpr std::uint64_t kRegionEnd = (std::uint64_t{1} << 32) + 100000;

// Turns a result into its number, or into "error: " plus display(), so a single string comparison
// covers both outcomes.
std::string dump(const Result<std::uint64_t, VzisError>& r) {
  return r ? std::to_string(*r) : "error: " + r.error().display();
}

TEST(Vzis, Tables) {
  const std::pair<std::int32_t, std::string_view> types[] = {
      {0, "zop"},     {2, "user"}, {3, "company"},    {4, "project"}, {5, "product"},
      {6, "service"}, {7, "doo"},  {8, "federation"}, {9, "region"},  {255, "freenet"},
  };
  // The sizes are asserted first so that indexing into types stays in bounds.
  ASSERT_EQ(VZIS_OBJECT_TYPES.size(), std::size(types));
  for (std::size_t i = 0; i < std::size(types); ++i) {
    EXPECT_EQ(VZIS_OBJECT_TYPES[i].code, types[i].first);
    EXPECT_EQ(VZIS_OBJECT_TYPES[i].name, types[i].second);
  }
  ASSERT_EQ(VZIS_OBJECT_ID_RANGES.size(), 2u);
  EXPECT_EQ(VZIS_OBJECT_ID_RANGES[0].type, 8);
  EXPECT_EQ(VZIS_OBJECT_ID_RANGES[0].start, 2000u);
  EXPECT_EQ(VZIS_OBJECT_ID_RANGES[0].end, 3000u);
  EXPECT_EQ(VZIS_OBJECT_ID_RANGES[1].type, 9);
  EXPECT_EQ(VZIS_OBJECT_ID_RANGES[1].start, 100000u);
  EXPECT_EQ(VZIS_OBJECT_ID_RANGES[1].end, 4295067296u);

  // The name-to-code pairs must follow the table's own order.
  const auto pairs = vzis_object_types_str_to_int();
  ASSERT_EQ(pairs.size(), std::size(types));
  for (std::size_t i = 0; i < std::size(types); ++i) {
    EXPECT_EQ(pairs[i].first, types[i].second);
    EXPECT_EQ(pairs[i].second, types[i].first);
  }
}

TEST(Vzis, ObjectId) {
  struct Case {
    std::uint64_t vzisid;
    std::int64_t type;
    const char* expect;
  };
  // Ranges include their start and exclude their end: 2000 gives 0 and 3000 is refused. zop, doo
  // and freenet are known but own no range. Codes missing from the table are unknown. The type is
  // compared in full 64 bits, so 8 + 2^32 does not act as 8.
  const Case cases[] = {
      {2000, 8, "0"},
      {2999, 8, "999"},
      {3000, 8, "error: Invalid object_id 3000 for object type federation"},
      {1999, 8, "error: Invalid object_id 1999 for object type federation"},
      {100000, 9, "0"},
      {kRegionEnd - 1, 9, "4294967295"},
      {kRegionEnd, 9, "error: Invalid object_id 4295067296 for object type region"},
      {UINT64_MAX, 9, "error: Invalid object_id 18446744073709551615 for object type region"},
      {2500, 0, "error: Object type zop has no supported object_id"},
      {2500, 7, "error: Object type doo has no supported object_id"},
      {2500, 255, "error: Object type freenet has no supported object_id"},
      {2500, 1, "error: Unknown object type 1"},
      {2500, -1, "error: Unknown object type -1"},
      {2500, 10, "error: Unknown object type 10"},
      {2500, 256, "error: Unknown object type 256"},
      {2500, INT64_MIN, "error: Unknown object type -9223372036854775808"},
      {2500, 8 + (std::int64_t{1} << 32), "error: Unknown object type 4294967304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.vzisid) + " type " + std::to_string(c.type));
    EXPECT_EQ(dump(object_id(c.vzisid, c.type)), c.expect);
  }
}

TEST(Vzis, VzisidFromObjectId) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t object_id;
    std::int64_t type;
    const char* expect;
  };
  // A sum below zero, as -2001 + 2000 = -1, is refused as out of u64 range. A sum that fits is
  // still checked against the range, so -2000 (sum 0) and kMax (sum past int64 but within u64) are
  // refused for range. These errors are worded apart from object_id's.
  const Case cases[] = {
      {5, 9, "100005"},
      {0, 8, "2000"},
      {999, 8, "2999"},
      {4294967295, 9, "4295067295"},
      {5, 7, "error: no object_id range for type 7"},
      {5, 0, "error: no object_id range for type 0"},
      {5, -1, "error: no object_id range for type -1"},
      {-2001, 8, "error: vzisid out of u64 range"},
      {INT64_MIN, 9, "error: vzisid out of u64 range"},
      // Past either end of the range the sum names another object.
      {1000, 8, "error: object_id 1000 out of range for object type federation"},
      {-2000, 8, "error: object_id -2000 out of range for object type federation"},
      {-1, 8, "error: object_id -1 out of range for object type federation"},
      {4294967296, 9, "error: object_id 4294967296 out of range for object type region"},
      {kMax, 9, "error: object_id 9223372036854775807 out of range for object type region"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.object_id) + " type " + std::to_string(c.type));
    EXPECT_EQ(dump(vzisid_from_object_id(c.object_id, c.type)), c.expect);
  }
  // Every id of a range comes back through object_id.
  for (const VzisIdRange& range : VZIS_OBJECT_ID_RANGES) {
    // The first, second and last id of each range are tried: the last is 999 for federation and
    // 4294967295 for region.
    for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{1}, range.end - range.start - 1}) {
      auto vzisid = vzisid_from_object_id(static_cast<std::int64_t>(id), range.type);
      ASSERT_TRUE(vzisid);
      EXPECT_EQ(object_id(*vzisid, range.type), id);
    }
  }
}

TEST(Vzis, CachedObjectIdFollowsTheVzisid) {
  VzisObject object(2500);
  // Asking for type 9 after type 8 must not return the cached 500. Each type gets its own answer,
  // errors included.
  EXPECT_EQ(dump(object.object_id(8)), "500");
  // Another type asks afresh: the cache holds one answer per type.
  EXPECT_EQ(dump(object.object_id(9)), "error: Invalid object_id 2500 for object type region");
  EXPECT_EQ(dump(object.object_id(0)), "error: Object type zop has no supported object_id");
  EXPECT_EQ(dump(object.object_id(8)), "500");
  // set_vzisid must drop cached answers, or the next type 8 call would still give 500 instead of
  // 600.
  object.set_vzisid(2600);
  EXPECT_EQ(dump(object.object_id(8)), "600");
  object.set_vzisid(100007);
  EXPECT_EQ(dump(object.object_id(9)), "7");
  EXPECT_EQ(dump(object.object_id(8)), "error: Invalid object_id 100007 for object type federation");
  object.set_vzisid(2001);
  EXPECT_EQ(dump(object.object_id(9)), "error: Invalid object_id 2001 for object type region");
  EXPECT_EQ(dump(object.object_id(8)), "1");
}

TEST(Vzis, ByteForms) {
  // The full form is 32 bytes and the short form 8, both big-endian. For example 258 = 0x0102 ends
  // the short form.
  EXPECT_EQ(to_hex(vzis_full_bytes(1)), std::string(62, '0') + "01");
  EXPECT_EQ(to_hex(vzis_full_bytes(UINT64_MAX)), std::string(48, '0') + "ffffffffffffffff");
  EXPECT_EQ(to_hex(vzis_short_bytes(258)), "0000000000000102");

  struct Case {
    const char* hex;
    std::uint64_t window;
    const char* short_form;
  };
  // Each window here matches up to eight bytes read big-endian from offset 2, with shorter input
  // giving what is present. The short form reads the whole input as one number: 0909010203 is
  // 38805766659. Leading zeros are allowed, but 010000000000000000 is 2^64 and is refused.
  const Case cases[] = {
      {"", 0, "0"},
      {"0505", 0, "1285"},
      {"000009", 9, "9"},
      {"09090102 03", 0x010203, "38805766659"},
      {"00000000000000000007", 7, "7"},
      {"0000ffffffffffffffff", UINT64_MAX, "18446744073709551615"},
      {"0909 0102030405060708 ffffffffff", 0x0102030405060708, "error: vzisid out of u64 range"},
      {"0000000000000000000000000000000000000000000000000000000000000001", 0, "1"},
      {"010000000000000000", 0, "error: vzisid out of u64 range"},
      {"0000000001 0000000000000000", 0x0000010000000000, "error: vzisid out of u64 range"},
      {"0000000000 ffffffffffffffff", 0xffffffffff, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes data = from_hex(c.hex);
    EXPECT_EQ(vzisid_from_window(data), c.window);
    EXPECT_EQ(dump(vzisid_from_short_bytes(data)), c.short_form);
  }
  // The short form must round-trip at zero, a small value and the u64 maximum.
  for (std::uint64_t vzisid : {std::uint64_t{0}, std::uint64_t{258}, UINT64_MAX}) {
    const auto short_form = vzis_short_bytes(vzisid);
    EXPECT_EQ(vzisid_from_short_bytes(short_form), vzisid);
  }
}

}  // namespace
}  // namespace qx::tools
