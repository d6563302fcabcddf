#include "qx/base/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx {
namespace {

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
  EXPECT_NE(siphash13(a, as_bytes(text)), siphash13(b, as_bytes(text)));
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    changed[i] ^= 1;
    EXPECT_NE(siphash13(a, as_bytes(changed)), siphash13(a, as_bytes(text)));
  }
  // The length is hashed too: trailing zero bytes count.
  EXPECT_NE(siphash13(a, as_bytes(std::string(7, '\0'))), siphash13(a, as_bytes(std::string(8, '\0'))));
  EXPECT_EQ(keyed_hash(text), keyed_hash(std::string(text)));
}

}  // namespace
}  // namespace qx
