#include "qx/base/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <string>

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
    EXPECT_EQ((siphash<1, 3>(SipKey{0, 0}, c.text)), c.hash);
  }
}

TEST(KeyedHash, ProcessKeyIsFixedAndNotZero) {
  const SipKey a = process_hash_key(), b = process_hash_key();
  EXPECT_EQ(a.k0, b.k0);
  EXPECT_EQ(a.k1, b.k1);
  EXPECT_FALSE(a.k0 == 0 && a.k1 == 0);
  EXPECT_EQ(keyed_hash("key"), (siphash<1, 3>(a, "key")));
}

}  // namespace
}  // namespace qx
