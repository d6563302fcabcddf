/*
 * Tests the container header wire format: how CompressionInfo packs into a 32-bit word and a flags
 * byte, the length-prefixed varints and byte strings, and reading and writing the five header
 * kinds (ITP, STP, VFSD, FAT, DMP). Readers are driven through read_container_header. Each result
 * is turned into one compact text by dump, so tables of hex input and expected text can be
 * compared directly. Writers are checked by reading their bytes back through the same dispatcher,
 * so each writer's field order must match its reader's.
 */
#include "qx/container/header.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "hex.hpp"

namespace qx {
namespace {

// Prints the four fields in the order on, use_map, alg, level; every expected string in these
// tables depends on that order, e.g. "(1,0,0,2)".
std::string dump(const CompressionInfo& c) {
  return "(" + std::to_string(c.on()) + "," + std::to_string(c.use_map()) + "," + std::to_string(c.alg()) + "," +
         std::to_string(c.level()) + ")";
}

// A compact text of any header, for tables.
std::string dump(const ContainerHeader& header) {
  // One overload per alternative of header.fields(); a new header kind needs an overload here
  // before std::visit can dispatch to it.
  struct Dumper {
    std::string operator()(const ItpHeader& h) const {
      // Known interpreters print their numeric code and custom ones their name, so an empty custom
      // name prints as "custom:" with nothing after it.
      std::string in = h.interpreter.is_custom() ? "custom:" + std::string(h.interpreter.custom_name())
                                                 : std::to_string(h.interpreter.code());
      return "itp " + in + " v" + std::to_string(h.version) + " " + dump(h.compression) + " @" +
             std::to_string(h.payload_offset);
    }
    std::string operator()(const StpHeader& h) const {
      return "stp v" + std::to_string(h.version) + " " + dump(h.compression) + " @" + std::to_string(h.payload_offset);
    }
    std::string operator()(const VfsdHeader& h) const {
      return "vfsd '" + std::string(h.path) + "' v" + std::to_string(h.version) + " n" + std::to_string(h.count) +
             " c" + std::to_string(h.created_ns) + " u" + std::to_string(h.updated_ns) + " e" +
             std::to_string(h.epoch) + " " + dump(h.compression) + " @" + std::to_string(h.payload_offset);
    }
    std::string operator()(const FatHeader& h) const {
      // The checksum's hex follows "sum" directly, so a header without checksum bytes prints "sum"
      // followed straight by a space.
      return "fat v" + std::to_string(h.version) + " s" + std::to_string(h.size) + " p" +
             std::to_string(h.part_size) + " n" + std::to_string(h.parts_count) + " sum" + to_hex(h.checksum) +
             " c" + std::to_string(h.created_ns) + " " + dump(h.compression) + " @" +
             std::to_string(h.payload_offset);
    }
    std::string operator()(const DmpHeader& h) const {
      return "dmp k" + std::to_string(h.schema_kind) + " '" + std::string(h.schema_name) + "' v" +
             std::to_string(h.version) + " " + dump(h.compression) + " @" + std::to_string(h.payload_offset);
    }
  };
  return std::visit(Dumper{}, header.fields());
}

// Either the dumped header or "error: " plus the error's display text, so a table row can expect a
// success or a failure as one string.
std::string read_dump(std::string_view hex) {
  const Bytes bytes = from_hex(hex);
  auto header = read_container_header(bytes);
  if (!header) return "error: " + header.error().display();
  return dump(*header);
}

// Word layout, from the cases: on, use_map, alg and level take bytes 0 to 3, so {1,0,0,2} gives
// 0x02000001. Flags byte: bit 7 on, bit 6 use_map, bits 5 to 2 alg, bits 1 to 0 level, so
// {0,0,3,1} gives 3<<2 | 1 = 0x0d.
TEST(CompressionInfo, WordAndFlagsByte) {
  struct Case {
    CompressionInfo info;
    std::uint32_t word;
    int flags;  // -1: TooLarge
  };
  // The word holds any of these values, but the flags byte only fits on and use_map up to 1, alg
  // up to 15 and level up to 3; anything larger gives too_large.
  const Case cases[] = {
      {{}, 0, 0x00},
      {{1, 0, 0, 2}, 0x02000001, 0x82},
      {{0, 0, 3, 1}, 0x01030000, 0x0d},
      {{1, 1, 15, 3}, 0x030f0101, 0xff},
      {{1, 0, 0, 4}, 0x04000001, -1},
      {{2, 0, 0, 0}, 0x00000002, -1},
      {{0, 2, 0, 0}, 0x00000200, -1},
      {{0, 0, 16, 0}, 0x00100000, -1},
  };
  // Checks both directions for each case: the info gives its word and flags, and the word and
  // flags give the info back.
  for (const Case& c : cases) {
    SCOPED_TRACE(dump(c.info));
    EXPECT_EQ(c.info.word(), c.word);
    EXPECT_EQ(CompressionInfo::from_word(c.word), c.info);
    auto flags = c.info.flags();
    if (c.flags < 0) {
      EXPECT_EQ(flags.error(), WireError::too_large());
    } else {
      ASSERT_TRUE(flags.has_value());
      EXPECT_EQ(*flags, c.flags);
      EXPECT_EQ(CompressionInfo::from_flags(*flags), c.info);
    }
  }
  // All 256 bytes survive from_flags then flags unchanged, so any byte read from the wire is a
  // valid flags value.
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(CompressionInfo::from_flags(static_cast<std::uint8_t>(b)).flags(), b);
  }
}

// The top two bits of the first byte pick a length of 1, 2, 4 or 8 bytes. The table has one case
// of each length, and "4025" shows that a two-byte encoding of 37 is accepted even though one byte
// would do.
TEST(ContainerVarint, Rfc9000VectorsAtEveryLength) {
  struct Case {
    const char* hex;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"c2197c5eff14e88c", 151288809941952652u},
      {"9d7f3e7d", 494878333u},
      {"7bbd", 15293u},
      {"25", 37u},
      {"4025", 37u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes bytes = from_hex(c.hex);
    auto v = container_read_varint(bytes);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->value, c.value);
    EXPECT_EQ(v->length, bytes.size());
    // Every shorter prefix, including the empty one, must report truncated rather than a wrong
    // value.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_EQ(container_read_varint(ByteView(bytes).first(cut)).error(), WireError::truncated());
    }
  }
}

