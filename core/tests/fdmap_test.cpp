/*
 * Tests the fdmap encoding, an ext-30 msgpack extension whose payload holds an entry count, then
 * each key with an offset into a trailing value region, then the values. The writers
 * (fdmap_encode_ext, fdmap_encode_payload, fdmap_write_raw) are checked against exact hex.
 * fdmap_validate is checked case by case for the order in which it reports errors and for its
 * nesting limit. fdmap_to_value is checked for what it accepts beyond validate and for refusing
 * overlapping values. The helpers ext_hex, nested_chain and expand build inputs and mimic
 * recursive expansion, and map-header read/write and is_fdmap_ext classification close the file.
 */
#include "qx/fdmap/fdmap.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hex.hpp"
#include "qx/serialization/msgpack.hpp"

namespace qx {
namespace {

// Short builders for string and integer values keep the case tables compact.
Value S(std::string s) { return Value::str(std::move(s)); }
Value I(std::int64_t i) { return Value::integer(i); }

// Encodes the pairs as a full extension, header included, and returns its hex. A failed encode is
// reported through EXPECT_TRUE, and the buffer then stays empty.
std::string ext_hex(std::span<const Value::Pair> pairs) {
  ByteBuffer out;
  auto st = fdmap_encode_ext(pairs, out);
  EXPECT_TRUE(st.has_value());
  return to_hex(out.view());
}

// The empty map, then N levels each holding the next under "a".
Bytes nested_chain(int levels) {
  ByteBuffer out;
  EXPECT_TRUE(fdmap_encode_ext({}, out).has_value());
  // The empty map encodes as d4 1e 00, that is a fixext1 marker, the type and the payload.
  // Skipping the two header bytes leaves the bare payload 00.
  Bytes payload(out.view().begin() + 2, out.view().end());
  // Each pass wraps the previous payload as the value of key "a". So levels=3 gives a -> ext(a ->
  // ext(00)), three fdmap levels counting the empty one.
  for (int i = 1; i < levels; ++i) {
    Value::Map pairs;
    pairs.emplace_back(S("a"), Value::ext(kFdmapExtType, payload));
    auto next = fdmap_encode_payload(pairs);
    EXPECT_TRUE(next.has_value());
    payload = *next;
  }
  return payload;
}

TEST(Fdmap, WorkedExamples) {
  EXPECT_EQ(ext_hex({}), "d41e00");

  Value::Map one;
  one.emplace_back(S("a"), I(1));
  // For {a:1} the payload is count 01, key a1 61, offset 00, then the value region 01. The ext8
  // header c7 05 1e gives the 5-byte payload length and the type.
  EXPECT_EQ(ext_hex(one), "c7051e01a1610001");
  EXPECT_EQ(to_hex(*fdmap_encode_payload(one)), "01a1610001");

  Value::Map two;
  two.emplace_back(S("a"), I(1));
  two.emplace_back(S("b"), S("xy"));
  // Offsets index the value region: "a" sits at 00 and "b" at 01, because the value 01 before it
  // takes one byte. The region is 01 a2 78 79.
  EXPECT_EQ(to_hex(*fdmap_encode_payload(two)), "02a16100a16201" "01a27879");
  EXPECT_EQ(ext_hex(two), "c70b1e" "02a16100a16201" "01a27879");

  // The raw writer gives the same bytes from encoded pieces.
  const Bytes a = from_hex("a161"), b = from_hex("a162"), v1 = from_hex("01"), vxy = from_hex("a27879");
  // Raw entries carry already-encoded key and value bytes; the writer adds the count, the offsets
  // and the header itself.
  const FdmapRawEntry raw[] = {{a, v1}, {b, vxy}};
  ByteBuffer out;
  ASSERT_TRUE(fdmap_write_raw(raw, out).has_value());
  EXPECT_EQ(to_hex(out.view()), "c70b1e02a16100a1620101a27879");

  ByteBuffer empty;
  // An empty raw list gives the same fixext1 form as an empty map.
  ASSERT_TRUE(fdmap_write_raw({}, empty).has_value());
  EXPECT_EQ(to_hex(empty.view()), "d41e00");
}

TEST(Fdmap, ExtHeaderFollowsPayloadLength) {
  // An empty key keeps the arithmetic simple: payload = 2 + value length.
  struct Case {
    std::size_t value_len;
    const char* header;
  };
  // The payload length picks the smallest header. Lengths 2, 4, 8 and 16 fit fixext2 to fixext16
  // (d5 to d8). Other lengths use ext8 c7 up to 255, so value 253 gives 255. From 256 the header
  // is ext16 c8, so value 254 gives c8 01 00.
  const Case cases[] = {
      {0, "d51e"}, {1, "c7031e"}, {2, "d61e"}, {6, "d71e"}, {14, "d81e"}, {15, "c7111e"}, {253, "c7ff1e"}, {254, "c801001e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const Bytes value(c.value_len, 0xc0);
    const FdmapRawEntry raw[] = {{ByteView(), value}};
    ByteBuffer out;
    ASSERT_TRUE(fdmap_write_raw(raw, out).has_value());
    // Only the header prefix is compared; the payload bytes after it are not checked here.
    EXPECT_EQ(to_hex(out.view()).substr(0, std::string(c.header).size()), c.header);
  }
}

TEST(Fdmap, WritersLeaveOutputAloneOnError) {
  Value::Map bad;
  bad.emplace_back(S("a"), Value::ext(200, {}));  // the writer refuses types above 127
  ByteBuffer out;
  // A byte already in the buffer must survive a failed encode, showing that nothing is appended on
  // error.
  out.push_back(0x99);
  EXPECT_EQ(fdmap_encode_ext(bad, out).error(), WireError::invalid("fdmap msgpack value"));
  EXPECT_EQ(to_hex(out.view()), "99");
  EXPECT_EQ(fdmap_encode_payload(bad).error(), WireError::invalid("fdmap msgpack value"));

  Value::Map bad_key;
  // A timestamp key is refused too, so the check covers keys as well as values.
  bad_key.emplace_back(Value::timestamp(0, 1'000'000'000), I(1));
  EXPECT_EQ(fdmap_encode_payload(bad_key).error(), WireError::invalid("fdmap msgpack value"));
}

TEST(Fdmap, RoundTripKeepsOrderDuplicatesAndOtherKeys) {
  Value::Map pairs;
  pairs.emplace_back(S("a"), I(1));
  pairs.emplace_back(I(7), S("seven"));
  pairs.emplace_back(S("a"), I(2));
  pairs.emplace_back(S("n"), Value::array({I(1), Value::nil(), Value::boolean(true)}));
  ByteBuffer out;
  ASSERT_TRUE(fdmap_encode_ext(pairs, out).has_value());
  // The first byte c7 marks an ext8 header, so the payload starts after three header bytes.
  const ByteView payload = out.view().subspan(3);
  ASSERT_EQ(out[0], 0xc7);
  ASSERT_TRUE(fdmap_validate(payload, 0).has_value());
  auto back = fdmap_to_value(payload);
  ASSERT_TRUE(back.has_value());
  // Equality with the original pairs shows that the repeated key "a", the integer key 7 and the
  // pair order all come back unchanged.
  EXPECT_EQ(*back, Value::map(pairs));
}

// One hex payload and the error fdmap_validate must report for it.
struct ErrorCase {
  const char* payload;
  std::optional<WireError> validate;  // nullopt: ok
};

TEST(Fdmap, ValidateChecksInOrder) {
  const WireError truncated = WireError::truncated();
  const auto invalid = [](const char* m) { return std::optional<WireError>(WireError::invalid(m)); };
  // The count is compared with the payload size before any key is read: 06 over 5 bytes is
  // invalid, while 05 fails only when the second key runs out. Each offset must match where its
  // value sits when values are packed in order. Keys are checked more strictly than values, so a2
  // ff fe fails as a key but passes as a value. An ext of type 1e directly as a value is validated
  // as a nested level. Inside an array or a plain map, or with another type, it is not.
  const ErrorCase cases[] = {
      {"", truncated},
      {"00", std::nullopt},
      {"00c0", invalid("fdmap trailing/short value region")},
      {"40", truncated},
      {"8000", truncated},
      {"c000000000", truncated},
      {"06a1610001", invalid("fdmap count exceeds payload")},
      {"05a1610001", truncated},  // count fits; the second key (01) ends the payload
      {"01a161", truncated},      // no room for the offset
      {"01a16140", truncated},    // offset varint cut
      {"01a1610001", std::nullopt},
      {"01a1610101", invalid("fdmap noncanonical offset")},
      {"01a1614000" "01", std::nullopt},  // a longer offset form is still offset 0
      {"01a2fffe0001", invalid("fdmap msgpack value")},
      {"01c10001", invalid("fdmap msgpack value")},
      {"01a16100a2fffe", std::nullopt},  // values are only stepped over
      {"01a16100c1", invalid("fdmap msgpack value")},
      {"01a1610091c1", invalid("fdmap msgpack value")},
      {"01a16100a278", truncated},
      {"02a16100a1620101", truncated},
      {"01a161000102", invalid("fdmap trailing/short value region")},
      {"01a16100d41e05", invalid("fdmap count exceeds payload")},  // nested level
      {"01a16100d41e00", std::nullopt},
      {"01a1610091d41e05", std::nullopt},  // inside an array: just an extension
      {"01a1610081a161d41e05", std::nullopt},  // inside a plain map too
      {"01a16100d41f05", std::nullopt},       // another type
      {"01a16100c7011e05", invalid("fdmap count exceeds payload")},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.payload);
    // Depth 0 marks the outermost level.
    auto st = fdmap_validate(from_hex(c.payload), 0);
    if (c.validate) {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error(), *c.validate);
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().debug();
    }
  }
}

TEST(Fdmap, NestingLimit) {
  // nested_chain(33) puts the innermost level at depth 32, the deepest allowed; a 34th level
  // reaches depth 33 and is refused.
  EXPECT_TRUE(fdmap_validate(nested_chain(33), 0).has_value());
  EXPECT_EQ(fdmap_validate(nested_chain(34), 0).error(), WireError::invalid("fdmap nesting too deep"));
  // The depth test comes before everything else.
  EXPECT_EQ(fdmap_validate({}, 33).error(), WireError::invalid("fdmap nesting too deep"));
  // A valid payload at depth 32 passes, which makes 32 the last accepted depth.
  EXPECT_TRUE(fdmap_validate(from_hex("00"), 32).has_value());
}

// Expands nested ext-30 values the way the value bridge does, counting the
// maps it builds.
Status<WireError> expand(ByteView payload, std::uint32_t depth, std::size_t& maps) {
  // Each call converts only one level. Nested fdmaps come back as ext values, which the loop below
  // recurses into with depth + 1.
  auto value = fdmap_to_value(payload, depth);
  if (!value) return fail(value.error());
  // Counted only after a successful conversion, so a level refused for depth adds nothing.
  ++maps;
  for (const Value::Pair& p : value->as_map()) {
    if (p.second.is(ValueKind::Ext) && p.second.as_ext().type == kFdmapExtType) {
      if (auto st = expand(p.second.as_ext().payload, depth + 1, maps); !st) return st;
    }
  }
  return {};
}

TEST(Fdmap, ConversionIsBoundedInDepth) {
  std::size_t maps = 0;
  EXPECT_TRUE(expand(nested_chain(33), 0, maps).has_value());
  EXPECT_EQ(maps, 33u);
  maps = 0;
  // The 200-level chain is refused at the first level at depth 33. The 33 levels above it (depths
  // 0 to 32) were already built, so maps ends at 33.
  EXPECT_EQ(expand(nested_chain(200), 0, maps).error(), WireError::invalid("fdmap nesting too deep"));
  EXPECT_EQ(maps, 33u);
  // fdmap_to_value enforces the same limit on its own.
  EXPECT_EQ(fdmap_to_value(from_hex("00"), 33).error(), WireError::invalid("fdmap nesting too deep"));
}

TEST(Fdmap, ConversionRefusesAliasedValues) {
  // Each level has two entries whose offsets both point at the next level:
  // 40 levels in about 400 bytes would expand to 2^40 maps.
  Bytes payload = from_hex("00");
  for (int i = 0; i < 40; ++i) {
    // Entries "a" and "b" both point at offset 00. The value region that follows holds one ext
    // whose payload is the previous level.
    Bytes next = from_hex("02a16100a16200");
    // The ext header grows with the level: ext8 c7 while the previous payload length fits one
    // byte, then ext16 c8 with a big-endian 16-bit length.
    if (payload.size() <= 0xff) {
      next.insert(next.end(), {0xc7, static_cast<std::uint8_t>(payload.size())});
    } else {
      next.insert(next.end(), {0xc8, static_cast<std::uint8_t>(payload.size() >> 8),
                               static_cast<std::uint8_t>(payload.size())});
    }
    next.push_back(kFdmapExtType);
    next.insert(next.end(), payload.begin(), payload.end());
    payload = std::move(next);
  }
  ASSERT_LT(payload.size(), 500u);
  std::size_t maps = 0;
  // The outermost conversion already sees the second offset point back into the first value, so it
  // fails before any map is counted.
  EXPECT_EQ(expand(payload, 0, maps).error(), WireError::invalid("fdmap value overlaps previous value"));
  EXPECT_EQ(maps, 0u);
  EXPECT_FALSE(fdmap_validate(payload, 0).has_value());

  // One entry at a non-zero offset is not an overlap.
  auto single = fdmap_to_value(from_hex("01a16102c0c003"));
  // The payload is 01, key a1 61, offset 02, then values c0 c0 03. The offset skips two bytes to
  // reach 03, and with one entry nothing precedes it.
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->as_map().at(0).second, I(3));
}

TEST(Fdmap, ConversionTrustsForwardOffsets) {
  struct Case {
    const char* payload;
    const char* expect;  // hex of the map re-encoded, or the error's debug text
  };
  // fdmap_to_value accepts layouts that validate rejects, such as a gap before a value, as long as
  // each value starts at or after the end of the previous one. An offset that points back (01 then
  // 00) or at the same place is refused. An offset at or past the region's end gives Truncated.
  const Case cases[] = {
      {"00", "80"},
      {"01a1610001", "81a16101"},
      {"01a16101c005", "81a16105"},              // noncanonical, still converts
      {"02a16100a16202" "01c007", "82a16101a16207"},  // a gap between values
      {"02a16100a16101" "0102", "82a16101a16102"},    // duplicates kept in order
      {"01a16100d41e00", "81a161d41e00"},             // nested fdmap stays an extension
      {"", "Truncated"},
      {"05a1610001", "Truncated"},
      {"06a1610001", "Invalid(\"fdmap count exceeds payload\")"},
      {"01a16105" "01", "Truncated"},
      {"01a16101" "01", "Truncated"},
      {"01a16100a2fffe", "Invalid(\"fdmap msgpack value\")"},
      {"01a16100c1", "Invalid(\"fdmap msgpack value\")"},
      {"02a16100a16200" "01", "Invalid(\"fdmap value overlaps previous value\")"},
      {"02a16101a16200" "0102", "Invalid(\"fdmap value overlaps previous value\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto value = fdmap_to_value(from_hex(c.payload));
    if (value) {
      ByteBuffer out;
      // Re-encoding as a plain msgpack map shows the converted pairs in order, and a nested fdmap
      // stays as its ext bytes d4 1e 00.
      ASSERT_TRUE(encode_value(*value, out, 0).has_value());
      EXPECT_EQ(to_hex(out.view()), c.expect);
    } else {
      EXPECT_EQ(value.error().debug(), c.expect);
    }
  }
}

TEST(Fdmap, IsFdmapExt) {
  struct Case {
    const char* hex;
    MapForm form;
  };
  // The whole input is classified. An ext of type 1e whose length exactly fills the input is
  // Fdmap. Trailing bytes, a short body, another type or a bare c7 give Neither. A plain-map
  // marker alone (80, de or df) is enough for PlainMap, even when the rest of its header is cut.
  const Case cases[] = {
      {"d41e00", MapForm::Fdmap},     {"c7051e01a1610001", MapForm::Fdmap}, {"d41e0000", MapForm::Neither},
      {"d41f00", MapForm::Neither},   {"c7021e00", MapForm::Neither},       {"c7", MapForm::Neither},
      {"80", MapForm::PlainMap},      {"de", MapForm::PlainMap},           {"df00", MapForm::PlainMap},
      {"a0", MapForm::Neither},       {"", MapForm::Neither},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(is_fdmap_ext(from_hex(c.hex)), c.form);
  }
}

TEST(Fdmap, MapHeaders) {
  struct ReadCase {
    const char* hex;
    std::uint64_t count;
    std::size_t length;
  };
  // length is the header size in bytes: 1 for fixmap, 3 for map16 and 5 for map32.
  const ReadCase reads[] = {
      {"80", 0, 1}, {"8f", 15, 1}, {"de0010", 16, 3}, {"df00000003", 3, 5}, {"dfffffffff", 0xffffffff, 5},
  };
  for (const ReadCase& c : reads) {
    SCOPED_TRACE(c.hex);
    auto h = read_map_header(from_hex(c.hex));
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->count, c.count);
    EXPECT_EQ(h->length, c.length);
  }
  EXPECT_EQ(read_map_header(from_hex("de00")).error(), WireError::truncated());
  EXPECT_EQ(read_map_header(from_hex("df000000")).error(), WireError::truncated());
  // Any other marker is refused with the set_path message.
  EXPECT_EQ(read_map_header(from_hex("a0")).error(), WireError::invalid("set_path: not a msgpack map"));

  struct WriteCase {
    std::uint8_t old_marker;
    std::uint64_t count;
    const char* hex;
  };
  // The new header never shrinks below the old marker's width: map16 stays map16 and map32 stays
  // map32 even for count 3. A fixmap grows to map16 at 16, and any marker grows to map32 at 65536.
  const WriteCase writes[] = {
      {0x81, 3, "83"},        {0x81, 15, "8f"},           {0x81, 16, "de0010"},       {0xde, 3, "de0003"},
      {0xdf, 3, "df00000003"}, {0x80, 65536, "df00010000"}, {0xde, 65535, "deffff"},     {0xde, 65536, "df00010000"},
  };
  for (const WriteCase& c : writes) {
    SCOPED_TRACE(c.hex);
    ByteBuffer out;
    ASSERT_TRUE(write_map_header(c.old_marker, c.count, out).has_value());
    EXPECT_EQ(to_hex(out.view()), c.hex);
  }
  ByteBuffer out;
  // 2^32 does not fit map32, and the error leaves the buffer empty.
  EXPECT_EQ(write_map_header(0xdf, std::uint64_t{1} << 32, out).error(), WireError::too_large());
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace qx
