#include "qx/base/shared_bytes.hpp"
#include "qx/base/wire_error.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qx {
namespace {

TEST(SharedBytes, CopiesShareOneBlockAndSlicesKeepItAlive) {
  SharedBytes slice;
  {
    SharedBytes a = SharedBytes::copy_of(std::string_view("hello world"));
    SharedBytes b = a;
    EXPECT_TRUE(a.shares_block_with(b));
    EXPECT_EQ(b.text(), "hello world");
    slice = a.slice(6, 5);
  }
  EXPECT_EQ(slice.text(), "world");
}

TEST(SharedBytes, StaticDataNeedsNoBlock) {
  static constexpr std::string_view kText = "static";
  SharedBytes s = SharedBytes::from_static(kText);
  EXPECT_EQ(s.data(), reinterpret_cast<const std::uint8_t*>(kText.data()));
  SharedBytes copy = s;
  EXPECT_EQ(copy.text(), "static");
  EXPECT_TRUE(SharedBytes::copy_of(std::string_view()).empty());
}

TEST(SharedBytesThreads, ConcurrentCopiesAndReleases) {
  SharedBytes root = SharedBytes::copy_of(std::string_view("shared across threads"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&root] {
      for (int i = 0; i < 10000; ++i) {
        SharedBytes local = root;
        SharedBytes part = local.slice(0, 6);
        ASSERT_EQ(part.text(), "shared");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(root.text(), "shared across threads");
}

TEST(WireError, DisplayAndDebugTexts) {
  struct Case {
    WireError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {WireError::truncated(), "truncated wire buffer", "Truncated"},
      {WireError::too_large(), "value too large for wire encoding", "TooLarge"},
      {WireError::invalid("typedmap offset"), "typedmap offset", "Invalid(\"typedmap offset\")"},
      {WireError::invalid("a \"q\" \\ b\n"), "a \"q\" \\ b\n", "Invalid(\"a \\\"q\\\" \\\\ b\\n\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace qx
