/*
 * Tests fdmap_set_path and fdmap_splice_set, which set keys inside an fdmap held as msgpack ext
 * bytes. Hex vectors pin the exact output and the error text. Other cases check where the in-place
 * splice must give the same bytes as set_path_fdmap_level, the rebuild, and where they may differ.
 * The helpers wrap payloads with fdmap_encode_ext, strip the ext header with payload_of and print
 * each result as hex or error text. Random tests build nested maps with Gen, apply edits both to
 * bytes and to decoded values through set_child and set_in_pairs, and compare the encodings.
 */
#include "qx/fdmap/fdmap_edit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "hex.hpp"
#include "qx/fdmap/dict_view.hpp"
#include "qx/fdmap/fdmap.hpp"
#include "qx/serialization/msgpack.hpp"

namespace qx {
namespace {

using Path = std::vector<std::string_view>;

Value S(std::string s) { return Value::str(std::move(s)); }
Value I(std::int64_t i) { return Value::integer(i); }

// A failed encode is reported as a test failure, but whatever bytes were written are still
// returned.
Bytes encode_ext(const Value::Map& pairs) {
  ByteBuffer out;
  auto st = fdmap_encode_ext(pairs, out);
  EXPECT_TRUE(st.has_value());
  return out.to_bytes();
}

ByteView payload_of(ByteView blob) {
  if (blob.empty()) return blob;
  // In msgpack, fixext 1..16 (0xd4..0xd8) has a tag and a type byte; ext 8 (0xc7), ext 16 (0xc8)
  // and ext 32 add 1, 2 and 4 length bytes. That gives headers of 2, 3, 4 or 6 bytes. Any other
  // first byte is treated as ext 32, so the blob must be an ext.
  const std::size_t header = blob[0] >= 0xd4 && blob[0] <= 0xd8 ? 2 : blob[0] == 0xc7 ? 3 : blob[0] == 0xc8 ? 4 : 6;
  return blob.subspan(header);
}

// The hex of the result or the error's debug text.
std::string text(const Result<ByteBuffer, WireError>& r) { return r ? to_hex(r->view()) : r.error().debug(); }

std::string set_path_text(const char* blob_hex, const Path& path, const Value& value) {
  const Bytes blob = from_hex(blob_hex);
  return text(fdmap_set_path(blob, path, value));
}

// The splice takes a bare payload with no ext header and returns a whole ext blob.
std::string splice_text(const char* payload_hex, FdmapUpdates updates) {
  const Bytes payload = from_hex(payload_hex);
  return text(fdmap_splice_set(payload, updates));
}

FdmapUpdates one(std::string_view key, Value value) {
  FdmapUpdates u;
  u.set(key, std::move(value));
  return u;
}

TEST(FdmapEdit, SetPathVectors) {
  // An empty input blob still yields an fdmap that holds the path, and that result is the input
  // for the next edit.
  const std::string first = set_path_text("", {"a", "b"}, I(5));
  EXPECT_EQ(first, "d71e01a16100" "81a16205");
  EXPECT_EQ(set_path_text(first.c_str(), {"a", "c"}, I(6)), "c70b1e01a16100" "82a16205a16306");
  // Two segments below a missing key make a chain of one-pair maps.
  EXPECT_EQ(set_path_text("d41e00", {"a", "b", "c"}, I(1)), "c70b1e01a16100" "81a16281a16301");
  // A str value on the path becomes a map.
  EXPECT_EQ(set_path_text("c7061e01a16100a178", {"a", "b"}, I(7)), "d71e01a16100" "81a16207");
  // Replacing a leaf that is itself a map.
  EXPECT_EQ(set_path_text("d71e01a16100" "81a16205", {"a", "b"}, S("xy")), "c70a1e01a16100" "81a162a27879");
}

TEST(FdmapEdit, SpliceVectors) {
  EXPECT_EQ(splice_text("01a1610001", one("b", I(2))), "c7091e02a16100a1620101" "02");
  EXPECT_EQ(splice_text("01a1610001", one("a", S("xy"))), "c7071e01a16100" "a27879");
  // Only the first of two equal keys changes.
  EXPECT_EQ(splice_text("02a16100a16101" "0102", one("a", I(3))), "c7091e02a16100a16101" "0302");
  // An integer key 1 is not the text "1".
  EXPECT_EQ(splice_text("01010005", one("1", I(6))), "d71e020100a131010506");
  // Bytes after the last value are dropped.
  EXPECT_EQ(splice_text("01a1610001ff", one("b", I(2))), "c7091e02a16100a1620101" "02");
  // With no updates, the empty payload still comes back wrapped as an ext.
  EXPECT_EQ(splice_text("00", FdmapUpdates()), "d41e00");

  // Updated keys in place, new keys last in update order.
  FdmapUpdates many;
  many.set("c", I(1));
  many.set("a", I(9));
  many.set("d", I(2));
  many.set("c", I(3));  // keeps its place, takes the new value
  EXPECT_EQ(splice_text("02a16100a16201" "0102", std::move(many)),
            "c7111e04a16100a16201a16302a16403" "09020302");
}

TEST(FdmapEdit, DuplicateAndOtherKeysOnPaths) {
  // {a: 1, a: 2}: the path follows the first a only.
  EXPECT_EQ(set_path_text("c7091e02a16100a16101" "0102", {"a", "x"}, I(3)),
            "c70c1e02a16100a16104" "81a1780302");
  // {1: {}}: the segment "1" is not the integer key, so it is appended.
  EXPECT_EQ(set_path_text("c7041e01010080", {"1", "x"}, I(3)), "c70b1e02010" "0a13101" "8081a17803");
}

TEST(FdmapEdit, NestedFdmapStaysAnFdmap) {
  Value::Map inner;
  inner.emplace_back(S("x"), I(1));
  Value::Map outer;
  outer.emplace_back(S("a"), Value::ext(kFdmapExtType, *fdmap_encode_payload(inner)));
  const Bytes blob = encode_ext(outer);

  const Path path = {"a", "b", "c"};
  auto edited = fdmap_set_path(blob, path, I(2));
  ASSERT_TRUE(edited.has_value());

  Value::Map inner_after = inner;
  inner_after.emplace_back(S("b"), Value::map({{S("c"), I(2)}}));
  Value::Map outer_after;
  outer_after.emplace_back(S("a"), Value::ext(kFdmapExtType, *fdmap_encode_payload(inner_after)));
  EXPECT_EQ(to_hex(edited->view()), to_hex(encode_ext(outer_after)));
  EXPECT_TRUE(fdmap_validate(payload_of(edited->view()), 0).has_value());

  // Editing a key that exists in the nested fdmap.
  auto replaced = fdmap_set_path(blob, Path{"a", "x"}, S("new"));
  ASSERT_TRUE(replaced.has_value());
  Value::Map inner_replaced;
  inner_replaced.emplace_back(S("x"), S("new"));
  Value::Map outer_replaced;
  outer_replaced.emplace_back(S("a"), Value::ext(kFdmapExtType, *fdmap_encode_payload(inner_replaced)));
  EXPECT_EQ(to_hex(replaced->view()), to_hex(encode_ext(outer_replaced)));
}

// {m: plain map of `pairs` pairs k0.. = 0..} with the given header.
Bytes blob_with_map(std::size_t pairs, bool map16) {
  ByteBuffer map;
  if (map16) {
    map.append(from_hex("de00"));
    map.push_back(static_cast<std::uint8_t>(pairs));
  } else {
    map.push_back(static_cast<std::uint8_t>(0x80 | pairs));
  }
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::string key = "k" + std::to_string(i);
    map.push_back(static_cast<std::uint8_t>(0xa0 | key.size()));
    map.append(key);
    map.push_back(static_cast<std::uint8_t>(i));
  }
  const Bytes key = from_hex("a16d");
  const FdmapRawEntry raw[] = {{key, map.view()}};
  ByteBuffer out;
  EXPECT_TRUE(fdmap_write_raw(raw, out).has_value());
  return out.to_bytes();
}

TEST(FdmapEdit, MapHeaderGrowth) {
  struct Case {
    std::size_t pairs;
    bool map16;
    const char* new_header;  // of the map after gaining one pair
    bool in_place;           // the header keeps its size
  };
  const Case cases[] = {
      {3, false, "84", true},
      {15, false, "de0010", false},  // fixmap -> map 16: the blob is rebuilt
      {16, true, "de0011", true},
      {3, true, "de0004", true},     // a map 16 never narrows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.new_header);
    // Every case adds the key "new" under m. The two functions must agree byte for byte, and the
    // header of m must take the expected form.
    const Bytes blob = blob_with_map(c.pairs, c.map16);
    const Path path = {"m", "new"};
    auto edited = fdmap_set_path(blob, path, I(1));
    ASSERT_TRUE(edited.has_value());
    auto rebuilt = set_path_fdmap_level(blob, path, I(1));
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(to_hex(edited->view()), to_hex(rebuilt->view()));

    const ByteView payload = payload_of(edited->view());
    ASSERT_TRUE(fdmap_validate(payload, 0).has_value());
    auto view = DictView::from_wire(edited->view());
    auto m = view->get_raw("m");
    ASSERT_TRUE(m.has_value() && m->has_value());
    EXPECT_EQ(to_hex(**m).substr(0, std::string(c.new_header).size()), c.new_header);
    EXPECT_EQ(to_hex(**m).substr(to_hex(**m).size() - 10), "a36e657701");  // "new": 1 is last

    // The in-place splice keeps the old blob's header form; a rebuild of a
    // blob with a non-shortest count varint shows which path ran.
    Bytes odd = blob;
    const ByteView old_payload = payload_of(odd);
    // The payload's count varint becomes the two-byte form starting with 0x40; the rest of the
    // payload is copied unchanged.
    Bytes wide = {0x40, old_payload[0]};
    wide.insert(wide.end(), old_payload.begin() + 1, old_payload.end());
    // This uses an ext 8 header, so the widened payload must stay under 256 bytes.
    Bytes odd_blob = {0xc7, static_cast<std::uint8_t>(wide.size()), kFdmapExtType};
    odd_blob.insert(odd_blob.end(), wide.begin(), wide.end());
    auto odd_edit = fdmap_set_path(odd_blob, path, I(1));
    ASSERT_TRUE(odd_edit.has_value());
    // Only an in-place splice keeps the 0x40 byte; a rebuild writes the count in its shortest
    // form.
    EXPECT_EQ(payload_of(odd_edit->view())[0] == 0x40, c.in_place);
  }
}

TEST(FdmapEdit, InPlaceCarriesWhatTheRebuildNormalises) {
  // Bytes after the last value: kept by the splice, dropped by the rebuild.
  const char* trailing = "c7061e01a16100" "80ff";
  // The trailing byte ff stays after the new value because the splice copies the bytes it does not
  // touch.
  EXPECT_EQ(set_path_text(trailing, {"a", "b"}, I(1)), "c7091e01a16100" "81a16201ff");
  {
    const Bytes blob = from_hex(trailing);
    EXPECT_EQ(text(set_path_fdmap_level(blob, Path{"a", "b"}, I(1))), "d71e01a16100" "81a16201");
  }
  // A two-byte count varint: kept by the splice, shortened by the rebuild.
  const char* wide = "c7061e4001a16100" "80";
  EXPECT_EQ(set_path_text(wide, {"a", "b"}, I(1)), "c7091e4001a16100" "81a16201");
  {
    const Bytes blob = from_hex(wide);
    EXPECT_EQ(text(set_path_fdmap_level(blob, Path{"a", "b"}, I(1))), "d71e01a16100" "81a16201");
  }
  // A later offset that would fall below zero: the splice gives way to the
  // rebuild, which recomputes offsets from the values.
  EXPECT_EQ(set_path_text("c70f1e02a16100a16200" "81a178a3313233" "05", {"a", "x"}, I(1)),
            "c70c1e02a16100a16204" "81a1780105");
}

// Each blob goes through both functions, and they must agree on whether the declared ext length is
// too short, too long or exact.
TEST(FdmapEdit, SpliceAndRebuildJudgeTheExtensionLengthAlike) {
  struct LengthCase {
    const char* blob;
    const char* expect;
  };
  const LengthCase cases[] = {
      // The header declares fewer bytes than the blob holds: the value read
      // ends before the blob does.
      {"d71e01a16100" "81a16205" "ff", "Invalid(\"fdmap msgpack value\")"},
      {"c7081e01a16100" "81a16205" "ff", "Invalid(\"fdmap msgpack value\")"},
      // More than it holds.
      {"c7091e01a16100" "81a16205", "Truncated"},
      {"c8000a1e01a16100" "81a16205", "Truncated"},
      // Exactly its length: both succeed.
      {"d71e01a16100" "81a16205", "d71e01a16100" "81a16201"},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.blob);
    const Bytes blob = from_hex(c.blob);
    EXPECT_EQ(text(fdmap_set_path(blob, Path{"a", "b"}, I(1))), c.expect);
    EXPECT_EQ(text(set_path_fdmap_level(blob, Path{"a", "b"}, I(1))), c.expect);
  }
}