// A varint length, then that many bytes; taken counts both. For "03 616263 ff" that is 1 + 3 = 4,
// and the trailing ff is left alone.
TEST(ContainerVarint, PrefixedBytes) {
  const Bytes three = from_hex("03616263ff");
  auto p = read_varint_prefixed(three);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(as_text(p->bytes), "abc");
  EXPECT_EQ(p->taken, 4u);

  const Bytes empty = from_hex("00");
  // A zero length gives an empty string that takes only its prefix byte.
  EXPECT_EQ(read_varint_prefixed(empty)->taken, 1u);
  EXPECT_EQ(read_varint_prefixed(from_hex("036162")).error(), WireError::truncated());
  // 0x40 starts a two-byte varint whose second byte is missing.
  EXPECT_EQ(read_varint_prefixed(from_hex("40")).error(), WireError::truncated());
  // A length of 2^62-1 must not wrap when added to the position.
  EXPECT_EQ(read_varint_prefixed(from_hex("ffffffffffffffff 616263")).error(), WireError::truncated());
  // An eight-byte length of 1 with no body byte after it.
  EXPECT_EQ(read_varint_prefixed(from_hex("c000000000000001")).error(), WireError::truncated());
}

// The field order that each row shows is a 2-byte type code, then per kind: STP version, flags.
// ITP has a 2-byte interpreter code (0001 means custom and is followed by a prefixed UTF-8 name),
// then version and flags. VFSD has version, flags, path, count, created, updated, epoch. FAT has
// version, flags, size, part_size, parts_count, prefixed checksum, created. DMP has a one-byte
// schema kind, name, version, flags. The value after "@" is the number of bytes consumed, e.g.
// 2+1+1+3+4 = 11 for the first VFSD row.
TEST(ContainerHeader, ReadsByExample) {
  struct Case {
    const char* hex;
    const char* expect;
  };
  // Bytes after the header are ignored ("c0c0"). The header reader accepts a one-byte FAT checksum
  // ("01 aa"), but part_size must be at least 1024, and 43ff (1023) fails. The schema kind ff is
  // one byte worth 255 and is not read as a varint.
  const Case cases[] = {
      {"0002 00 80", "stp v0 (1,0,0,0) @4"},
      {"0002 00 80 c0c0", "stp v0 (1,0,0,0) @4"},
      {"0002 4025 ff", "stp v37 (1,1,15,3) @5"},
      {"0002 05", "error: truncated wire buffer"},
      {"0002 40", "error: truncated wire buffer"},
      {"", "error: truncated wire buffer"},
      {"00", "error: truncated wire buffer"},
      {"0006 00 00", "error: unsupported container type"},
      {"0100", "error: unsupported container type"},
      {"0001 00", "error: truncated wire buffer"},
      {"0001 0000 0000", "error: ITP interpretator type 0 is invalid"},
      {"0001 0001 00 00 00", "itp custom: v0 (0,0,0,0) @7"},
      {"0001 0001 03616263 07 82", "itp custom:abc v7 (1,0,0,2) @10"},
      {"0001 0001 02c328 00 00", "error: invalid utf-8"},
      {"0001 0009 00 82", "itp 9 v0 (1,0,0,2) @6"},
      {"0001 01f4 00 00", "itp 500 v0 (0,0,0,0) @6"},
      {"0001 ffff 00 00", "itp 65535 v0 (0,0,0,0) @6"},
      {"0003 01 00 022f70 02 03 04 05", "vfsd '/p' v1 n2 c3 u4 e5 (0,0,0,0) @11"},
      {"0003 00 00 00 00 00 00 00", "vfsd '' v0 n0 c0 u0 e0 (0,0,0,0) @9"},
      {"0003 00 00 01ff 00 00 00 00", "error: invalid utf-8"},
      {"0004 00 00 05 4400 02 00 07", "fat v0 s5 p1024 n2 sum c7 (0,0,0,0) @10"},
      {"0004 00 00 05 43ff", "error: FAT part_size must be >= 1024 bytes"},
      {"0004 00 00 05 03", "error: FAT part_size must be >= 1024 bytes"},
      {"0004 00 00 05 4400 02 10 000102030405060708090a0b0c0d0e0f 00",
       "fat v0 s5 p1024 n2 sum000102030405060708090a0b0c0d0e0f c0 (0,0,0,0) @26"},
      {"0004 00 00 05 4400 02 01 aa 00", "fat v0 s5 p1024 n2 sumaa c0 (0,0,0,0) @11"},
      {"0005 07 00 00 00", "dmp k7 '' v0 (0,0,0,0) @6"},
      {"0005 ff 03786d6c 02 8d", "dmp k255 'xml' v2 (1,0,3,1) @9"},
  };
  // SCOPED_TRACE puts the failing row's hex into the failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(read_dump(c.hex), c.expect);
  }
}

