/*
 * Tests DictView, a read-only view over one dict on the wire: either a plain msgpack map or an
 * ext-30 fdmap whose payload the view keeps. Each test feeds hex through from_wire, then checks
 * get_raw (raw value bytes), get_opt (decoded Value or nested DictView) and key iteration. The
 * helpers flatten each result into one string, so a success, an absent key and an error can all
 * sit in the same table column. Some lookups and iteration only find broken data when they read
 * it, so from_wire accepting bytes does not prove later reads succeed.
 */
#include "qx/fdmap/dict_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.hpp"
#include "qx/fdmap/fdmap.hpp"

namespace qx {
namespace {

// "ok:<kind>:<viewed bytes>" or the error's debug text.
std::string from_wire_text(const char* hex) {
  const Bytes bytes = from_hex(hex);
  auto view = DictView::from_wire(bytes);
  if (!view) return view.error().debug();
  // Any kind other than Map is printed as fdmap; for an fdmap, bytes() is the payload without the
  // ext header, as "d41e00" giving "00" shows.
  return std::string("ok:") + (view->kind() == DictView::Kind::Map ? "map:" : "fdmap:") + to_hex(view->bytes());
}

// "none", the raw value's hex, or the error's debug text.
std::string get_raw_text(const DictView& view, std::string_view key) {
  auto raw = view.get_raw(key);
  if (!raw) return raw.error().debug();
  // An absent key is a success holding no value, which is kept apart from an error.
  return *raw ? to_hex(**raw) : "none";
}

std::vector<std::string> keys_of(const DictView& view) {
  std::vector<std::string> keys;
  DictIter it = view.iter();
  while (auto key = it.next_key()) keys.emplace_back(*key);
  // Once next_key has returned nothing, further calls must keep returning nothing rather than
  // restart or fail.
  EXPECT_FALSE(it.next_key().has_value());  // stays at the end
  return keys;
}

// A kind-0 view over the payload given in hex.
DictView fdmap_view(const Bytes& blob) {
  auto view = DictView::from_wire(blob);
  EXPECT_TRUE(view.has_value());
  EXPECT_EQ(view->kind(), DictView::Kind::Fdmap);
  return *view;
}

Bytes ext30(const char* payload_hex) {
  const Bytes payload = from_hex(payload_hex);
  // Builds the ext 8 form with a single length byte, so payloads over 255 bytes would not fit;
  // "00" becomes c7 01 1e 00.
  Bytes blob = {0xc7, static_cast<std::uint8_t>(payload.size()), kFdmapExtType};
  blob.insert(blob.end(), payload.begin(), payload.end());
  return blob;
}

// from_wire checks that exactly one top-level value fills the input and that it is a map or ext
// 30. It checks the map's entries but not an fdmap's payload, so "05a161" with count 5 is accepted
// here and fails only on lookup.
TEST(DictView, FromWire) {
  struct Case {
    const char* hex;
    const char* expect;
  };
  const Case cases[] = {
      {"80", "ok:map:80"},
      {"81a16101", "ok:map:81a16101"},
      {"de0001a16101", "ok:map:de0001a16101"},
      {"d41e00", "ok:fdmap:00"},
      {"c7031e05a161", "ok:fdmap:05a161"},  // the payload is not validated here
      {"81a1610100", "Invalid(\"dict: trailing bytes after msgpack map\")"},
      {"01", "Invalid(\"dict: expected fdmap-ext(30) or msgpack-map\")"},
      {"d41f00", "Invalid(\"dict: expected fdmap-ext(30) or msgpack-map\")"},
      {"a161", "Invalid(\"dict: expected fdmap-ext(30) or msgpack-map\")"},
      {"81a161", "Truncated"},
      {"de00", "Truncated"},
      {"", "Truncated"},
      {"c7051e01", "Truncated"},
      {"c1", "Invalid(\"typed msgpack value\")"},
      {"82a162c1a16101", "Invalid(\"typed msgpack value\")"},
      {"a2fffe", "Invalid(\"typed msgpack value\")"},
      {"d41e0000", "Invalid(\"typed msgpack value\")"},
      {"0102", "Invalid(\"typed msgpack value\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(from_wire_text(c.hex), c.expect);
  }
}

// Only str keys (str 8, 16 and 32 included) are compared, byte for byte. The scan stops at the
// first match, so a bad key before it is an error and bad data after it goes unread.
TEST(DictView, PlainMapLookupsAreFirstWinsOverStrKeys) {
  struct Case {
    const char* map;
    const char* key;
    const char* expect;
  };
  const Case cases[] = {
      {"82a16101a16102", "a", "01"},
      {"82a16101a16102", "b", "none"},
      {"82c4016101a16102", "a", "02"},   // a bin key never matches
      {"820101a13102", "1", "02"},       // nor does an integer
      {"82a1ff01a16102", "a", "Invalid(\"typed msgpack value\")"},  // a bad key before the match
      {"82a16101a1ff02", "a", "01"},     // entries after the match are not read
      {"81a1619201a27879", "a", "9201a27879"},
      {"82a16101a16202", "A", "none"},   // case-sensitive
      {"81a2c3a9" "05", "\xc3\xa9", "05"},
      {"82d90161" "01" "da000162" "02", "b", "02"},  // str 8 and str 16 keys
      {"81db0000000161" "03", "a", "03"},            // str 32
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.map);
    const Bytes bytes = from_hex(c.map);
    auto view = DictView::from_wire(bytes);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(get_raw_text(*view, c.key), c.expect);
  }

  const Bytes dup = from_hex("82a16101a16102");
  auto view = DictView::from_wire(dup);
  // get_opt decodes the same first match that get_raw returns, so the duplicate's 2 is never seen.
  auto value = view->get_opt<Value>("a");
  ASSERT_TRUE(value.has_value() && value->has_value());
  EXPECT_EQ(**value, Value::integer(1));
}

// In these payloads a count comes first, then that many key and offset pairs, then the value
// region. In "02 a161 00 a162 01 | 01 a27879", a at offset 0 gives 01 and b at offset 1 gives
// a27879. An offset past the region, such as 5 in a one-byte region, gives Truncated.
TEST(DictView, FdmapLookups) {
  struct Case {
    const char* payload;
    const char* key;
    const char* expect;
  };
  const Case cases[] = {
      {"02a16100a16201" "01a27879", "b", "a27879"},
      {"02a16100a16201" "01a27879", "a", "01"},
      {"02a16100a16201" "01a27879", "c", "none"},
      {"02a16100a16101" "0102", "a", "01"},        // first wins
      {"020700a16101" "0102", "a", "02"},       // integer key carried, not found
      {"00", "a", "none"},
      {"05a161", "a", "Invalid(\"fdmap count exceeds payload\")"},
      {"02a16100a262", "a", "Truncated"},          // the whole index is read
      {"02a16100a1ff01" "0102", "a", "Invalid(\"typed msgpack value\")"},
      {"01a16105" "01", "a", "Truncated"},
      {"01a16105" "01", "b", "none"},
      {"01a16101" "01", "a", "Truncated"},         // starts at the payload end
      {"01a16100" "c1", "a", "Invalid(\"typed msgpack value\")"},
      {"01a16100" "a2", "a", "Truncated"},
      {"01a16101" "c005", "a", "05"},              // offsets are taken as they stand
      {"01da000161" "00" "05", "a", "05"},
      {"01d90361", "a", "Truncated"},
      {"01da00", "a", "Truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const Bytes blob = ext30(c.payload);
    // blob lives through the whole statement, so the returned view's bytes remain valid while
    // get_raw reads them.
    EXPECT_EQ(get_raw_text(fdmap_view(blob), c.key), c.expect);
  }
}

TEST(DictView, GetOptDecodesOrDescends) {
  // {a: {b: 5}, f: fdmap{g: "xy"}, s: "str", u: invalid utf-8 str}
  Value::Map inner;
  inner.emplace_back(Value::str("g"), Value::str("xy"));
  // The payload carries no ext header; Value::ext adds type 30 so the outer map holds a nested
  // fdmap.
  auto inner_payload = fdmap_encode_payload(inner);
  ASSERT_TRUE(inner_payload.has_value());
  Value::Map pairs;
  pairs.emplace_back(Value::str("a"), Value::map({{Value::str("b"), Value::integer(5)}}));
  pairs.emplace_back(Value::str("f"), Value::ext(kFdmapExtType, *inner_payload));
  pairs.emplace_back(Value::str("s"), Value::str("str"));
  ByteBuffer blob;
  ASSERT_TRUE(fdmap_encode_ext(pairs, blob).has_value());
  const Bytes blob_bytes = blob.to_bytes();
  const DictView top = fdmap_view(blob_bytes);

  auto a = top.get_opt<DictView>("a");
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ((*a)->kind(), DictView::Kind::Map);
  EXPECT_EQ(*(*a)->get_opt<Value>("b").value(), Value::integer(5));

  auto f = top.get_opt<DictView>("f");
  ASSERT_TRUE(f.has_value() && f->has_value());
  EXPECT_EQ((*f)->kind(), DictView::Kind::Fdmap);
  EXPECT_EQ(*(*f)->get_opt<Value>("g").value(), Value::str("xy"));

  // A str value is found but is not a dict, so descending into it is an error, not an absent key.
  EXPECT_EQ(top.get_opt<DictView>("s").error(),
            WireError::invalid("dict: expected fdmap-ext(30) or msgpack-map"));
  EXPECT_FALSE(top.get_opt<DictView>("zz").value().has_value());
  EXPECT_FALSE(top.get_opt<Value>("zz").value().has_value());

  // A nested fdmap decodes as its extension value.
  EXPECT_EQ(top.get_opt<Value>("f").value()->kind(), ValueKind::Ext);

  // A value that steps over but does not decode.
  const Bytes bad = from_hex("81a161a2fffe");
  auto view = DictView::from_wire(bad);
  ASSERT_TRUE(view.has_value());
  // get_raw only steps over the str header and its two bytes, so it succeeds; get_opt must decode
  // them, and that fails.
  EXPECT_EQ(view->get_raw("a").value()->size(), 3u);
  EXPECT_EQ(view->get_opt<Value>("a").error(), WireError::invalid("typed msgpack value"));
}

// Iteration reports no errors. A plain map yields keys up to the first unreadable one, duplicates
// included. An fdmap with any cut or bad key in its index yields no keys at all.
TEST(DictView, IterationNeverFails) {
  struct Case {
    const char* hex;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"83a1610101 02a16203", {"a", "b"}},
      {"82a16101a16102", {"a", "a"}},
      {"82a16101a1ff02", {"a"}},  // ends at the bad key, no error
      {"80", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes bytes = from_hex(c.hex);
    auto view = DictView::from_wire(bytes);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(keys_of(*view), c.keys);
  }

  struct FdmapCase {
    const char* payload;
    std::vector<std::string> keys;
  };
  const FdmapCase fdmaps[] = {
      {"02a16100a16201" "01a27879", {"a", "b"}},
      {"030700a16101a16102" "010203", {"a", "a"}},
      {"02a16100a262", {}},  // a cut key hides every key
      {"02a16100a1ff01" "0102", {}},
      {"01a161", {}},
      {"05a161", {}},
      {"00", {}},
  };
  for (const FdmapCase& c : fdmaps) {
    SCOPED_TRACE(c.payload);
    const Bytes blob = ext30(c.payload);
    EXPECT_EQ(keys_of(fdmap_view(blob)), c.keys);
  }
}

// The empty view behaves as the plain map "80", so every lookup, even with an empty key, finds
// nothing.
TEST(DictView, EmptyView) {
  const DictView empty = DictView::empty();
  EXPECT_EQ(empty.kind(), DictView::Kind::Map);
  EXPECT_EQ(to_hex(empty.bytes()), "80");
  EXPECT_EQ(get_raw_text(empty, "a"), "none");
  EXPECT_EQ(get_raw_text(empty, ""), "none");
  EXPECT_TRUE(keys_of(empty).empty());
}

}  // namespace
}  // namespace qx