TEST(FdmapEdit, Errors) {
  struct Case {
    const char* blob;
    Path path;
    const char* expect;
  };
  const Case cases[] = {
      {"80", {"a", "b"}, "Invalid(\"set_path: not an ext\")"},
      {"01", {"a", "b"}, "Invalid(\"set_path: not an ext\")"},
      {"d41f00", {"a", "b"}, "Invalid(\"not an fdmap ext\")"},
      {"c7031e05a161", {"a", "b"}, "Invalid(\"set_path: fdmap count exceeds payload\")"},
      {"d41e00", {}, "Invalid(\"set_path: empty segment\")"},
      {"", {}, "Invalid(\"set_path: empty segment\")"},
      {"c7", {"a", "b"}, "Truncated"},
      {"c7051e01", {"a", "b"}, "Truncated"},
      {"c7051e01a1", {"a", "b"}, "Truncated"},
      {"d41e00ff", {"a", "b"}, "Invalid(\"fdmap msgpack value\")"},  // the rebuild sees the extra byte
      {"c7081e01a16100" "81a1ff01", {"a", "b"}, "Invalid(\"fdmap msgpack value\")"},
      {"c7051e01a16100" "a2", {"a", "b"}, "Truncated"},
      {"c7051e01a16100" "c1", {"a", "b"}, "Invalid(\"fdmap msgpack value\")"},
      {"c7061e01a16100" "d41f", {"a", "b"}, "Truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blob);
    EXPECT_EQ(set_path_text(c.blob, c.path, I(1)), c.expect);
  }

  EXPECT_EQ(splice_text("05a161", one("a", I(1))), "Invalid(\"fdmap count exceeds payload\")");
  EXPECT_EQ(splice_text("", one("a", I(1))), "Truncated");
  EXPECT_EQ(splice_text("01a161", one("a", I(1))), "Truncated");
  EXPECT_EQ(splice_text("01a16100c1", one("a", I(1))), "Invalid(\"fdmap msgpack value\")");

  // Values the writer refuses.
  const Value bad = Value::ext(200, {});
  // The refusal gives the same error whether the value is spliced in, placed under a new key, or
  // replaces an existing leaf.
  EXPECT_EQ(splice_text("01a1610001", one("a", bad)), "Invalid(\"fdmap msgpack value\")");
  EXPECT_EQ(set_path_text("d41e00", {"a", "b"}, bad), "Invalid(\"fdmap msgpack value\")");
  EXPECT_EQ(set_path_text("d71e01a16100" "81a16205", {"a", "b"}, bad), "Invalid(\"fdmap msgpack value\")");

  // The map level on its own.
  const Bytes forged = from_hex("de00c8a16101a16202a163");  // 200 pairs announced in 11 bytes
  EXPECT_EQ(text(set_path_map_level(ByteView(forged), Path{"x"}, I(1))),
            "Invalid(\"set_path: msgpack map count exceeds slice\")");
  const Bytes cut = from_hex("de00");
  EXPECT_EQ(text(set_path_map_level(ByteView(cut), Path{"x"}, I(1))), "Truncated");
  // With no slice, an empty path returns the value itself, and a path wraps it in one-pair maps
  // from the innermost out. An empty slice is handled like no slice.
  EXPECT_EQ(text(set_path_map_level(std::nullopt, Path{}, I(5))), "05");
  EXPECT_EQ(text(set_path_map_level(std::nullopt, Path{"x", "y"}, I(5))), "81a17881a17905");
  const Bytes empty;
  EXPECT_EQ(text(set_path_map_level(ByteView(empty), Path{"x"}, I(5))), "81a17805");
}

// ---- properties on random canonical maps ---------------------------------------

class Gen {
 public:
  // Generates random values of every msgpack kind the tests need, from a fixed seed.
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  // Draws uniformly from 0 to n - 1; n must be at least 1.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string key() {
    // "1" can collide with the integer key 1, and the last key is 35 bytes, too long for a fixstr.
    static const char* const kKeys[] = {"a", "b", "c", "d", "1", "long-key-over-thirty-two-bytes-long"};
    return kKeys[below(6)];
  }

  Value value(int depth) {
    // Below depth 3, the draw is 0..9, so arrays, maps and nested fdmaps (cases 6 to 9) appear;
    // from depth 3 on only scalars are drawn, which stops the recursion.
    switch (below(depth < 3 ? 10 : 6)) {
      case 0: return I(static_cast<std::int64_t>(below(300)) - 40);
      // The 32-bit draw shifted left by 20 gives integers far past the small encodings.
      case 1: return I(static_cast<std::int64_t>(rng_()) << 20);
      case 2: return S(std::string(below(3) == 0 ? 40 : below(5), 'x'));
      case 3: return below(2) == 0 ? Value::nil() : Value::boolean(below(2) == 0);
      case 4: return Value::float64(static_cast<double>(below(1000)) / 7);
      case 5: return Value::bin(Bytes(below(4), 0xab));
      case 6: {
        Value::Array items;
        for (std::size_t n = below(4); n > 0; --n) items.push_back(value(depth + 1));
        return Value::array(std::move(items));
      }
      case 7:
      case 8: {
        // 15 and 16 pairs straddle the change from fixmap to map 16.
        static const std::size_t kCounts[] = {0, 1, 2, 3, 15, 16};
        Value::Map pairs;
        for (std::size_t n = kCounts[below(6)]; n > 0; --n) {
          pairs.emplace_back(below(8) == 0 ? I(1) : S(key()), value(depth + 1));
        }
        return Value::map(std::move(pairs));
      }
      default: {
        auto payload = fdmap_encode_payload(pairs(depth + 1));
        return Value::ext(kFdmapExtType, *payload);
      }
    }
  }

  Value::Map pairs(int depth) {
    Value::Map out;
    // At the top level, one map in five has 20 pairs, and a tenth of the keys are the integer 1.
    // With six key strings, duplicate keys are common.
    for (std::size_t n = depth == 0 && below(5) == 0 ? 20 : below(6); n > 0; --n) {
      out.emplace_back(below(10) == 0 ? I(1) : S(key()), value(depth));
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

Value set_child(std::optional<Value> child, std::span<const std::string_view> path, const Value& value);

// Only the first string key equal to the segment is followed; the integer key 1 never equals "1",
// and a missing key is appended last. path must not be empty.
void set_in_pairs(Value::Map& pairs, std::span<const std::string_view> path, const Value& value) {
  for (Value::Pair& p : pairs) {
    if (p.first.is(ValueKind::Str) && p.first.as_str() == path[0]) {
      p.second = set_child(std::move(p.second), path.subspan(1), value);
      return;
    }
  }
  pairs.emplace_back(S(std::string(path[0])), set_child(std::nullopt, path.subspan(1), value));
}

// The edit worked on decoded values, as the byte-level editor must behave.
Value set_child(std::optional<Value> child, std::span<const std::string_view> path, const Value& value) {
  // Maps and fdmap exts are descended and keep their kind; any other child, or none, is replaced
  // by a chain built from the innermost segment. For example, path {b, c} with value 1 gives {b:
  // {c: 1}}.
  if (path.empty()) return value;
  if (child && child->is(ValueKind::Map)) {
    Value::Map pairs = child->as_map();
    set_in_pairs(pairs, path, value);
    return Value::map(std::move(pairs));
  }
  if (child && child->is(ValueKind::Ext) && child->as_ext().type == kFdmapExtType) {
    Value::Map pairs = fdmap_to_value(child->as_ext().payload)->as_map();
    set_in_pairs(pairs, path, value);
    return Value::ext(kFdmapExtType, *fdmap_encode_payload(pairs));
  }
  Value chain = value;
  for (std::size_t i = path.size(); i-- > 0;) chain = Value::map({{S(std::string(path[i])), std::move(chain)}});
  return chain;
}

TEST(FdmapEdit, SpliceEqualsRebuildOnRandomMaps) {
  Gen gen(20240611);
  for (int round = 0; round < 1500; ++round) {
    SCOPED_TRACE(round);
    const Value::Map pairs = gen.pairs(0);
    const Bytes blob = encode_ext(pairs);

    FdmapUpdates updates;
    std::vector<std::pair<std::string, Value>> order;
    // order mirrors the updates: a repeated key keeps its first position and takes the latest
    // value.
    for (std::size_t n = 1 + gen.below(3); n > 0; --n) {
      std::string key = gen.key();
      Value value = gen.value(1);
      updates.set(key, value);
      bool seen = false;
      for (auto& [k, v] : order) {
        if (k == key) {
          v = value;
          seen = true;
        }
      }
      if (!seen) order.emplace_back(key, value);
    }
    auto spliced = fdmap_splice_set(payload_of(blob), updates);
    ASSERT_TRUE(spliced.has_value());

    Value::Map expect = pairs;
    std::vector<bool> used(order.size());
    // Each update replaces only the first pair whose string key matches, as the splice does.
    // Updates that match no pair are appended in order.
    for (Value::Pair& p : expect) {
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (!used[i] && p.first.is(ValueKind::Str) && p.first.as_str() == order[i].first) {
          p.second = order[i].second;
          used[i] = true;
        }
      }
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (!used[i]) expect.emplace_back(S(order[i].first), order[i].second);
    }
    ASSERT_EQ(to_hex(spliced->view()), to_hex(encode_ext(expect)));
    ASSERT_TRUE(fdmap_validate(payload_of(spliced->view()), 0).has_value());
  }
}

TEST(FdmapEdit, SetPathEqualsRebuildOnRandomMaps) {
  Gen gen(7);
  for (int round = 0; round < 1500; ++round) {
    SCOPED_TRACE(round);
    const Value::Map pairs = gen.pairs(0);
    const Bytes blob = encode_ext(pairs);
    std::vector<std::string> segs;
    // Paths have 2 to 4 segments drawn from the same six keys as the maps, so most edits meet
    // existing keys and nested maps.
    for (std::size_t n = 2 + gen.below(3); n > 0; --n) segs.push_back(gen.key());
    const Path path(segs.begin(), segs.end());
    const Value value = gen.value(1);

    auto spliced = fdmap_set_path(blob, path, value);
    ASSERT_TRUE(spliced.has_value()) << spliced.error().debug();
    auto rebuilt = set_path_fdmap_level(blob, path, value);
    ASSERT_TRUE(rebuilt.has_value());
    ASSERT_EQ(to_hex(spliced->view()), to_hex(rebuilt->view()));

    Value::Map expect = pairs;
    set_in_pairs(expect, path, value);
    ASSERT_EQ(to_hex(spliced->view()), to_hex(encode_ext(expect)));

    // It validates and the value reads back along the path.
    ASSERT_TRUE(fdmap_validate(payload_of(spliced->view()), 0).has_value());
    DictView view = *DictView::from_wire(spliced->view());
    // The walk descends one DictView for each segment before the last; then the leaf must equal
    // the value that was set.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) view = *view.get_opt<DictView>(path[i]).value();
    ASSERT_EQ(*view.get_opt<Value>(path.back()).value(), value);
  }
}

}  // namespace
}  // namespace qx
