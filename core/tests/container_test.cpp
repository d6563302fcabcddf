/*
 * Tests whole containers of each kind: Stp and Dmp carry a MessagePack value, Itp raw data, Vfsd a
 * series of MessagePack frames, and FatManifest 32-byte part ids. Each is serialized to exact
 * bytes, read back, compressed with zstd at several levels, and checked against the error text for
 * malformed, oversized or hostile input. Other tests check which memory block a kept body lands
 * in. TempDataObject holds a body as raw bytes until container() decodes it in place. Raw bytes
 * are lent back on serialize, while decoded ones are written anew. The helpers wire_hex and
 * read_error reduce results to strings for the tables.
 */
#include "qx/container/container.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>
#include <string>

#include "hex.hpp"
#include "qx/container/temp_data_object.hpp"
#include "qx/serialization/value_dump.hpp"

namespace qx {
namespace {

// Either the lowercase hex of the serialized bytes or "error: " plus the message.
std::string wire_hex(const Container& c) {
  auto bytes = c.serialize();
  if (!bytes) return "error: " + bytes.error().display();
  return to_hex(bytes->view());
}

// Either "ok" or the error's display text, with no "error: " prefix, unlike wire_hex.
std::string read_error(std::string_view hex) {
  auto c = Container::deserialize(from_hex(hex));
  return c ? std::string("ok") : c.error().display();
}

// An id with every byte set to fill.
AbsId abs_id(std::uint8_t fill) {
  AbsId id;
  id.fill(fill);
  return id;
}

SharedBytes shared(std::string_view text) { return SharedBytes::copy_of(text); }

// A missing compression and a default CompressionInfo both write flags 00.
// CompressionInfo(0,1,3,2) gives flags 0x40 | 3<<2 | 2 = 0x4e, and since on is 0 the value 1 is
// stored as the plain MessagePack byte 01. Version 300 takes two bytes: 412c.
TEST(Stp, ByteExamples) {
  struct Case {
    Stp stp;
    const char* hex;
  };
  const Case cases[] = {
      {{0, std::nullopt, Value::nil()}, "0002 00 00 c0"},
      {{0, CompressionInfo(), Value::nil()}, "0002 00 00 c0"},
      {{0, CompressionInfo(0, 1, 3, 2), Value::integer(1)}, "0002 00 4e 01"},
      {{300, std::nullopt, Value::str("ab")}, "0002 412c 00 a26162"},
      {{0, std::nullopt, Value::array({})}, "0002 00 00 90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(wire_hex(c.stp), to_hex(from_hex(c.hex)));
    auto back = Stp::deserialize(from_hex(c.hex));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->version, c.stp.version);
    // The reader always fills in compression, so an absent one comes back as the default.
    EXPECT_EQ(back->compression, c.stp.compression.value_or(CompressionInfo()));
    EXPECT_EQ(dump(back->value), dump(c.stp.value));
  }
}

// Trailing bytes, a short string, a missing value and the reserved byte c1 all count as bad
// MessagePack. Flags c0 set on and use_map, flags 84 select algorithm 1, and flags 80 select zstd,
// whose frame is then invalid or empty.
TEST(Stp, ReaderErrors) {
  struct Case {
    const char* hex;
    const char* error;
  };
  const Case cases[] = {
      {"0002 00 00 c0c0", "bad msgpack payload"},
      {"0002 00 00 a561", "bad msgpack payload"},
      {"0002 00 00", "bad msgpack payload"},
      {"0002 00 00 c1", "bad msgpack payload"},
      {"0002 00 c0 c0", "pretrained map decompression not implemented"},
      {"0002 00 84 c0", "unknown compression algorithm code"},
      {"0002 00 80 c0", "zstd decompression failed"},
      {"0002 00 80", "zstd decompression failed"},
      {"0002 00", "truncated wire buffer"},
      {"0001 00", "not an STP container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto stp = Stp::deserialize(from_hex(c.hex));
    ASSERT_FALSE(stp.has_value());
    EXPECT_EQ(stp.error().display(), c.error);
  }
  // A full, valid ITP header is still refused by the STP reader.
  EXPECT_EQ(Stp::deserialize(from_hex("0001 0009 00 00")).error(), WireError::invalid("not an STP container"));
}

// 2'000'000'000 nanoseconds is past what a timestamp value can encode, so the payload fails.
TEST(Stp, WriterErrors) {
  // A timestamp that cannot be encoded; an unencodable value with a bad header.
  const Value bad = Value::timestamp(0, 2'000'000'000);
  EXPECT_EQ(Stp({0, std::nullopt, bad}).serialize().error(), WireError::invalid("bad msgpack payload"));
  EXPECT_EQ(Stp({0, CompressionInfo(1, 0, 0, 0), bad}).serialize().error(), WireError::invalid("bad msgpack payload"));
  // Uncompressed: the header is written first, so its error wins; compressed:
  // the value is encoded first.
  EXPECT_EQ(Stp({kVarintMax + 1, std::nullopt, bad}).serialize().error(), WireError::too_large());
  EXPECT_EQ(Stp({kVarintMax + 1, CompressionInfo(1, 0, 0, 0), bad}).serialize().error(),
            WireError::invalid("bad msgpack payload"));
  // on = 2 does not fit the flags bit.
  EXPECT_EQ(Stp({0, CompressionInfo(2, 0, 0, 0), Value::nil()}).serialize().error(), WireError::too_large());
  // Only algorithm 0 with use_map 0 can be written; use_map and any other algorithm code are
  // refused.
  EXPECT_EQ(Stp({0, CompressionInfo(1, 1, 0, 0), Value::nil()}).serialize().error(),
            WireError::invalid("pretrained map compression not implemented"));
  EXPECT_EQ(Stp({0, CompressionInfo(1, 0, 2, 0), Value::nil()}).serialize().error(),
            WireError::invalid("unknown compression algorithm code"));
}

// Levels 0 to 3 are all the levels the flags byte can hold. The 5000-byte binary field and the
// 9000-byte ITP body give zstd data to shrink. Each kind must write a header with its own type
// code and the requested compression, and read back equal to the original.
TEST(Containers, CompressedRoundTripAtEveryLevel) {
  Value::Map map;
  map.emplace_back(Value::str("k"), Value::bin(Bytes(5000, 7)));
  map.emplace_back(Value::str("list"), Value::array({Value::integer(-1), Value::float64(0.5), Value::boolean(true)}));
  const Value value = Value::map(std::move(map));
  for (std::uint8_t level = 0; level < 4; ++level) {
    SCOPED_TRACE(level);
    const CompressionInfo info(1, 0, 0, level);
    // The Vfsd frame count (2) and the FatManifest ids (64 bytes = 2 × 32) match their counts, so
    // the writers' checks pass.
    const std::vector<Container> containers = {
        Stp{9, info, value},
        Dmp{3, "schema", 1, info, value},
        Itp{InType::custom("blob"), 2, info, shared(std::string(9000, 'q'))},
        Vfsd{"/v", {{1, "a", abs_id(1), 5, shared("payload")}, {2, "b", abs_id(2), 6, std::nullopt}}, 0, 2, 1, 2, 3,
             info},
        FatManifest{0, 64, 1024, 2, 7, FatChecksum{}, info, SharedBytes::copy_of(Bytes(64, 0xab))},
    };
    for (const Container& c : containers) {
      SCOPED_TRACE(c.kind());
      auto bytes = c.serialize();
      ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
      auto header = read_container_header(bytes->view());
      ASSERT_TRUE(header.has_value());
      EXPECT_EQ(header->type_code(), c.type_code());
      EXPECT_EQ(header->compression(), info);
      auto back = Container::deserialize(bytes->view());
      ASSERT_TRUE(back.has_value()) << back.error().display();
      EXPECT_EQ(*back, c);
    }
  }
}

// "png" maps to code 0x2c and is stored with flags 00. "txt" maps to code 9 and gets the default
// flags 0x82, which is zstd on at level 2, so its body after the first six bytes is compressed.
TEST(Itp, DefaultCompressionByKind) {
  const Itp png{InType::from_str("png"), 0, std::nullopt, shared("abc")};
  EXPECT_EQ(wire_hex(png), "0001002c0000616263");
  const Itp txt{InType::from_str("txt"), 0, std::nullopt, shared("abc")};
  auto bytes = txt.serialize();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(to_hex(bytes->view().first(6)), "000100090082");
  auto back = Itp::deserialize(bytes->view());
  ASSERT_TRUE(back.has_value());
  // The default chosen at write time comes back as an explicit CompressionInfo.
  EXPECT_EQ(back->compression, CompressionInfo(1, 0, 0, 2));
  EXPECT_EQ(back->data.text(), "abc");
  // Custom kinds and codes without a row are stored as they are.
  EXPECT_EQ(wire_hex(Itp{InType::custom("x"), 0, std::nullopt, shared("a")}), "000100010178000061");
  // Code 500 has no default, so its flags stay 00.
  EXPECT_EQ(wire_hex(Itp{InType::known(500), 0, std::nullopt, shared("a")}), "000101f4000061");
  // An explicit compression with on 0 travels unchanged.
  EXPECT_EQ(wire_hex(Itp{InType::from_str("txt"), 0, CompressionInfo(0, 1, 2, 3), shared("a")}), "00010009004b61");
}

// 0x48 is refused as an unknown standard code while 0x47 reads; code 0 is invalid on read and code
// 1 on write.
TEST(Itp, KnownCodes) {
  EXPECT_EQ(read_error("0001 0048 00 00"), "Unknown standard interpretator code");
  EXPECT_EQ(read_error("0001 0047 00 00 ff"), "ok");
  EXPECT_EQ(read_error("0001 0000 00 00"), "ITP interpretator type 0 is invalid");
  EXPECT_EQ(Itp({InType::known(1), 0, std::nullopt, {}}).serialize().error(),
            WireError::invalid("ITP standard code must be >= 2"));
  // Version 5, no compression, a one-byte body ff.
  auto pem = Itp::deserialize(from_hex("0001 0047 05 00 ff"));
  ASSERT_TRUE(pem.has_value());
  EXPECT_EQ(pem->interpreter, InType::known(71));
  EXPECT_EQ(pem->version, 5u);
  EXPECT_EQ(to_hex(pem->data.view()), "ff");
}

// Reading from SharedBytes lets an uncompressed body point into the input's block, while reading
// from a plain view gives a body in another block.
TEST(Itp, ReadFromSharedBytesSharesAnUncompressedBody) {
  const SharedBytes wire = SharedBytes::copy_of(from_hex("0001 002c 00 00 616263"));
  auto itp = Itp::deserialize(wire);
  ASSERT_TRUE(itp.has_value());
  EXPECT_TRUE(itp->data.shares_block_with(wire));
  EXPECT_EQ(itp->data.text(), "abc");
  auto copied = Itp::deserialize(wire.view());
  ASSERT_TRUE(copied.has_value());
  EXPECT_FALSE(copied->data.shares_block_with(wire));
}

// Blocks the test can recognise afterwards.
class RecordingBlocks final : public BlockMaker {
 public:
  // Records every block it hands out so the test can compare body pointers against them
  // afterwards.
  FreshBlock make(std::size_t size) const override {
    FreshBlock block = make_block(nullptr, size);
    made.push_back(block.bytes);
    return block;
  }
  // Mutable because make is const.
  mutable std::vector<SharedBytes> made;
};

// A body that is kept (ITP data, FAT ids) lands in a block from the caller's
// maker, exactly that long, whether its frames declare their sizes or not; a
// body that is parsed and dropped, or shared from the input, does not.
TEST(Containers, KeptBodiesOfAKnownSizeAreWrittenIntoTheCallersBlocks) {
  // Two 32-byte ids (32 × 0xaa, 32 × 0xbb) for a FAT manifest with parts_count 2.
  const Bytes ids = from_hex(std::string(64, 'a') + std::string(64, 'b'));
  struct Case {
    const char* name;
    std::string wire_hex;
    bool shared_input;
    bool into_block;
  };
  // ITP code 0x2c, version 0, flags 0x80 (zstd on, level 0), followed by zstd frames.
  const std::string itp_zstd = "0001 002c 00 80 ";
  // A zstd frame whose header gives a content size of 3 and whose one raw block holds "abc"; two
  // of them decode to "abcabc".
  const std::string sized = "28b52ffd 2003 190000 616263 ";
  const Case cases[] = {
      {"itp, one frame", itp_zstd + sized, false, true},
      {"itp, two frames", itp_zstd + sized + sized, false, true},
      {"itp, a frame without its size", itp_zstd + "28b52ffd 0000 190000 616263", false, true},
      {"itp stored, read from a view", "0001 002c 00 00 616263", false, true},
      {"itp stored, read from shared bytes", "0001 002c 00 00 616263", true, false},
      {"itp, one frame, read from shared bytes", itp_zstd + sized, true, true},
      {"fat, one frame", to_hex(FatManifest{0, 0, 1024, 2, {}, std::nullopt, CompressionInfo(1, 0, 0, 0),
                                            SharedBytes::copy_of(ids)}
                                    .serialize()
                                    ->view()),
       false, true},
      {"stp, one frame", "0002 00 80 28b52ffd 2001 090000 c0", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedBytes wire = SharedBytes::copy_of(from_hex(c.wire_hex));
    RecordingBlocks blocks;
    DecompressLimits limits;
    limits.blocks = &blocks;
    // The same bytes are read either as shared input or as a view, which decides whether an
    // uncompressed body may stay in the input's block.
    auto read = c.shared_input ? Container::deserialize(wire, limits) : Container::deserialize(wire.view(), limits);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    const SharedBytes* body = nullptr;
    if (const Itp* itp = read->get_if<Itp>()) body = &itp->data;
    if (const FatManifest* fat = read->get_if<FatManifest>()) body = &fat->parts_abs_ids;
    // A stored ITP read from shared bytes shares the input, and an STP value is parsed and
    // dropped, so neither asks the maker for a block.
    if (!c.into_block) {
      EXPECT_TRUE(blocks.made.empty());
      continue;
    }
    ASSERT_NE(body, nullptr);
    // Two frames still take one block: the body must be written into a single block of exactly its
    // final size.
    ASSERT_EQ(blocks.made.size(), 1u);
    EXPECT_TRUE(body->shares_block_with(blocks.made[0]));
    EXPECT_EQ(body->data(), blocks.made[0].data());
    EXPECT_EQ(body->size(), blocks.made[0].size());
  }
}

// Header: version 0, flags 0, path "/p", count 2, then created, updated and epoch all 0. Each
// frame is a five-item MessagePack array: type, name, 32-byte binary id, updated_ns, payload or
// nil. 65535 takes cd ffff and 1<<20 takes ce00100000.
TEST(Vfsd, FrameBytes) {
  // What msgpack.packb([1, "a", bytes(32), 5, b"xy"]) and the nil form give.
  const Vfsd vfsd{"/p", {{1, "a", abs_id(0), 5, shared("xy")}, {65535, "", abs_id(1), 1u << 20, std::nullopt}},
                  0, 2, 0, 0, 0, std::nullopt};
  const std::string ids0(64, '0');
  std::string ids1;
  // 32 bytes of 0x01, the id made by abs_id(1).
  for (int i = 0; i < 32; ++i) ids1 += "01";
  EXPECT_EQ(wire_hex(vfsd), to_hex(from_hex("0003 00 00 022f70 02 00 00 00"
                                            "95 01 a161 c420" + ids0 + "05 c4027879"
                                            "95 cdffff a0 c420" + ids1 + "ce00100000 c0")));
}

// A count of 2 with one frame is refused. updated_ns is allowed up to kVarintMax inclusive.
TEST(Vfsd, WriterChecks) {
  const VfsdFrame frame{1, "a", abs_id(0), 0, std::nullopt};
  EXPECT_EQ(Vfsd({"/p", {frame}, 0, 2, 0, 0, 0, std::nullopt}).serialize().error(),
            WireError::invalid("VFSD frame count mismatch"));
  VfsdFrame late = frame;
  late.updated_ns = kVarintMax + 1;
  EXPECT_EQ(Vfsd({"/p", {frame, late}, 0, 2, 0, 0, 0, std::nullopt}).serialize().error(),
            WireError::invalid("vfsd frame updated_ns exceeds 2^62-1"));
  late.updated_ns = kVarintMax;
  EXPECT_TRUE(Vfsd({"/p", {frame, late}, 0, 2, 0, 0, 0, std::nullopt}).serialize().has_value());

  // No frames and all fields zero: the nine header bytes alone, and the reader gives back an empty
  // frame list.
  const Vfsd none{"", {}, 0, 0, 0, 0, 0, std::nullopt};
  EXPECT_EQ(wire_hex(none), "000300000000000000");
  auto back = Vfsd::deserialize(from_hex("000300000000000000"));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->frames.empty());
}

// A mapping of 2^32 + 1 bytes that is never touched: a payload MessagePack
// cannot carry, without the memory.
class HugeMapping {
 public:
  // One byte past 2^32, so bytes(kSize - 1) is 2^32 bytes, one more than a MessagePack bin32
  // length can state.
  static constexpr std::size_t kSize = (std::size_t{1} << 32) + 1;
  // Read-only, anonymous and MAP_NORESERVE: the pages are never touched, so the mapping needs
  // address space but no memory. On failure at_ is MAP_FAILED.
  HugeMapping() : at_(mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
  HugeMapping(const HugeMapping&) = delete;
  HugeMapping& operator=(const HugeMapping&) = delete;
  // Unmaps only what was actually mapped.
  ~HugeMapping() {
    if (at_ != MAP_FAILED) munmap(at_, kSize);
  }
  [[nodiscard]] bool ok() const { return at_ != MAP_FAILED; }
  [[nodiscard]] SharedBytes bytes(std::size_t n) const {
    return SharedBytes::from_static(ByteView(static_cast<const std::uint8_t*>(at_), n));
  }

 private:
  void* at_;
};

TEST(Vfsd, PayloadsMessagePackCannotCarryAreRefused) {
  HugeMapping huge;
  if (!huge.ok()) GTEST_SKIP() << "no address space for the mapping";
  const VfsdFrame small{1, "a", abs_id(0), 0, shared("x")};
  // The frame type differs from the small frame, but only the payload size matters here.
  const VfsdFrame too_big{2, "b", abs_id(0), 0, huge.bytes(HugeMapping::kSize - 1)};  // 2^32 bytes
  EXPECT_EQ(encode_vfsd_frames({small, too_big}).error(), WireError::too_large());
  EXPECT_EQ(Vfsd({"/p", {small, too_big}, 0, 2, 0, 0, 0, std::nullopt}).serialize().error(), WireError::too_large());
  // Frame by frame in wire order: an earlier frame's updated_ns is met first.
  VfsdFrame late = small;
  late.updated_ns = kVarintMax + 1;
  EXPECT_EQ(encode_vfsd_frames({late, too_big}).error(), WireError::invalid("vfsd frame updated_ns exceeds 2^62-1"));
}

// Decodes a hex body expecting count frames with the flag set; it returns "ok" or the error text.
std::string frames_error(std::string_view body_hex, std::uint64_t count = 1) {
  auto frames = decode_vfsd_frames(from_hex(body_hex), true, count);
  return frames ? "ok" : frames.error().display();
}

// Wider MessagePack forms (array16, str8, bin16, uint64) are accepted. The type must be an int
// from 0 to 65535: 65536 and -1 are out of range, while 2^63 is not an int at all. updated_ns must
// lie from 0 to 2^62-1. The name must be a str (bin is refused), the id a 32-byte bin (ext and str
// are refused), and the payload a bin or nil.
TEST(Vfsd, FrameRules) {
  const std::string id(64, '0');
  const std::string id31(62, '0');
  struct Case {
    std::string hex;
    const char* error;
  };
  const Case cases[] = {
      {"95 01 a161 c420" + id + "05 c0", "ok"},
      {"dc0005 01 d90161 c50020" + id + "cf0000000000000005 c5000178", "ok"},
      {"9501", "VFSD payload has trailing incomplete msgpack frame"},
      {"95 01 a161 c420" + id + "05 c0 95 01", "VFSD payload has trailing incomplete msgpack frame"},
      {"c1", "bad msgpack payload"},
      {"95 01 a2c328 c420" + id + "05 c0", "bad msgpack payload"},
      {"94 01 a161 c420" + id + "05", "VFSD frame must be a tuple/list of 5 items"},
      {"96 01 a161 c420" + id + "05 c0 c0", "VFSD frame must be a tuple/list of 5 items"},
      {"01", "VFSD frame must be a tuple/list of 5 items"},
      {"95 c3 a161 c420" + id + "05 c0", "frame type must be int"},
      {"95 cf8000000000000000 a161 c420" + id + "05 c0", "frame type must be int"},
      {"95 ce00010000 a161 c420" + id + "05 c0", "frame type range"},
      {"95 ff a161 c420" + id + "05 c0", "frame type range"},
      {"95 cdffff a161 c420" + id + "05 c0", "ok"},
      {"95 01 c40161 c420" + id + "05 c0", "frame name must be str"},
      {"95 01 a161 c41f" + id31 + "05 c0", "frame abs_id must be bytes(32)"},
      {"95 01 a161 c720 14" + id + "05 c0", "frame abs_id must be bytes(32)"},
      {"95 01 a161 a0 05 c0", "frame abs_id must be bytes(32)"},
      {"95 01 a161 c420" + id + "c0 c0", "frame updated_ns must be int"},
      {"95 01 a161 c420" + id + "cf8000000000000000 c0", "frame updated_ns must be int"},
      {"95 01 a161 c420" + id + "ff c0", "value must be >= 0"},
      {"95 01 a161 c420" + id + "cf4000000000000000 c0", "value exceeds 2^62-1"},
      {"95 01 a161 c420" + id + "cf3fffffffffffffff c0", "ok"},
      {"95 01 a161 c420" + id + "05 a0", "frame payload must be bytes or None"},
      {"95 01 a161 c420" + id + "05 d40100", "frame payload must be bytes or None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(frames_error(c.hex), c.error);
  }
  // One valid frame against an expected count of 2.
  EXPECT_EQ(frames_error("95 01 a161 c420" + id + "05 c0", 2), "VFSD payload frame count mismatch");
  EXPECT_EQ(frames_error("", 0), "ok");
  EXPECT_EQ(frames_error("", 1), "VFSD payload frame count mismatch");
  // With the flag false, an empty body is accepted even against a count of 5, unlike count 1 with
  // the flag true above.
  EXPECT_TRUE(decode_vfsd_frames({}, false, 5).has_value());
  // Through the container reader, with the header's count.
  EXPECT_EQ(read_error("0003 00 00 00 02 00 00 00 95 01 a161 c420" + id + "05 c0"),
            "VFSD payload frame count mismatch");
}

// The first ten bytes: 0004, version 00, flags 00, size 64 as 4040 (two bytes, since 64 > 63),
// part_size 1024 as 4400, parts 02, an empty checksum 00. The ids must total parts_count × 32
// bytes; a parts_count of 0 is refused only when no ids are given.
TEST(FatManifest, WriterAndReader) {
  const FatManifest two{0, 64, 1024, 2, 9, std::nullopt, std::nullopt, SharedBytes::copy_of(Bytes(64, 1))};
  auto bytes = two.serialize();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(to_hex(bytes->view().first(10)), "00040000404044000200");
  auto back = FatManifest::deserialize(bytes->view());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, FatManifest(two.version, two.size, two.part_size, two.parts_count, two.created_ns, std::nullopt,
                               CompressionInfo(), two.parts_abs_ids));

  struct Case {
    std::uint64_t parts_count;
    std::size_t ids;
    const char* error;
  };
  // 2^59 × 32 wraps to 0 in 64 bits, and (2^59 + 1) × 32 wraps to 32, yet both still report a
  // mismatch rather than matching the id lengths 0 and 32.
  const Case cases[] = {
      {2, 63, "FAT manifest part count mismatch"},
      {2, 32, "FAT manifest part count mismatch"},
      {0, 0, "parts_count must be > 0"},
      {0, 32, "FAT manifest part count mismatch"},
      {std::uint64_t{1} << 59, 0, "FAT manifest part count mismatch"},
      {(std::uint64_t{1} << 59) + 1, 32, "FAT manifest part count mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts_count);
    const FatManifest fat{0, 0, 1024, c.parts_count, 0, std::nullopt, std::nullopt,
                          SharedBytes::copy_of(Bytes(c.ids, 0))};
    EXPECT_EQ(fat.serialize().error(), WireError::invalid(c.error));
  }

  // A checksum of bytes 0 to 15 must come back unchanged.
  FatChecksum sum;
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = static_cast<std::uint8_t>(i);
  const FatManifest with_sum{1, 2, 4096, 1, 3, sum, std::nullopt, SharedBytes::copy_of(Bytes(32, 5))};
  auto summed = FatManifest::deserialize(with_sum.serialize()->view());
  ASSERT_TRUE(summed.has_value());
  EXPECT_EQ(summed->checksum, sum);
}

TEST(FatManifest, ReaderErrors) {
  const std::string id(64, 'a');
  // 33 bytes of ids: one full id plus a stray byte.
  EXPECT_EQ(read_error("0004 00 00 00 4400 01 00 00" + id + "aa"), "FAT manifest payload length must be divisible by 32");
  EXPECT_EQ(read_error("0004 00 00 00 4400 02 00 00" + id), "FAT manifest part count mismatch");
  // The container reader refuses a 15-byte checksum, which the header reader alone accepts.
  EXPECT_EQ(read_error("0004 00 00 00 4400 01 0f" + std::string(30, '0') + "00" + id), "checksum must be bytes(16)");
  // On read, zero parts with no ids are accepted.
  EXPECT_EQ(read_error("0004 00 00 00 4400 00 00 00"), "ok");  // no parts, no ids
  EXPECT_EQ(read_error("0004 00 00 00 43ff 00 00 00"), "FAT part_size must be >= 1024 bytes");
  // The checksum is tested before the body is decompressed.
  EXPECT_EQ(read_error("0004 00 80 00 4400 01 01aa 00 00"), "checksum must be bytes(16)");
}

// Kind 7, empty name, version 0, flags 0, then the value -1 as the single byte ff.
TEST(Dmp, EmptySchemaNameRoundTrips) {
  const Dmp dmp{7, "", 0, std::nullopt, Value::integer(-1)};
  EXPECT_EQ(wire_hex(dmp), "000507000000ff");
  auto back = Dmp::deserialize(from_hex("00050700 00 00 ff"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, Dmp(7, "", 0, CompressionInfo(), Value::integer(-1)));
  // A second value after the first is refused, and so is a name that is not valid UTF-8.
  EXPECT_EQ(read_error("0005 07 00 00 00 c0c0"), "bad msgpack payload");
  EXPECT_EQ(read_error("0005 07 01ff 00 00 c0"), "invalid utf-8");
}

// Type codes with no container kind (9 and 0) get the TempDataObject error, while a known code
// with nothing after it is truncated.
TEST(Container, DispatchAndKinds) {
  EXPECT_EQ(read_error(""), "truncated wire buffer");
  EXPECT_EQ(read_error("00"), "truncated wire buffer");
  EXPECT_EQ(read_error("0009 0102"), "Invalid TempDataObject data");
  EXPECT_EQ(read_error("0000"), "Invalid TempDataObject data");
  EXPECT_EQ(read_error("0002"), "truncated wire buffer");

  const Container stp = Stp{};
  const Container itp = Itp{InType::known(9), 0, std::nullopt, {}};
  const Container vfsd = Vfsd{};
  const Container fat = FatManifest{};
  const Container dmp = Dmp{};
  EXPECT_EQ(stp.variant().index(), 0u);  // declared Stp, Itp, Vfsd, FatManifest, Dmp
  std::string kinds;
  for (const Container* c : {&stp, &itp, &vfsd, &fat, &dmp}) kinds += std::string(c->kind()) + " ";
  EXPECT_EQ(kinds, "stp itp vfsd fat dmp ");
  // Each type code is one digit in the sum: stp 2, itp 1, vfsd 3, fat 4, dmp 5.
  EXPECT_EQ(stp.type_code() * 10000 + itp.type_code() * 1000 + vfsd.type_code() * 100 + fat.type_code() * 10 +
                dmp.type_code(),
            21345);
}

// A failed write must leave the buffer exactly as it was, so an earlier prefix stays intact and
// nothing half-written follows it.
TEST(Container, WriteToLeavesTheBufferAsItWasOnError) {
  ByteBuffer out;
  out.append(std::string_view("frame header"));
  const Container bad = Stp{kVarintMax + 1, std::nullopt, Value::nil()};
  EXPECT_FALSE(bad.write_to(out).has_value());
  EXPECT_EQ(as_text(out.view()), "frame header");
  ASSERT_TRUE(Container(Stp{}).write_to(out).has_value());
  // Skips the 12-byte prefix; a default Stp is 0002, version 0, flags 0, nil.
  EXPECT_EQ(to_hex(out.view().subspan(12)), "00020000c0");
}

TEST(Container, HostileInput) {
  // A zstd frame of one RLE block that declares 2^40 bytes (single segment).
  const std::string declares_2_40 = "28b52ffd e0 0000000000010000 0b0000 72";
  // An unsized frame of 64 RLE blocks of 128 KiB (8 MiB) in 262 bytes.
  std::string expands = "28b52ffd 00 38";
  for (int i = 0; i < 64; ++i) expands += i == 63 ? "030010 72" : "020010 72";
  struct Case {
    std::string hex;
    const char* error;
  };
  // A count or parts_count of 2^62-1 with no bodies must fail on the count. c800000000000001 is
  // 2^59 + 1, whose × 32 wraps to the 32 bytes given. Name lengths of 2^62-1 are truncated, and
  // array32 or map32 headers claiming 2^32-1 items with no items fail as bad MessagePack.
  const Case cases[] = {
      {"0002 00 80 " + declares_2_40, "zstd decompression failed"},
      {"0001 0001 00 00 80 " + declares_2_40, "zstd decompression failed"},
      {"0001 0001 00 00 80 28b52ffd 00 f0 0b0000 61", "zstd decompression failed"},  // window of 2^40
      {"0003 00 00 00 ffffffffffffffff 00 00 00", "VFSD payload frame count mismatch"},
      {"0004 00 00 00 4400 ffffffffffffffff 00 00", "FAT manifest part count mismatch"},
      {"0004 00 00 00 4400 c800000000000001 00 00" + std::string(64, '0'), "FAT manifest part count mismatch"},
      {"0005 00 ffffffffffffffff 616263", "truncated wire buffer"},
      {"0001 0001 ffffffffffffffff 00 00", "truncated wire buffer"},
      {"0002 00 00 dd ffffffff", "bad msgpack payload"},
      {"0002 00 00 df ffffffff", "bad msgpack payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(read_error(c.hex), c.error);
  }
  // Past a small output cap, through every reader that decompresses.
  const DecompressLimits small{1 << 16, 1 << 20};
  EXPECT_EQ(Container::deserialize(from_hex("0001 0001 00 00 80 " + expands), small).error(),
            WireError::invalid("zstd decompression failed"));
  auto within = Container::deserialize(from_hex("0001 0001 00 00 80 " + expands));
  ASSERT_TRUE(within.has_value());
  const Itp* itp = within->get_if<Itp>();
  ASSERT_TRUE(itp != nullptr && itp->data.size() == std::size_t{8} << 20);
  // A failed decode leaves the object Raw, so its bytes can still be lent back.
  TempDataObject raw_body = TempDataObject::raw(SharedBytes::copy_of(from_hex("0001 0001 00 00 80 " + expands)));
  EXPECT_EQ(raw_body.container(small).error(), WireError::invalid("zstd decompression failed"));
  EXPECT_EQ(raw_body.state(), TempDataObject::State::Raw);
}

// ---- TempDataObject --------------------------------------------------------

TempDataObject raw(std::string_view hex) { return TempDataObject::raw(SharedBytes::copy_of(from_hex(hex))); }

// The raw check spots only one-byte nil, empty array or empty map bodies of an uncompressed STP;
// flags 7f and a long version still qualify. The longer empty forms dc0000 and de0000 are seen
// only after decoding. Compressed STPs, other values, and DMP or ITP bodies are never empty.
TEST(TempDataObject, EffectivelyEmpty) {
  struct Case {
    const char* hex;
    bool raw_empty;
    bool decoded_empty;  // after container(); meaningless when it fails
  };
  const Case cases[] = {
      {"0002 00 00 c0", true, true},
      {"0002 00 00 90", true, true},
      {"0002 00 00 80", true, true},
      {"0002 4001 7f c0", true, true},  // long version varint, flags without bit 7
      {"0002 00 00 dc0000", false, true},
      {"0002 00 00 de0000", false, true},
      {"0002 00 80 c0", false, false},
      {"0002 00 00 c2", false, false},
      {"0002 00 00 c0c0", false, false},
      {"0002 00 00", false, false},
      {"0002 40", false, false},
      {"0005 00 00 00 00 c0", false, false},
      {"0001 0009 00 00 c0", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    TempDataObject body = raw(c.hex);
    EXPECT_EQ(body.is_effectively_empty(), c.raw_empty);
    if (body.container().has_value()) {
      EXPECT_EQ(body.is_effectively_empty(), c.decoded_empty);
    }
  }
  // The Empty state is not counted as effectively empty.
  EXPECT_FALSE(TempDataObject().is_effectively_empty());
  EXPECT_TRUE(TempDataObject::decoded(Stp{}).is_effectively_empty());
  EXPECT_FALSE(TempDataObject::decoded(Stp{0, CompressionInfo(1, 0, 0, 0), Value::nil()}).is_effectively_empty());
  // Only on decides: use_map 1 with on 0 still counts as uncompressed, and an empty map is empty.
  EXPECT_TRUE(TempDataObject::decoded(Stp{5, CompressionInfo(0, 1, 0, 0), Value::map({})}).is_effectively_empty());
  EXPECT_FALSE(TempDataObject::decoded(Dmp{}).is_effectively_empty());
}

// serialize() succeeds with no bytes for Empty, and type_code is nullopt.
TEST(TempDataObject, States) {
  const TempDataObject empty;
  EXPECT_EQ(empty.state(), TempDataObject::State::Empty);
  EXPECT_FALSE(empty.serialize()->has_value());
  EXPECT_EQ(empty.type_code(), std::nullopt);

  // With false, even one byte stays Raw and fails only when its type code is asked for; with true,
  // the bytes are decoded at once and the error comes back from deserialize.
  auto one_byte = TempDataObject::deserialize(SharedBytes::copy_of(from_hex("00")), false);
  ASSERT_TRUE(one_byte.has_value());
  EXPECT_EQ(one_byte->state(), TempDataObject::State::Raw);
  EXPECT_EQ(one_byte->type_code().error(), WireError::truncated());
  EXPECT_EQ(TempDataObject::deserialize(SharedBytes::copy_of(from_hex("00")), true).error(), WireError::truncated());

  // Unknown type code: lent back unchanged, refused on decode, still Raw.
  const SharedBytes nine = SharedBytes::copy_of(from_hex("0009 0102"));
  // The type code is read from the raw bytes without decoding them.
  TempDataObject body = TempDataObject::raw(nine);
  EXPECT_EQ(body.type_code(), std::uint16_t{9});
  auto lent = body.serialize();
  ASSERT_TRUE(lent.has_value());
  EXPECT_NE(lent->shared(), nullptr);
  EXPECT_EQ(lent->view().data(), nine.data());  // lent, not copied
  // Each decode attempt fails the same way, and the object stays Raw.
  EXPECT_EQ(body.container().error(), WireError::invalid("Invalid TempDataObject data"));
  EXPECT_EQ(body.state(), TempDataObject::State::Raw);
  EXPECT_EQ(body.container().error(), WireError::invalid("Invalid TempDataObject data"));

  // Decoded at once, so no raw bytes are kept.
  auto unpacked = TempDataObject::deserialize(SharedBytes::copy_of(from_hex("0002 00 00 c0")), true);
  ASSERT_TRUE(unpacked.has_value());
  EXPECT_EQ(unpacked->state(), TempDataObject::State::Decoded);
  EXPECT_EQ(unpacked->raw_bytes(), nullptr);
}

// Level 0 zstd on the same input gives the same bytes again, so the re-encoded output matches the
// original.
TEST(TempDataObject, DecodingInPlaceThenReEncoding) {
  // Raw bytes are lent back as they are; once decoded, the container is
  // written anew (with the header's compression, so the same bytes here).
  const Itp original{InType::from_str("txt"), 0, CompressionInfo(1, 0, 0, 0), shared(std::string(2000, 't'))};
  const SharedBytes wire = SharedBytes::copy_of(original.serialize()->view());
  TempDataObject body = TempDataObject::raw(wire);
  EXPECT_EQ(to_hex(body.serialize()->view()), to_hex(wire.view()));
  auto c = body.container();
  ASSERT_TRUE(c.has_value());
  ASSERT_NE(*c, nullptr);
  EXPECT_EQ((*c)->kind(), "itp");
  EXPECT_EQ(body.state(), TempDataObject::State::Decoded);
  EXPECT_EQ(body.type_code(), std::uint16_t{1});
  auto again = body.serialize();
  ASSERT_TRUE(again.has_value());
  // No shared bytes: this output was written anew rather than lent.
  EXPECT_EQ(again->shared(), nullptr);
  EXPECT_EQ(to_hex(again->view()), to_hex(original.serialize()->view()));
  // Empty gives no container and no error.
  TempDataObject nothing;
  // container() succeeds with a null pointer for the Empty state.
  EXPECT_EQ(*nothing.container(), nullptr);

  ByteBuffer out;
  ASSERT_TRUE(TempDataObject::raw(wire).write_to(out).has_value());
  ASSERT_TRUE(body.write_to(out).has_value());
  ASSERT_TRUE(nothing.write_to(out).has_value());
  // The raw object lends wire, the decoded one re-encodes to the same length, and Empty writes
  // nothing, so the total is twice wire's size.
  EXPECT_EQ(out.size(), 2 * wire.size());
}

}  // namespace
}  // namespace qx