// Type code 6 is refused by each kind reader with its own message, while one lone byte fails as
// truncated before any type check.
TEST(ContainerHeader, KindReadersRefuseOtherTypeCodes) {
  const Bytes other = from_hex("0006 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(read_itp_header(other).error(), WireError::invalid("not an ITP container"));
  EXPECT_EQ(read_stp_header(other).error(), WireError::invalid("not an STP container"));
  EXPECT_EQ(read_vfsd_header(other).error(), WireError::invalid("not a VFSD container"));
  EXPECT_EQ(read_fat_header(other).error(), WireError::invalid("not a FAT manifest container"));
  EXPECT_EQ(read_dmp_header(other).error(), WireError::invalid("not a DMP container"));
  const Bytes one = from_hex("00");
  EXPECT_EQ(read_itp_header(one).error(), WireError::truncated());
  EXPECT_EQ(read_dmp_header(one).error(), WireError::truncated());
}

// A header of every kind with long fields (multi-byte varints, texts).
std::vector<Bytes> sample_headers() {
  std::vector<Bytes> out;
  // Each writer runs into a fresh buffer. A writer error is recorded as a test failure, but the
  // bytes are still kept so the list keeps its length.
  auto add = [&out](auto write) {
    ByteBuffer b;
    EXPECT_TRUE(write(b).has_value());
    out.push_back(b.to_bytes());
  };
  // Code 44 and version 70000 need multi-byte varints (70000 takes four bytes).
  add([](ByteBuffer& b) { return write_itp_header({InTypeView::known(44), 70000, {1, 0, 0, 3}, 0}, b); });
  add([](ByteBuffer& b) { return write_itp_header({InTypeView::custom("münster"), 5, {}, 0}, b); });
  // kVarintMax is the largest varint and takes all eight bytes.
  add([](ByteBuffer& b) { return write_stp_header(kVarintMax, {0, 1, 9, 2}, b); });
  add([](ByteBuffer& b) {
    return write_vfsd_header({"/data/ü", 1, 300, 1u << 20, std::uint64_t{1} << 40, 63, {1, 0, 0, 0}, 0}, b);
  });
  // Static, so the captureless lambda below can refer to it.
  static const std::uint8_t kSum[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  add([](ByteBuffer& b) { return write_fat_header({0, 1u << 31, 1024, 3, ByteView(kSum), 99, {}, 0}, b); });
  add([](ByteBuffer& b) { return write_fat_header({7, 0, 1u << 20, 1, {}, 0, {}, 0}, b); });
  add([](ByteBuffer& b) { return write_dmp_header({200, "schema.v1", 16384, {1, 0, 0, 1}, 0}, b); });
  add([](ByteBuffer& b) { return write_dmp_header({0, "", 0, {}, 0}, b); });
  return out;
}

// Every header's payload_offset must equal its full length, and each shorter prefix must fail only
// as truncated, never as another error.
TEST(ContainerHeader, EveryProperPrefixIsTruncated) {
  for (const Bytes& header : sample_headers()) {
    SCOPED_TRACE(to_hex(header));
    auto whole = read_container_header(header);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->payload_offset(), header.size());
    // Includes cut 0, the empty input.
    for (std::size_t cut = 0; cut < header.size(); ++cut) {
      EXPECT_EQ(read_container_header(ByteView(header).first(cut)).error(), WireError::truncated()) << cut;
    }
  }
}

// The offsets follow from the field sizes. For the first ITP, type 2 + code 2 + version 70000 in 4
// + flags 1 = 9. For "münster", 2 + 2 + prefix 1 + 8 UTF-8 bytes + 1 + 1 = 15.
TEST(ContainerHeader, WritersRoundTripThroughTheDispatcher) {
  const char* expect[] = {
      "itp 44 v70000 (1,0,0,3) @9",
      "itp custom:münster v5 (0,0,0,0) @15",
      "stp v4611686018427387903 (0,1,9,2) @11",
      "vfsd '/data/ü' v1 n300 c1048576 u1099511627776 e63 (1,0,0,0) @28",
      "fat v0 s2147483648 p1024 n3 sum0102030405060708090a0b0c0d0e0f10 c99 (0,0,0,0) @34",
      "fat v7 s0 p1048576 n1 sum c0 (0,0,0,0) @12",
      "dmp k200 'schema.v1' v16384 (1,0,0,1) @18",
      "dmp k0 '' v0 (0,0,0,0) @6",
  };
  const auto headers = sample_headers();
  ASSERT_EQ(headers.size(), std::size(expect));
  for (std::size_t i = 0; i < headers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_dump(to_hex(headers[i])), expect[i]);
    // Bytes after the header are not looked at.
    Bytes with_body = headers[i];
    // A trailing 0xc1 byte must leave payload_offset unchanged.
    with_body.push_back(0xc1);
    EXPECT_EQ(read_container_header(with_body)->payload_offset(), headers[i].size());
  }
}

