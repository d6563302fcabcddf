#include "qx/cookies/cookies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hex.hpp"
#include "qx/fdmap/dict_view.hpp"
#include "qx/fdmap/fdmap.hpp"
#include "qx/serialization/msgpack.hpp"
#include "qx/serialization/value_dump.hpp"

namespace qx {
namespace {

using Path = std::vector<std::string_view>;

Value S(std::string s) { return Value::str(std::move(s)); }
Value I(std::int64_t i) { return Value::integer(i); }

Cookies cookies_of(const char* hex) {
  const Bytes bytes = from_hex(hex);
  return Cookies(SharedBytes::copy_of(ByteView(bytes)));
}

std::string status_text(const Status<WireError>& st) { return st ? "ok" : st.error().debug(); }

// The dump of the pairs or the error's debug text.
std::string map_text(const Result<Value::Map, WireError>& map) {
  return map ? dump(Value::map(*map)) : map.error().debug();
}

// "none", the value's dump, or the error's debug text.
std::string field_text(const Cookies& cookies, std::string_view key) {
  auto value = cookies.field(key);
  if (!value) return value.error().debug();
  return *value ? dump(**value) : "none";
}

std::string path_text(const char* hex, const Path& path) {
  const Bytes blob = from_hex(hex);
  auto value = cookie_path_value(blob, path);
  return value ? dump(*value) : "none";
}

// After an edit: "<status> <blob hex>".
std::string edit_text(const char* hex, std::string_view key, Value value) {
  Cookies cookies = cookies_of(hex);
  auto st = cookies.set(key, std::move(value));
  return status_text(st) + " " + to_hex(cookies.bytes());
}

std::string edit_path_text(const char* hex, const Path& path, Value value) {
  Cookies cookies = cookies_of(hex);
  auto st = cookies.set_path(path, std::move(value));
  return status_text(st) + " " + to_hex(cookies.bytes());
}

Value nested_arrays(std::size_t depth) {
  Value v = Value::array({});
  for (std::size_t i = 1; i < depth; ++i) {
    Value::Array outer;
    outer.push_back(std::move(v));  // an initializer list would copy the chain
    v = Value::array(std::move(outer));
  }
  return v;
}

Bytes fdmap_blob(const Value::Map& pairs) {
  ByteBuffer out;
  EXPECT_TRUE(fdmap_encode_ext(pairs, out).has_value());
  return out.to_bytes();
}

TEST(Cookies, ValidateTable) {
  struct Case {
    const char* hex;
    const char* expect;
  };
  const Case cases[] = {
      {"", "Invalid(\"cookies must be a map\")"},
      {"01", "Invalid(\"cookies must be a map\")"},
      {"a161", "Invalid(\"cookies must be a map\")"},
      {"80", "ok"},
      {"81a16101", "ok"},
      {"81a1ff01", "ok"},  // a plain map's keys and values are not decoded
      {"81a161", "Invalid(\"bad msgpack payload\")"},
      {"81a161c1", "Invalid(\"bad msgpack payload\")"},
      {"8000", "Invalid(\"trailing cookie bytes\")"},
      {"d41e00", "ok"},
      {"d41e0000", "Invalid(\"fdmap msgpack value\")"},
      {"d41f00", "Invalid(\"not an fdmap ext\")"},
      {"d6ff00000001", "Invalid(\"not an fdmap ext\")"},  // a timestamp
      {"c7051e01a16101", "Truncated"},
      {"c7051e01a1610101", "Invalid(\"fdmap noncanonical offset\")"},
      {"c7051e01a1610001", "ok"},
      {"c7051e01a16100c1", "Invalid(\"fdmap msgpack value\")"},
      {"d4801e", "Invalid(\"fdmap msgpack value\")"},  // ext code out of range
      {"c7021e00c0", "Invalid(\"fdmap trailing/short value region\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes blob = from_hex(c.hex);
    EXPECT_EQ(status_text(validate_cookie_bytes(blob)), c.expect);
  }
}

TEST(Cookies, ValidateNestingLimit) {
  // A chain of fdmaps, each the only value of the one before: 33 levels pass,
  // 34 do not.
  auto chain = [](int levels) {
    Bytes blob = from_hex("d41e00");
    for (int i = 1; i < levels; ++i) {
      const ByteView payload = DictView::from_wire(blob)->bytes();
      blob = fdmap_blob({{S("a"), Value::ext(kFdmapExtType, Bytes(payload.begin(), payload.end()))}});
    }
    return blob;
  };
  EXPECT_EQ(status_text(validate_cookie_bytes(chain(33))), "ok");
  EXPECT_EQ(status_text(validate_cookie_bytes(chain(34))), "Invalid(\"fdmap nesting too deep\")");
}

TEST(Cookies, DecodeCookieMap) {
  struct Case {
    const char* hex;
    const char* expect;
  };
  const Case cases[] = {
      {"", "Invalid(\"bad msgpack payload\")"},
      {"a0", "Invalid(\"cookies must be a map\")"},
      {"81a16101", "{\"a\": 1}"},
      {"81a161", "Invalid(\"bad msgpack payload\")"},
      {"81a1610100", "Invalid(\"bad msgpack payload\")"},
      {"81a1ff01", "Invalid(\"bad msgpack payload\")"},
      {"d41e00", "{}"},
      {"c7091e02a16100a162010102", "{\"a\": 1, \"b\": 2}"},
      {"c7091e02a16100a161010102", "{\"a\": 1, \"a\": 2}"},
      {"c7071e0201000201" "0102", "{1: 1, 2: 2}"},
      {"d41f00", "Invalid(\"not an fdmap ext\")"},
      {"d41e0000", "Invalid(\"fdmap msgpack value\")"},
      {"c7051e01a161", "Truncated"},
      // A nested fdmap stays an extension value.
      {"c7071e01a16100d41e00", "{\"a\": ext(30, 00)}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes blob = from_hex(c.hex);
    EXPECT_EQ(map_text(decode_cookie_map(blob)), c.expect);
  }
}

TEST(Cookies, EntriesTreatsUnreadableAsEmptyButDecodedEntriesReports) {
  EXPECT_TRUE(Cookies().entries().empty());
  EXPECT_EQ(map_text(Cookies().decoded_entries()), "{}");
  const Cookies broken = cookies_of("81a1ff01");
  EXPECT_TRUE(broken.entries().empty());
  EXPECT_EQ(map_text(broken.decoded_entries()), "Invalid(\"bad msgpack payload\")");
  EXPECT_EQ(dump(Value::map(cookies_of("81a16101").entries())), "{\"a\": 1}");
}

TEST(Cookies, Field) {
  struct Case {
    const char* hex;
    const char* key;
    const char* expect;
  };
  const Case cases[] = {
      {"", "a", "none"},
      {"81a16101", "a", "1"},
      {"81a16101", "b", "none"},
      {"82a16101a16102", "a", "1"},                         // first wins
      {"c7091e02a16100a161010102", "a", "1"},
      {"81a16181a16205", "a", "{\"b\": 5}"},
      {"c7071e01a16100d41e00", "a", "ext(30, 00)"},
      {"81a161a2fffe", "a", "Invalid(\"bad msgpack payload\")"},  // steps over, does not decode
      {"81a16101" "00", "a", "Invalid(\"dict: trailing bytes after msgpack map\")"},
      {"05", "a", "Invalid(\"dict: expected fdmap-ext(30) or msgpack-map\")"},
      {"c7031e05a161", "a", "Invalid(\"fdmap count exceeds payload\")"},
      {"c7071e02a16100a262" "01", "a", "Truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hex) + " " + c.key);
    EXPECT_EQ(field_text(cookies_of(c.hex), c.key), c.expect);
  }
}

TEST(Cookies, CookiePathValueGivesNothingOnAnyFailure) {
  // {client: {domain: "d"}} as fdmap and as plain map; then broken variants.
  struct Case {
    const char* hex;
    const char* expect;
  };
  const Case cases[] = {
      {"c7131e01a6636c69656e740081a6646f6d61696ea164", "\"d\""},
      {"81a6636c69656e7481a6646f6d61696ea164", "\"d\""},
      {"81a6636c69656e74a178", "none"},                          // client holds a str
      {"c40181", "none"},                                        // the blob is a bin value
      {"81a6636c69656e7481a6646f6d61696ea2fffe", "none"},        // domain does not decode
      {"81a6636c69656e7481a6646f6d61696e", "none"},              // cut
      {"81a6636c69656e7480", "none"},
      {"", "none"},
      // client holds an fdmap {domain: "e"}
      {"81a6636c69656e74c70b1e01a6646f6d61696e00a165", "\"e\""},
      // two client entries: the first one is read
      {"82a6636c69656e7481a6646f6d61696ea164a6636c69656e7481a6646f6d61696ea165", "\"d\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(path_text(c.hex, {"client", "domain"}), c.expect);
  }
  EXPECT_EQ(path_text("81a17881a17981a17a03", {"x", "y", "z"}), "3");
  EXPECT_EQ(path_text("81a17881a17981a17a03", {"x", "q", "z"}), "none");
}

TEST(Cookies, SetVectors) {
  EXPECT_EQ(edit_text("", "a", I(1)), "ok c7051e01a1610001");
  EXPECT_EQ(edit_text("81a16101", "b", I(2)), "ok c7091e02a16100a162010102");
  EXPECT_EQ(edit_text("81a16101", "a", S("xy")), "ok c7071e01a16100a27879");
  EXPECT_EQ(edit_text("d41e00", "a", I(1)), "ok c7051e01a1610001");
  // fdmap route: only the first of two equal keys changes.
  EXPECT_EQ(edit_text("c7091e02a16100a161010102", "a", I(3)), "ok c7091e02a16100a161010302");
  // Plain route: same, through the decoded map.
  EXPECT_EQ(edit_text("82a16101a16102", "a", I(3)), "ok c7091e02a16100a161010302");
  // An integer key 1 is not the text "1".
  EXPECT_EQ(edit_text("810105", "1", I(6)), "ok d71e020100a131010506");
}

TEST(Cookies, SetFailuresLeaveTheBlobAlone) {
  struct Case {
    const char* hex;
    const char* expect;
  };
  const Case cases[] = {
      // fdmap route
      {"d41f00", "Invalid(\"not an fdmap ext\")"},
      {"d41e0000", "Invalid(\"fdmap msgpack value\")"},
      {"c7051e01a161", "Truncated"},
      // plain route: a top level that does not decode is reported, not dropped
      {"81a1ff01", "Invalid(\"bad msgpack payload\")"},
      {"81a161a2fffe", "Invalid(\"bad msgpack payload\")"},
      {"01", "Invalid(\"cookies must be a map\")"},
      {"a0", "Invalid(\"cookies must be a map\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    for (bool by_path : {false, true}) {
      Cookies cookies = cookies_of(c.hex);
      const Cookies before = cookies;
      const Path path = by_path ? Path{"a", "b"} : Path{"a"};
      EXPECT_EQ(status_text(cookies.set_path(path, I(1))), c.expect);
      EXPECT_EQ(to_hex(cookies.bytes()), to_hex(before.bytes()));
      EXPECT_TRUE(cookies.blob().shares_block_with(before.blob()));
    }
  }
}

TEST(Cookies, EachRouteNamesItsOwnCountError) {
  Cookies cookies = cookies_of("c7031e05a161");
  EXPECT_EQ(status_text(cookies.set("a", I(1))), "Invalid(\"fdmap count exceeds payload\")");
  EXPECT_EQ(status_text(cookies.set_path(Path{"a", "b"}, I(1))), "Invalid(\"set_path: fdmap count exceeds payload\")");
  EXPECT_EQ(to_hex(cookies.bytes()), "c7031e05a161");
}

TEST(Cookies, EncoderFailuresAreReportedAndChangeNothing) {
  // A new value the writer refuses, on both routes.
  for (const char* hex : {"", "81a16101", "c7051e01a1610001"}) {
    SCOPED_TRACE(hex);
    Cookies cookies = cookies_of(hex);
    EXPECT_EQ(status_text(cookies.set("k", nested_arrays(513))), "Invalid(\"fdmap msgpack value\")");
    EXPECT_EQ(status_text(cookies.set_path(Path{"k", "j"}, nested_arrays(513))),
              "Invalid(\"fdmap msgpack value\")");
    EXPECT_EQ(to_hex(cookies.bytes()), hex);
  }
  // A received value 600 levels deep: readable, but the plain route would
  // have to write it again.
  Bytes deep = from_hex("81a178");
  deep.insert(deep.end(), 599, 0x91);
  deep.push_back(0x90);
  ASSERT_EQ(status_text(validate_cookie_bytes(deep)), "ok");
  Cookies cookies(SharedBytes::copy_of(ByteView(deep)));
  EXPECT_EQ(status_text(cookies.set("a", I(1))), "Invalid(\"fdmap msgpack value\")");
  EXPECT_EQ(cookies.bytes().size(), deep.size());

  // A path whose new levels the writer could not nest, on the plain route:
  // 513 segments put the last map at depth 511 and pass, 514 do not, and a
  // million are refused before a million levels are built.
  for (const std::size_t length : {513uz, 514uz, 1'000'000uz}) {
    SCOPED_TRACE(length);
    Cookies plain = cookies_of("81a16101");
    const Path path(length, "x");
    EXPECT_EQ(status_text(plain.set_path(path, I(1))), length == 513 ? "ok" : "Invalid(\"fdmap msgpack value\")");
    if (length != 513) {
      EXPECT_EQ(to_hex(plain.bytes()), "81a16101");
    }
  }

  Value::Map map;
  map.emplace_back(S("a"), nested_arrays(513));
  EXPECT_EQ(encode_cookie_map(map).error(), WireError::invalid("fdmap msgpack value"));
  EXPECT_TRUE(encode_cookie_map({})->empty());
}

TEST(Cookies, SetPathVectors) {
  EXPECT_EQ(edit_path_text("", {"a", "b"}, I(5)), "ok d71e01a1610081a16205");
  EXPECT_EQ(edit_path_text("d71e01a1610081a16205", {"a", "c"}, I(6)), "ok c70b1e01a1610082a16205a16306");
  EXPECT_EQ(edit_path_text("", {}, I(5)), "Invalid(\"set_path: empty path\") ");
  EXPECT_EQ(edit_path_text("", {"a"}, I(1)), "ok c7051e01a1610001");
  // Plain route: missing levels and non-map values become maps.
  EXPECT_EQ(edit_path_text("81a16101", {"a", "b"}, I(5)), "ok d71e01a1610081a16205");
  EXPECT_EQ(edit_path_text("81a16281a16301", {"b", "d", "e"}, I(2)),
            "ok c70e1e01a1620082a16301a16481a16502");
}

TEST(Cookies, PlainRouteKeepsNestedFdmaps) {
  // {n: fdmap{x: 1, y: 2}} as a plain map; set n/y to 9 and n/z/w to 3.
  const Bytes inner = fdmap_blob({{S("x"), I(1)}, {S("y"), I(2)}});
  Bytes blob = from_hex("81a16e");
  blob.insert(blob.end(), inner.begin(), inner.end());
  Cookies cookies(SharedBytes::copy_of(ByteView(blob)));
  ASSERT_TRUE(cookies.set_path(Path{"n", "y"}, I(9)).has_value());
  ASSERT_TRUE(cookies.set_path(Path{"n", "z", "w"}, I(3)).has_value());

  // The same edits on an fdmap top level give the same blob.
  Cookies fdmap_top(SharedBytes::copy_of(ByteView(fdmap_blob({{S("n"), Value::ext(kFdmapExtType, Bytes(inner.begin() + 3, inner.end()))}}))));
  ASSERT_TRUE(fdmap_top.set_path(Path{"n", "y"}, I(9)).has_value());
  ASSERT_TRUE(fdmap_top.set_path(Path{"n", "z", "w"}, I(3)).has_value());
  EXPECT_EQ(to_hex(cookies.bytes()), to_hex(fdmap_top.bytes()));

  auto n = cookies.field("n");
  ASSERT_TRUE(n.has_value() && n->has_value());
  ASSERT_EQ((*n)->kind(), ValueKind::Ext);
  const Bytes want = fdmap_blob({{S("x"), I(1)}, {S("y"), I(9)}, {S("z"), Value::map({{S("w"), I(3)}})}});
  EXPECT_EQ(dump(Value::map(*decode_cookie_map(cookies.bytes()))),
            "{\"n\": ext(30, " + to_hex(DictView::from_wire(want)->bytes()) + ")}");

  // A nested ext 30 that is no fdmap is reported, not replaced.
  Cookies broken = cookies_of("81a16ed41e05");
  EXPECT_EQ(status_text(broken.set_path(Path{"n", "y"}, I(1))), "Invalid(\"set_path: fdmap count exceeds payload\")");
  EXPECT_EQ(to_hex(broken.bytes()), "81a16ed41e05");
}

TEST(Cookies, EditsSwapInANewBlob) {
  Cookies cookies;
  ASSERT_TRUE(cookies.set("a", I(1)).has_value());
  const Cookies copy = cookies;
  auto view = DictView::from_wire(copy.bytes());
  ASSERT_TRUE(view.has_value());
  ASSERT_TRUE(cookies.set("a", I(9)).has_value());
  EXPECT_EQ(field_text(copy, "a"), "1");
  EXPECT_EQ(dump(*view->get_opt<Value>("a").value()), "1");
  EXPECT_EQ(field_text(cookies, "a"), "9");
  EXPECT_FALSE(cookies.blob().shares_block_with(copy.blob()));
}

TEST(Cookies, MapChildMapAndInsert) {
  Value::Map map;
  map.emplace_back(S("c"), S("str"));
  map.emplace_back(I(1), I(1));
  map.emplace_back(S("c"), I(2));
  map_insert(map_child_map(map, "c"), "d", S("x"));  // the str becomes a map
  map_insert(map_child_map(map, "e"), "f", I(3));    // a new entry at the end
  map_insert(map, "c", I(7));                        // the first c only
  map_insert(map, "1", I(8));                        // the integer key is not "1"
  EXPECT_EQ(dump(Value::map(map)), "{\"c\": 7, 1: 1, \"c\": 2, \"e\": {\"f\": 3}, \"1\": 8}");
}

TEST(Cookies, KeysAreDistinctStrKeysInFirstOrder) {
  struct Case {
    const char* hex;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"", {}},
      {"05", {}},
      {"83a16101a16102a16203", {"a", "b"}},
      {"83a161010101a16203", {"a", "b"}},      // integer key skipped
      {"83a16101a1ff02a16203", {"a"}},         // stops at broken data
      {"c70d1e03a16100a16201a16102" "010203", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Cookies cookies = cookies_of(c.hex);
    std::vector<std::string> keys;
    for (std::string_view k : cookies.keys()) keys.emplace_back(k);
    EXPECT_EQ(keys, c.keys);
  }

  // Past the scan limit: 40 keys, each twice.
  Value::Map map;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) map.emplace_back(S("k" + std::to_string(i)), I(round));
  }
  auto cookies = encode_cookie_map(map);
  ASSERT_TRUE(cookies.has_value());
  const auto keys = cookies->keys();
  ASSERT_EQ(keys.size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(keys[i], "k" + std::to_string(i));
}

// ---- threads ---------------------------------------------------------------

// Copies share one blob; each thread edits its own copy while the others
// read theirs, and nobody sees anyone else's edits.
TEST(CookiesThreads, CopiesReadWhileOthersEdit) {
  auto shared = encode_cookie_map({{S("a"), I(1)}, {S("client"), Value::map({{S("domain"), S("d")}})}});
  ASSERT_TRUE(shared.has_value());
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Cookies mine = *shared;
      for (int round = 0; round < 300; ++round) {
        const Path path{"client", "n"};
        if (!mine.set_path(path, I(round)) || !mine.set("a", I(t))) ++mismatches[static_cast<std::size_t>(t)];
        const Cookies copy = *shared;
        if (field_text(copy, "a") != "1" || field_text(mine, "a") != std::to_string(t)) {
          ++mismatches[static_cast<std::size_t>(t)];
        }
        auto n = cookie_path_value(mine.bytes(), path);
        if (!n || !(*n == I(round))) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace qx
