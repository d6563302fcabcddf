/*
 * Tests the typed wire payloads: numeric arrays of one fixed dtype, variable-size str/bin arrays
 * in a seq layout (each item after its own length) or a dir layout (an offset table, then the
 * data), and typed maps that pair a key column with a value column, each a region. Builders
 * produce ext values whose type and payload hex are compared with expected strings. Parsers are
 * fed cut, garbled and inconsistent payloads to pin down which error is reported first. Helpers
 * read every item twice, sequentially and by index, and require the very same slice, so both
 * readers share one notion of item bounds. Random round trips and raw garbage views close the
 * file.
 */
#include "qx/typed/typed.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hex.hpp"

namespace qx {
namespace {

// Gives "ok" or the error's debug text, the form the expected strings use.
template <class T>
std::string describe(const Result<T, WireError>& result) {
  return result ? std::string("ok") : result.error().debug();
}

// Dumps a built ext value as its decimal ext type, a colon, then the payload hex, e.g. "31:"
// followed by a numarray payload.
std::string ext_dump(const Result<Value, WireError>& result) {
  if (!result) return result.error().debug();
  const auto& ext = result->as_ext();
  return std::to_string(ext.type) + ":" + to_hex(ext.payload);
}

// A missing item prints as "-" and an empty one as nothing, so "6162  63" (two spaces) means ab,
// an empty item, then c.
std::string item_dump(const std::optional<ByteView>& item) { return item ? to_hex(*item) : "-"; }

// Both readers must give the very same slice (or nothing).
void expect_same(const std::optional<ByteView>& sequential, const std::optional<ByteView>& indexed,
                 std::uint64_t i) {
  ASSERT_EQ(sequential.has_value(), indexed.has_value()) << "index " << i;
  if (sequential) {
    // Same address, not just equal bytes: both readers must point into the same payload.
    EXPECT_EQ(sequential->data(), indexed->data()) << "index " << i;
    EXPECT_EQ(sequential->size(), indexed->size()) << "index " << i;
  }
}

// Every item by both readers; they must agree item for item.
std::string var_items(const VarArrayView& view) {
  std::string out;
  VarArrayItems items(view);
  // Asks for exactly count items; in the seq layout no item after a broken one can be found by
  // either reader, which is what gives runs such as "- - -".
  for (std::uint64_t i = 0; i < view.count; ++i) {
    auto item = items.next();
    expect_same(item, var_array_get(view, i), i);
    out += (i ? " " : "") + item_dump(item);
  }
  // The sequential reader stops after count items, even if bytes remain.
  EXPECT_FALSE(items.next().has_value());
  return out;
}

// Per-index reference for regions, used to check RegionItems. A fixed region indexes packed by
// width and ends at whichever comes first, count or the whole elements packed holds.
std::optional<ByteView> region_get(const RegionView& view, std::uint64_t i) {
  if (view.fixed()) {
    const std::size_t width = dtype_width(view.dtype);
    if (i >= view.count || i >= view.packed.size() / width) return std::nullopt;
    return view.packed.subspan(static_cast<std::size_t>(i) * width, width);
  }
  // region_item_range only decodes the offset table; a decreasing range or one past the data is
  // refused here, as the ItemRange test expects of its caller.
  auto range = region_item_range(view.offsets, view.count, view.data.size(), i);
  if (!range || range->start > range->end || range->end > view.data.size()) return std::nullopt;
  return view.data.subspan(static_cast<std::size_t>(range->start),
                           static_cast<std::size_t>(range->end - range->start));
}

std::string region_items(const RegionView& view) {
  std::string out;
  RegionItems items(view);
  for (std::uint64_t i = 0; i < view.count; ++i) {
    auto item = items.next();
    expect_same(item, region_get(view, i), i);
    out += (i ? " " : "") + item_dump(item);
  }
  EXPECT_FALSE(items.next().has_value());
  return out;
}

// The views alias the strings, so the strings must outlive them.
std::vector<ByteView> views_of(const std::vector<std::string>& items) {
  std::vector<ByteView> out;
  for (const std::string& item : items) out.push_back(as_bytes(item));
  return out;
}

TEST(Dtype, CodesNamesAndWidths) {
  struct Case {
    const char* name;
    Dtype dtype;
    std::size_t width;
  };
  const Case cases[] = {
      {"u8", Dtype::U8, 1},   {"i8", Dtype::I8, 1},    {"u16", Dtype::U16, 2},   {"i16", Dtype::I16, 2},
      {"u32", Dtype::U32, 4}, {"i32", Dtype::I32, 4},  {"u64", Dtype::U64, 8},   {"i64", Dtype::I64, 8},
      {"f32", Dtype::F32, 4}, {"f64", Dtype::F64, 8},  {"bool", Dtype::Bool, 1}, {"u256", Dtype::U256, 32},
      {"str", Dtype::Str, 0}, {"bin", Dtype::Bin, 0},
  };
  std::uint8_t code = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Codes follow the table order, 0 to 13; code 14 has no dtype.
    EXPECT_EQ(dtype_code(c.dtype), code);
    EXPECT_EQ(dtype_from_code(code++), c.dtype);
    EXPECT_EQ(dtype_from_name(c.name), c.dtype);
    EXPECT_EQ(dtype_name(c.dtype), c.name);
    EXPECT_EQ(dtype_width(c.dtype), c.width);
    EXPECT_EQ(is_fixed(c.dtype), c.width != 0);
  }
  EXPECT_FALSE(dtype_from_code(14).has_value());
  // Names match exactly: no case folding, trimming or aliases.
  for (const char* name : {"U8", " u8", "u8 ", "utf8", "", "bytes", "u128"}) {
    EXPECT_FALSE(dtype_from_name(name).has_value()) << name;
  }
}

// Packs `items`, compares with the expected payload, and reads it back.
template <FixedElement T>
void check_num_array(std::vector<T> items, const char* hex) {
  SCOPED_TRACE(hex);
  if constexpr (std::is_same_v<T, bool>) {
    // vector<bool> has no data(): go through a plain array.
    std::unique_ptr<bool[]> plain(new bool[items.size()]);
    std::copy(items.begin(), items.end(), plain.get());
    auto built = num_array<bool>(std::span<const bool>(plain.get(), items.size()));
    // Numarray ext type 31; the payload is the dtype code, then the elements in little-endian
    // order.
    ASSERT_EQ(ext_dump(built), "31:" + to_hex(from_hex(hex)));
  } else {
    auto built = num_array<T>(items);
    ASSERT_EQ(ext_dump(built), "31:" + to_hex(from_hex(hex)));
    // build_region yields the same element bytes without the leading dtype byte.
    Region region = build_region<T>(items);
    EXPECT_EQ(region.dtype, DtypeOf<T>::value);
    EXPECT_EQ(region.count, items.size());
    EXPECT_EQ(to_hex(region.bytes.view()), to_hex(ByteView(from_hex(hex)).subspan(1)));
  }
  Bytes payload = from_hex(hex);
  auto view = parse_num_array(payload);
  ASSERT_TRUE(view.has_value()) << describe(view);
  EXPECT_EQ(view->dtype, DtypeOf<T>::value);
  ASSERT_EQ(view->count, items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(load_le<T>(view->elements.data() + i * sizeof(T)), items[i]) << "index " << i;
  }
}

TEST(NumArray, EveryDtypePacksLittleEndian) {
  // An empty array is only the dtype byte.
  check_num_array<std::uint8_t>({}, "00");
  check_num_array<std::uint8_t>({0, 1, 255}, "00 00 01 ff");
  check_num_array<std::int8_t>({-1, 127, -128}, "01 ff 7f 80");
  check_num_array<std::uint16_t>({1, 2}, "02 0100 0200");
  check_num_array<std::int16_t>({-2, 0x1234}, "03 feff 3412");
  check_num_array<std::uint32_t>({0x01020304, 0xffffffff}, "04 04030201 ffffffff");
  check_num_array<std::int32_t>({-1, std::numeric_limits<std::int32_t>::min()}, "05 ffffffff 00000080");
  check_num_array<std::uint64_t>({0x0102030405060708, std::numeric_limits<std::uint64_t>::max()},
                                 "06 0807060504030201 ffffffffffffffff");
  check_num_array<std::int64_t>({-2, std::numeric_limits<std::int64_t>::min()},
                                "07 feffffffffffffff 0000000000000080");
  check_num_array<float>({1.5f, -0.0f}, "08 0000c03f 00000080");
  check_num_array<double>({1.0, -2.5}, "09 000000000000f03f 00000000000004c0");
  // bool elements take one byte each.
  check_num_array<bool>({true, false, true}, "0a 01 00 01");
  U256Bytes scalar;
  for (std::size_t i = 0; i < scalar.size(); ++i) scalar[i] = static_cast<std::uint8_t>(i);
  check_num_array<U256Bytes>({scalar},
                             "0b 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
}

TEST(NumArray, ReadingChecksInOrder) {
  struct Case {
    const char* hex;
    const char* expect;  // "dtype count" or the error
  };
  // The cases show the order: an empty payload is Truncated; a Str or unknown tag is refused
  // before any length; element bytes that are not a multiple of the width (3 bytes of u16, 1 byte
  // of u256) are refused; otherwise count is bytes / width, and zero is allowed.
  const Case cases[] = {
      {"", "Truncated"},
      {"0c", "Invalid(\"numarray tag\")"},
      {"ff 00", "Invalid(\"numarray tag\")"},
      {"02 01 00 02", "Invalid(\"numarray block length\")"},
      {"0b 00", "Invalid(\"numarray block length\")"},
      {"0a", "10 0"},
      {"0a 00 02", "10 2"},
      {"09 0000000000000000", "9 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes payload = from_hex(c.hex);
    auto view = parse_num_array(payload);
    EXPECT_EQ(view ? std::to_string(dtype_code(view->dtype)) + " " + std::to_string(view->count) : describe(view),
              c.expect);
  }
  Bytes bools = from_hex("0a 00 02");
  auto view = parse_num_array(bools);
  ASSERT_TRUE(view.has_value());
  // Byte 00 reads as false and byte 02 as true.
  EXPECT_FALSE(load_le<bool>(view->elements.data()));
  EXPECT_TRUE(load_le<bool>(view->elements.data() + 1));
}

// Address space that is never touched: spans over it are large enough to
// reach the payload limit, and any read of them would fault.
class Untouchable {
 public:
  explicit Untouchable(std::size_t size) : size_(size) {
    // PROT_NONE with MAP_NORESERVE takes address space without backing memory; on failure base_
    // stays null and the test stops at its ASSERT.
    void* at = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base_ = at == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(at);
  }
  ~Untouchable() {
    if (base_ != nullptr) munmap(base_, size_);
  }
  Untouchable(const Untouchable&) = delete;
  Untouchable& operator=(const Untouchable&) = delete;
  [[nodiscard]] const std::uint8_t* base() const { return base_; }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t size_;
};

TEST(NumArray, PayloadOfFourGigabytesIsTooLargeBeforeAnyCopy) {
  Untouchable space(std::size_t{1} << 32);
  ASSERT_NE(space.base(), nullptr);
  const auto* bytes = space.base();
  // The tag byte plus 2^32 - 1 elements makes a payload of exactly 2^32 bytes, which is refused;
  // copying any element would have faulted.
  EXPECT_EQ(describe(num_array<std::uint8_t>({bytes, (std::size_t{1} << 32) - 1})), "TooLarge");
  const auto* words = reinterpret_cast<const std::uint64_t*>(space.base());
  // 2^29 u64 elements are 2^32 bytes even before the tag.
  EXPECT_EQ(describe(num_array<std::uint64_t>({words, (std::size_t{1} << 29)})), "TooLarge");
  // The same limit holds for var_array items (sized before anything is copied).
  // seq: kind, count, 8-byte length; dir: kind, count, one-byte offset.
  const ByteView seq_item(bytes, (std::size_t{1} << 32) - 10);
  // 1 + 1 + 8 + (2^32 - 10) = 2^32 bytes.
  EXPECT_EQ(describe(var_array_seq(VarKind::Bin, {&seq_item, 1})), "TooLarge");
  const ByteView dir_item(bytes, (std::size_t{1} << 32) - 3);
  // 1 + 1 + 1 + (2^32 - 3) = 2^32 bytes.
  EXPECT_EQ(describe(var_array_dir(VarKind::Bin, {&dir_item, 1})), "TooLarge");
}

TEST(VarArray, BuildsBothLayouts) {
  struct Case {
    VarKind kind;
    std::vector<std::string> items;
    const char* seq;
    const char* dir;
  };
  const Case cases[] = {
      {VarKind::Str, {"ab", "", "c"}, "00 03 02 6162 00 01 63", "00 03 00 02 02 616263"},
      {VarKind::Bin, {}, "01 00", "01 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seq);
    const auto items = views_of(c.items);
    // Ext types 32 for seq and 33 for dir, with kind 00 for Str and 01 for Bin. For "ab", "", "c"
    // the seq payload is kind, count 03, then 02 ab, 00, 01 c; dir is kind, count, offsets 00 02
    // 02, then abc, each item ending where the next begins.
    EXPECT_EQ(ext_dump(var_array_seq(c.kind, items)), "32:" + to_hex(from_hex(c.seq)));
    EXPECT_EQ(ext_dump(var_array_dir(c.kind, items)), "33:" + to_hex(from_hex(c.dir)));
  }
  // A 64-byte item takes a two-byte length; its dir offset stays one byte.
  const std::vector<std::string> long_item = {std::string(64, 'x'), "y"};
  auto seq = var_array_seq(VarKind::Str, views_of(long_item));
  ASSERT_TRUE(seq.has_value());
  // 4040 is the two-byte length for 64, followed by the first 'x' (78).
  EXPECT_EQ(to_hex(seq->as_ext().payload).substr(0, 10), "0002404078");
  auto dir = var_array_dir(VarKind::Str, views_of(long_item));
  ASSERT_TRUE(dir.has_value());
  // Item 0's offset 00 takes one byte, while item 1's offset 64 takes two (4040), then the data
  // begins.
  EXPECT_EQ(to_hex(dir->as_ext().payload).substr(0, 14), "00020040407878");
}

TEST(VarArray, TooLargeFromRepeatedItems) {
  // 4097 views of one MiB: over 4 GiB of payload, refused while sizing.
  const std::string mib(std::size_t{1} << 20, 'z');
  // 4097 views of one MiB add up to 2^32 + 2^20 bytes; since they all share one buffer, the
  // refusal must come from summing sizes before anything is copied.
  const std::vector<ByteView> items(4097, as_bytes(mib));
  EXPECT_EQ(describe(var_array_seq(VarKind::Bin, items)), "TooLarge");
  EXPECT_EQ(describe(var_array_dir(VarKind::Bin, items)), "TooLarge");
}

TEST(VarArray, HeaderChecksInOrder) {
  struct Case {
    const char* hex;
    const char* dir;  // parse_var_array: error, or the items
    const char* seq;  // parse_var_array_seq, then the items
  };
  // Each case gives the payload, the dir parser's result and the seq parser's result. The kind
  // byte must be 00 or 01, and the count must fit in the bytes left. Dir then checks its whole
  // offset table at parse time, while seq passes the header and finds broken items only as they
  // are read: for "00 02 01 00 61", dir refuses offsets 1 then 0, while seq reads item 0 as byte
  // 00 and item 1's length 61 runs past the end.
  const Case cases[] = {
      {"", "Truncated", "Truncated"},
      {"02", "Invalid(\"vararray tag\")", "Invalid(\"vararray tag\")"},
      {"02 05 00", "Invalid(\"vararray tag\")", "Invalid(\"vararray tag\")"},
      {"00", "Truncated", "Truncated"},
      {"00 40", "Truncated", "Truncated"},
      {"00 05 00", "Invalid(\"vararray count exceeds payload\")", "Invalid(\"vararray count exceeds payload\")"},
      {"00 43 00", "Invalid(\"vararray count exceeds payload\")", "Invalid(\"vararray count exceeds payload\")"},
      {"00 02 00 40", "Truncated", " -"},
      {"00 02 01 00 61", "Invalid(\"vararray offset\")", "00 -"},
      {"00 01 05 61", "Invalid(\"vararray offset\")", "-"},
      // A cut table is reported before a decreasing offset.
      {"00 03 05 00 40", "Truncated", "- - -"},
      {"00 03 00 02 02 616263", "6162  63", " 0261 -"},
      {"00 03 02 6162 00 01 63", "Invalid(\"vararray offset\")", "6162  63"},
      // The seq header passes (2 is not above the 3 bytes after the kind)
      // but item 0 runs past the end.
      {"00 02 05 61", "Truncated", "- -"},
      {"01 01 00 ff", "ff", ""},
      {"00 00", "", ""},
      // Offsets 2, 2 over 3 bytes: item 0 is empty, item 1 the last byte.
      {"01 02 02 02 616263", " 63", "0261 -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes payload = from_hex(c.hex);
    auto dir = parse_var_array(payload);
    EXPECT_EQ(dir ? var_items(*dir) : describe(dir), c.dir);
    auto seq = parse_var_array_seq(payload);
    EXPECT_EQ(seq ? var_items(*seq) : describe(seq), c.seq);
  }
}

TEST(VarArray, ViewFields) {
  // As dir, offsets 00 01 over aabb make item 0 aa and item 1 bb; as seq, the same bytes are an
  // empty item, then length 01 and aa, and index 2 is past count.
  Bytes payload = from_hex("01 02 00 01 aabb");
  auto dir = parse_var_array(payload);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->layout, VarArrayLayout::Dir);
  EXPECT_EQ(dir->kind, VarKind::Bin);
  EXPECT_EQ(dir->count, 2u);
  EXPECT_EQ(to_hex(dir->offsets), "0001");
  EXPECT_EQ(to_hex(dir->data), "aabb");
  auto seq = parse_var_array_seq(payload);
  ASSERT_TRUE(seq.has_value());
  EXPECT_EQ(seq->layout, VarArrayLayout::Seq);
  EXPECT_EQ(to_hex(seq->items), "0001aabb");
  EXPECT_EQ(item_dump(var_array_get(*seq, 0)), "");
  EXPECT_EQ(item_dump(var_array_get(*seq, 1)), "aa");
  EXPECT_EQ(item_dump(var_array_get(*seq, 2)), "-");
}

TEST(TypedMap, BuildsColumns) {
  const std::vector<std::string> keys = {"a", "bc"};
  // A Str region is its offset table 00 01 followed by abc, with no length of its own.
  auto key_region = build_region(VarKind::Str, views_of(keys));
  ASSERT_TRUE(key_region.has_value());
  EXPECT_EQ(key_region->dtype, Dtype::Str);
  EXPECT_EQ(to_hex(key_region->bytes.view()), "0001616263");
  const std::vector<std::uint8_t> values = {1, 2};
  // Ext type 34: key dtype 0c, value dtype 00, flags 01, count 02, key region length 05, the key
  // region, then the value region 0102 running to the end.
  EXPECT_EQ(ext_dump(build_typed_map(std::move(*key_region), build_region<std::uint8_t>(values), 1)),
            "34:0c0001020500016162630102");

  const std::vector<std::uint8_t> none;
  // The last argument becomes the flags byte: 01 here, 00 below.
  EXPECT_EQ(ext_dump(build_typed_map(build_region<std::uint8_t>(none), build_region<std::uint8_t>(none), 1)),
            "34:0000010000");
  EXPECT_EQ(ext_dump(build_typed_map(build_region<std::uint8_t>(none), build_region<std::uint8_t>(none), 0)),
            "34:0000000000");

  // A bool column assembled directly, bin values.
  Region flags{Dtype::Bool, 2, ByteBuffer()};
  flags.bytes.append(from_hex("0100"));
  const std::vector<std::string> blobs = {"\xff", ""};
  auto blob_region = build_region(VarKind::Bin, views_of(blobs));
  ASSERT_TRUE(blob_region.has_value());
  EXPECT_EQ(blob_region->dtype, Dtype::Bin);
  // Bool keys (0a), bin values (0d), flags 00, count 02, key region length 02 holding 0100, then
  // value offsets 00 01 and data ff; item 1 starts at the end of the data, so it is empty.
  EXPECT_EQ(ext_dump(build_typed_map(std::move(flags), std::move(*blob_region), 0)),
            "34:0a0d00020201000001ff");

  const std::vector<std::uint16_t> three = {1, 2, 3};
  const std::vector<std::uint16_t> two = {1, 2};
  // A key column of 3 items with a value column of 2 is refused.
  EXPECT_EQ(ext_dump(build_typed_map(build_region<std::uint16_t>(three), build_region<std::uint16_t>(two), 1)),
            "Invalid(\"typed_map key/value count mismatch\")");
}

// Form: key/value dtype codes in decimal, f and the flags, n and the count, then both columns'
// items; or the error.
std::string map_dump(const Result<TypedMapView, WireError>& view) {
  if (!view) return view.error().debug();
  return std::to_string(dtype_code(view->key_dtype)) + "/" + std::to_string(dtype_code(view->value_dtype)) + " f" +
         std::to_string(view->flags) + " n" + std::to_string(view->count) + " [" + region_items(view->keys) +
         "] [" + region_items(view->values) + "]";
}

TEST(TypedMap, ParseChecksInOrder) {
  struct Case {
    const char* hex;
    const char* expect;
  };
  // The order the cases pin down: dtype bytes, flags, count, count against the bytes left, key
  // region length, key region bytes, the key column (tag, then fixed length or offset table), and
  // the value column as the rest. Each case holds two faults and expects the earlier one; e.g. "0c
  // 0f 01 02 01 00 07" gives Str keys of count 2 whose one-byte region has a single offset, so
  // Truncated wins over value tag 0f.
  const Case cases[] = {
      {"0c 00 01 02 05 0001616263 0102", "12/0 f1 n2 [61 6263] [01 02]"},
      {"00 00 01 00 00", "0/0 f1 n0 [] []"},
      {"00 00 01 02 02 0101 0a0b", "0/0 f1 n2 [01 01] [0a 0b]"},
      {"", "Truncated"},
      {"00 00 01", "Truncated"},
      {"00 00 01 40", "Truncated"},
      {"00 00 01 05 00", "Invalid(\"typedmap count exceeds payload\")"},
      // The count is checked before the key-region length is read.
      {"0e 00 01 05 40", "Invalid(\"typedmap count exceeds payload\")"},
      {"00 00 01 01", "Truncated"},
      {"00 00 01 01 40", "Truncated"},
      {"00 00 01 01 05 00", "Truncated"},
      {"00 02 01 01 01 07 0100ff", "Invalid(\"typedmap num region length\")"},
      {"00 02 01 01 01 07 01", "Invalid(\"typedmap num region length\")"},
      {"0e 00 01 01 01 00 07", "Invalid(\"typedmap tag\")"},
      {"00 0e 01 01 01 00 07", "Invalid(\"typedmap tag\")"},
      // The key column is read before the value column.
      {"01 0f 01 01 02 0000 07", "Invalid(\"typedmap num region length\")"},
      {"0c 0f 01 02 01 00 07", "Truncated"},
      {"0c 00 01 03 06 000302 616263 010203", "Invalid(\"typedmap offset\")"},
      {"0c 00 01 02 03 0004 61 0102", "Invalid(\"typedmap offset\")"},
      {"00 0c 01 03 03 010203 050040", "Truncated"},
      {"0c 00 01 02 05 0202616263 0102", "12/0 f1 n2 [ 63] [01 02]"},
      {"0b 0a 07 01 20 " "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f 05",
       "11/10 f7 n1 [000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f] [05]"},
      {"0d 09 00 01 01 00 000000000000f03f", "13/9 f0 n1 [] [000000000000f03f]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes payload = from_hex(c.hex);
    EXPECT_EQ(map_dump(parse_typed_map(payload)), c.expect);
  }
}

TEST(TypedMap, ParseRegionDirectly) {
  struct Case {
    std::uint8_t dtype;
    const char* hex;
    std::uint64_t count;
    const char* expect;
  };
  // In the third case, 2^59 items of width 32 wrap to 0 bytes in 64 bits, and in the fourth, (2^61
  // + 1) items of width 8 wrap to 8; both would match the bytes given, so the length check must
  // not be fooled by the wrap. "01 6162" is one Str item starting at 1 ("b"), while "03 6162"
  // starts past the two data bytes.
  const Case cases[] = {
      {2, "0100 0200", 2, "0100 0200"},
      {2, "010002", 2, "Invalid(\"typedmap num region length\")"},
      {11, "", std::uint64_t{1} << 59, "Invalid(\"typedmap num region length\")"},
      {6, "0000000000000000", (std::uint64_t{1} << 61) + 1, "Invalid(\"typedmap num region length\")"},
      {14, "", 0, "Invalid(\"typedmap tag\")"},
      {255, "00", 1, "Invalid(\"typedmap tag\")"},
      {12, "00", 2, "Truncated"},
      {12, "0000", kVarintMax, "Truncated"},
      {13, "00 03 02 616263", 3, "Invalid(\"typedmap offset\")"},
      {13, "02 02 616263", 2, " 63"},
      {12, "01 6162", 1, "62"},
      {12, "03 6162", 1, "Invalid(\"typedmap offset\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes bytes = from_hex(c.hex);
    // parse_region takes a raw dtype code, so codes 14 and 255 reach the tag check.
    auto view = parse_region(c.dtype, bytes, c.count);
    EXPECT_EQ(view ? region_items(*view) : describe(view), c.expect);
  }
}

TEST(TypedMap, ItemRangeOfAnOffsetTable) {
  // Decodes as 0, 5 (4005) and 2 over a data size of 9.
  Bytes table = from_hex("00 4005 02");
  auto range = region_item_range(table, 3, 9, 1);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->start, 5u);
  EXPECT_EQ(range->end, 2u);  // decreasing: the caller's range check refuses it
  range = region_item_range(table, 3, 9, 2);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->start, 2u);
  // The last item ends at the data size, 9.
  EXPECT_EQ(range->end, 9u);
  EXPECT_FALSE(region_item_range(table, 3, 9, 3).has_value());
  EXPECT_FALSE(region_item_range(table, 5, 9, 2).has_value());  // varint 3 missing
  // 40 opens a two-byte varint that the table cuts short.
  EXPECT_FALSE(region_item_range(from_hex("00 40"), 3, 9, 0).has_value());
}

// Round trips through the builders and both readers.
TEST(TypedRoundTrip, RandomItems) {
  // A fixed seed keeps the runs repeatable.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 100; ++round) {
    std::vector<std::string> items(rng() % 40);
    for (std::string& item : items) {
      // Mostly short, sometimes long enough for two- and four-byte varints.
      item.assign(rng() % 16 == 0 ? rng() % 20000 : rng() % 70, 'x');
      for (char& c : item) c = static_cast<char>(rng() >> 56);
    }
    const auto views = views_of(items);
    std::string expect;
    for (std::size_t i = 0; i < items.size(); ++i) expect += (i ? " " : "") + to_hex(views[i]);

    auto seq = var_array_seq(VarKind::Bin, views);
    ASSERT_TRUE(seq.has_value());
    auto seq_view = parse_var_array_seq(seq->as_ext().payload);
    ASSERT_TRUE(seq_view.has_value());
    EXPECT_EQ(var_items(*seq_view), expect);

    auto dir = var_array_dir(VarKind::Bin, views);
    ASSERT_TRUE(dir.has_value());
    auto dir_view = parse_var_array(dir->as_ext().payload);
    ASSERT_TRUE(dir_view.has_value());
    EXPECT_EQ(var_items(*dir_view), expect);

    std::vector<std::int32_t> numbers(items.size());
    for (auto& n : numbers) n = static_cast<std::int32_t>(rng());
    // build_region takes these arbitrary bytes as Str keys.
    auto keys = build_region(VarKind::Str, views);
    ASSERT_TRUE(keys.has_value());
    auto map = build_typed_map(std::move(*keys), build_region<std::int32_t>(numbers), 0);
    ASSERT_TRUE(map.has_value());
    auto map_view = parse_typed_map(map->as_ext().payload);
    ASSERT_TRUE(map_view.has_value()) << describe(map_view);
    EXPECT_EQ(region_items(map_view->keys), expect);
    RegionItems values(map_view->values);
    // Values are read in order, each as a little-endian i32.
    for (std::int32_t n : numbers) {
      auto item = values.next();
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(load_le<std::int32_t>(item->data()), n);
    }
  }
}

// The sequential readers against the per-index accessors on views that no
// parser checked: random tables and items, cut and garbled.
TEST(TypedRoundTrip, SequentialReadersMatchPerIndexOnGarbage) {
  std::mt19937_64 rng(11);
  auto random_bytes = [&rng](std::size_t n) {
    Bytes out(n);
    for (auto& b : out) {
      // Bias towards short varints and small lengths so that items exist.
      const auto r = rng();
      // One byte in four takes any value; the others fall between 0 and 5.
      b = static_cast<std::uint8_t>(r % 4 == 0 ? r >> 8 : (r >> 8) % 6);
    }
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    const Bytes a = random_bytes(rng() % 24);
    const Bytes b = random_bytes(rng() % 24);
    const std::uint64_t count = rng() % 12;

    // Views filled in directly, skipping the parsers; var_items only requires the two readers to
    // agree, whatever they return.
    VarArrayView seq;
    seq.layout = VarArrayLayout::Seq;
    seq.count = count;
    seq.items = a;
    var_items(seq);

    VarArrayView dir;
    dir.layout = VarArrayLayout::Dir;
    dir.count = count;
    dir.offsets = a;
    dir.data = b;
    var_items(dir);

    RegionView column;
    // Half the columns are Str; the others take an enum value below kFixedDtypeCount.
    column.dtype = rng() % 2 ? Dtype::Str : static_cast<Dtype>(rng() % kFixedDtypeCount);
    column.count = count;
    // The same bytes serve as packed elements and as offset table, whichever the dtype uses.
    column.packed = a;
    column.offsets = a;
    column.data = b;
    region_items(column);

    // Garbled builder output through the parsers, and when a header still
    // passes, through both readers.
    std::vector<std::string> items(count);
    for (auto& item : items) item.assign(rng() % 5, 'q');
    auto built = rng() % 2 ? var_array_seq(VarKind::Str, views_of(items)) : var_array_dir(VarKind::Str, views_of(items));
    ASSERT_TRUE(built.has_value());
    Bytes payload = built->as_ext().payload;
    // Flips one bit at a random position.
    if (!payload.empty()) payload[rng() % payload.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    // Then drops (rng % (size + 1)) / 2 bytes from the end, at most half: a 10-byte payload loses
    // 0 to 5.
    payload.resize(payload.size() - rng() % (payload.size() + 1) / 2);
    // Any payload whose header still passes is read by both readers.
    if (auto view = parse_var_array_seq(payload)) var_items(*view);
    if (auto view = parse_var_array(payload)) var_items(*view);
  }
}

}  // namespace
}  // namespace qx