// Standard ITP codes below 2 are refused, whether 1 or 0.
TEST(ContainerHeader, WriterErrors) {
  ByteBuffer out;
  EXPECT_EQ(write_itp_header({InTypeView::known(1), 0, {}, 0}, out).error(),
            WireError::invalid("ITP standard code must be >= 2"));
  EXPECT_EQ(to_hex(out.view()), "0001");  // the type code stays; callers discard the buffer
  out.clear();
  EXPECT_EQ(write_itp_header({InTypeView::known(0), 0, {}, 0}, out).error(),
            WireError::invalid("ITP standard code must be >= 2"));

  // Cases cover the version bound kVarintMax, where one more is too large, and flags fields that
  // do not fit their bits.
  struct Case {
    std::uint64_t version;
    CompressionInfo info;
    const char* hex;  // nullptr: TooLarge
  };
  const Case cases[] = {
      {kVarintMax, {}, "0002ffffffffffffffff00"},
      {kVarintMax + 1, {}, nullptr},
      {0, {1, 1, 15, 3}, "000200ff"},
      {0, {1, 0, 0, 4}, nullptr},
      {0, {2, 0, 0, 0}, nullptr},
      {0, {0, 2, 0, 0}, nullptr},
      {0, {0, 0, 16, 0}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    ByteBuffer b;
    auto s = write_stp_header(c.version, c.info, b);
    if (c.hex == nullptr) {
      EXPECT_EQ(s.error(), WireError::too_large());
    } else {
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(to_hex(b.view()), c.hex);
    }
  }
  ByteBuffer fat;
  // The writer refuses a 15-byte checksum, though an empty checksum (as in sample_headers) is
  // written.
  static const std::uint8_t kShort[15] = {};
  EXPECT_EQ(write_fat_header({0, 0, 1024, 1, ByteView(kShort), 0, {}, 0}, fat).error(),
            WireError::invalid("checksum must be bytes(16)"));
}

// A fixed seed makes any failing case repeat on every run.
TEST(ContainerHeader, RandomFieldsRoundTrip) {
  std::mt19937_64 rng(20260101);
  auto any_varint = [&rng] {
    // bits is 0 to 62. Shifting a 64-bit draw right by 64 - bits keeps a value below 2^bits, so it
    // never exceeds kVarintMax. Zero is handled apart because a shift by 64 is undefined.
    const int bits = static_cast<int>(rng() % 63);
    return bits == 0 ? 0 : rng() >> (64 - bits);
  };
  for (int i = 0; i < 2000; ++i) {
    // Paths of 2 to 71 bytes cross the 63 limit of a one-byte length varint.
    const std::string path = "p/" + std::string(rng() % 70, 'x');
    // A random byte always gives valid flags, as the 256-value loop above showed.
    const VfsdHeader h{path,         any_varint(), any_varint(), any_varint(), any_varint(),
                       any_varint(), CompressionInfo::from_flags(static_cast<std::uint8_t>(rng())), 0};
    ByteBuffer b;
    ASSERT_TRUE(write_vfsd_header(h, b).has_value());
    auto back = read_vfsd_header(b.view());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->path, path);
    EXPECT_EQ(back->version, h.version);
    EXPECT_EQ(back->count, h.count);
    EXPECT_EQ(back->created_ns, h.created_ns);
    EXPECT_EQ(back->updated_ns, h.updated_ns);
    EXPECT_EQ(back->epoch, h.epoch);
    EXPECT_EQ(back->compression, h.compression);
    // payload_offset equals all the bytes written, since only the header was written.
    EXPECT_EQ(back->payload_offset, b.size());
  }
}

}  // namespace
}  // namespace qx
