#include "qx/base/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx {
namespace {

TEST(KeyedHash, SipHash24ReferenceVectors) {
  // The reference key 00..0f over the messages 00, 00 01, ... of the SipHash paper.
  const SipKey key{0x0706050403020100u, 0x0f0e0d0c0b0a0908u};
  std::string message;
  EXPECT_EQ((siphash<2, 4>(key, message)), 0x726fdb47dd0e0e31u);
  for (int i = 0; i < 15; ++i) message += static_cast<char>(i);
  EXPECT_EQ((siphash<2, 4>(key, message)), 0xa129ca6149be45e5u);
}

// CPython hashes bytes with SipHash-1-3 under a zero key when PYTHONHASHSEED=0:
// hash(b"a") & (2**64 - 1) and so on.
TEST(KeyedHash, SipHash13MatchesCPython) {
  struct Case {
    const char* text;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"a", 0x407448d2b89b1813u},
      {"abcdefg", 0x6db12aae9070f506u},
      {"abcdefgh", 0x3f7b849c0b8e35eau},
      {"hello world, keyed", 0x143a18ec376d2458u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(((siphash<1, 3>(SipKey{0, 0}, c.text))), c.hash);
  }
}

TEST(KeyedHash, ProcessKeyIsFixedAndNotZero) {
  const SipKey a = process_hash_key(), b = process_hash_key();
  EXPECT_EQ(a.k0, b.k0);
  EXPECT_EQ(a.k1, b.k1);
  EXPECT_FALSE(a.k0 == 0 && a.k1 == 0);
  EXPECT_EQ(keyed_hash("key"), ((siphash<1, 3>(a, "key"))));
}

TEST(KeyedStringMap, InsertFindClear) {
  KeyedStringMap<int> map;
  EXPECT_EQ(map.find(""), nullptr);
  auto [empty, fresh] = map.insert("", 7);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(*empty, 7);
  EXPECT_FALSE(map.insert("", 8).second);  // the first value stays
  EXPECT_EQ(*map.find(""), 7);

  // Enough keys to grow the table many times; keys that share long prefixes
  // and differ only in length or the last byte.
  const std::string stem(40, 'k');
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(map.insert(stem + std::to_string(i), i).second);
  EXPECT_EQ(map.size(), 5001u);
  for (int i = 0; i < 5000; ++i) {
    const int* found = map.find(stem + std::to_string(i));
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(*found, i);
  }
  EXPECT_EQ(map.find(stem), nullptr);
  EXPECT_EQ(map.find(stem + "5000"), nullptr);
  EXPECT_EQ(map.find(std::string("\0", 1)), nullptr);

  std::vector<int> values;
  std::vector<int> expect = {7};
  for (int i = 0; i < 5000; ++i) expect.push_back(i);
  map.for_each([&](std::string_view key, int value) {
    values.push_back(value);
    EXPECT_EQ(*map.find(key), value);
  });
  EXPECT_EQ(values, expect);

  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_LT(map.memory_size(), 32u);  // the memory went back
  EXPECT_EQ(map.find(stem + "1"), nullptr);
  EXPECT_TRUE(map.insert(stem + "1", 1).second);
}

TEST(KeyedHash, DependsOnKeyAndEveryByte) {
  const SipKey a{1, 2};
  const SipKey b{1, 3};
  const std::string text = "host517.svc.example.com";
  EXPECT_NE((siphash<1, 3>(a, text)), (siphash<1, 3>(b, text)));
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    changed[i] ^= 1;
    EXPECT_NE((siphash<1, 3>(a, changed)), (siphash<1, 3>(a, text)));
  }
  // The length is hashed too: trailing zero bytes count.
  EXPECT_NE((siphash<1, 3>(a, std::string(7, '\0'))), (siphash<1, 3>(a, std::string(8, '\0'))));
  EXPECT_EQ(keyed_hash(text), keyed_hash(std::string(text)));
}

}  // namespace
}  // namespace qx
