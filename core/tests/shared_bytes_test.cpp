/*
 * Exercises SharedBytes handles together with the block helpers and the WireError texts. Copies
 * and slices share one block that stays alive until the last handle is dropped, and static data is
 * pointed at without any block. Adopted bytes carry a release function and context: the release
 * runs once when the last handle goes, unless take_adopted hands the context back from the only
 * handle. make_block, grow_block and shrink_block are checked both with the core's own blocks (a
 * null maker) and with a maker whose blocks are copied to change size, counting how many blocks it
 * makes. A Writer fills a reserved block, and finish freezes what was written.
 */
#include "qx/base/shared_bytes.hpp"
#include "qx/base/wire_error.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace qx {
namespace {

TEST(SharedBytes, CopiesShareOneBlockAndSlicesKeepItAlive) {
  // Declared outside the inner scope so it outlives a and b, and it must still read "world" after
  // both are gone.
  SharedBytes slice;
  {
    SharedBytes a = SharedBytes::copy_of(std::string_view("hello world"));
    SharedBytes b = a;
    EXPECT_TRUE(a.shares_block_with(b));
    EXPECT_EQ(b.text(), "hello world");
    // Offset 6, length 5 of "hello world" gives "world".
    slice = a.slice(6, 5);
  }
  EXPECT_EQ(slice.text(), "world");
}

TEST(SharedBytes, StaticDataNeedsNoBlock) {
  static constexpr std::string_view kText = "static";
  SharedBytes s = SharedBytes::from_static(kText);
  // The handle points straight at the static characters; no bytes are copied.
  EXPECT_EQ(s.data(), reinterpret_cast<const std::uint8_t*>(kText.data()));
  SharedBytes copy = s;
  EXPECT_EQ(copy.text(), "static");
  EXPECT_TRUE(SharedBytes::copy_of(std::string_view()).empty());
}

// Global count of calls to count_adopted_release; each test resets it and compares it with the
// per-test counter passed as context.
int adopted_releases = 0;
void count_adopted_release(void* context) noexcept {
  ++adopted_releases;
  *static_cast<int*>(context) += 1;
}
// Same signature but a different function: adopted_context and take_adopted match on the release
// function, so asking with this one finds nothing.
void other_release(void*) noexcept {}

TEST(SharedBytes, AdoptedBytesReleaseTheirOwnerOnceWhenTheLastHandleGoes) {
  static constexpr std::string_view kOwned = "owned elsewhere";
  int released = 0;
  adopted_releases = 0;
  SharedBytes slice;
  {
    SharedBytes a = SharedBytes::adopt(as_bytes(kOwned), &count_adopted_release, &released);
    EXPECT_EQ(a.data(), reinterpret_cast<const std::uint8_t*>(kOwned.data()));  // not copied
    EXPECT_EQ(a.adopted_context(&count_adopted_release), &released);
    EXPECT_EQ(a.adopted_context(&other_release), nullptr);
    SharedBytes b = a;
    // Offset 6, length 9 of "owned elsewhere" is "elsewhere"; the slice carries the same owner as
    // a.
    slice = b.slice(6, 9);
    EXPECT_EQ(slice.adopted_context(&count_adopted_release), &released);
  }
  // a and b are gone, but the slice still holds the adopted bytes, so the release has not run yet.
  EXPECT_EQ(released, 0);
  EXPECT_EQ(slice.text(), "elsewhere");
  slice = SharedBytes();
  // Dropping the last handle ran the release exactly once, with the adopted context.
  EXPECT_EQ(released, 1);
  EXPECT_EQ(adopted_releases, 1);
  // Bytes copied into a block of their own have no adopted owner.
  EXPECT_EQ(SharedBytes::copy_of(kOwned).adopted_context(&count_adopted_release), nullptr);
}

TEST(SharedBytes, AdoptedBytesAreTakenBackOnlyFromTheirOnlyHandle) {
  static constexpr std::string_view kOwned = "owned elsewhere";
  int released = 0;
  SharedBytes a = SharedBytes::adopt(as_bytes(kOwned), &count_adopted_release, &released);
  EXPECT_EQ(a.take_adopted(&other_release), nullptr);
  SharedBytes b = a;
  EXPECT_EQ(a.take_adopted(&count_adopted_release), nullptr);  // b holds it too
  b = SharedBytes();
  // a is now the only handle, so take_adopted returns the context and leaves a empty.
  EXPECT_EQ(a.take_adopted(&count_adopted_release), &released);
  EXPECT_TRUE(a.empty());
  a = SharedBytes();
  // After take_adopted, dropping a does not call the release function.
  EXPECT_EQ(released, 0);  // the owner is the caller's again
  EXPECT_EQ(SharedBytes::copy_of(kOwned).take_adopted(&count_adopted_release), nullptr);
}

// Blocks from a maker that does not cut its own: shrink() copies.
class CountingBlocks final : public BlockMaker {
 public:
  // Each block is made by make_block with no maker, but because it comes through this maker, the
  // expected counts below show shrink_block and grow_block making a new block and copying.
  FreshBlock make(std::size_t size) const override {
    ++made;
    return make_block(nullptr, size);
  }
  mutable int made = 0;
};

// A block sized for the most a writer might write is cut to what it wrote,
// the bytes kept: in place for the core's own blocks, by a copy into a new
// block from a maker that cannot cut its own, to no block at all for 0.
TEST(SharedBytes, BlocksAreCutToWhatWasWritten) {
  CountingBlocks counting;
  // The null maker stands for the core's own blocks.
  for (const BlockMaker* maker : {static_cast<const BlockMaker*>(nullptr), static_cast<const BlockMaker*>(&counting)}) {
    SCOPED_TRACE(maker == nullptr ? "own blocks" : "a maker's blocks");
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{1} << 20}) {
      SCOPED_TRACE(size);
      counting.made = 0;
      // Every block starts with 1 MiB + 17 bytes of room and is then cut down to size.
      FreshBlock block = make_block(maker, (std::size_t{1} << 20) + 17);
      // The i * 7 pattern lets each kept byte be checked after a move or copy.
      for (std::size_t i = 0; i < size; ++i) block.room[i] = static_cast<std::uint8_t>(i * 7);
      shrink_block(maker, block, size);
      ASSERT_EQ(block.bytes.size(), size);
      EXPECT_EQ(block.room, size == 0 ? nullptr : block.bytes.data());
      for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(block.bytes[i], static_cast<std::uint8_t>(i * 7)) << i;
      if (maker != nullptr) {
        // One make for the starting block; for a nonzero size shrink_block makes a second block
        // and copies into it, and for 0 it makes none.
        EXPECT_EQ(counting.made, size == 0 ? 1 : 2);
      }
    }
  }
}

// A block a writer outgrows is enlarged, the bytes written kept: by the
// allocator for the core's own blocks, by a copy into a new block from a
// maker that cannot resize its own; from no block at all, a new one.
TEST(SharedBytes, BlocksGrowKeepingWhatWasWritten) {
  CountingBlocks counting;
  for (const BlockMaker* maker : {static_cast<const BlockMaker*>(nullptr), static_cast<const BlockMaker*>(&counting)}) {
    SCOPED_TRACE(maker == nullptr ? "own blocks" : "a maker's blocks");
    for (std::size_t written : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
      SCOPED_TRACE(written);
      counting.made = 0;
      FreshBlock block = make_block(maker, 4096);
      for (std::size_t i = 0; i < written; ++i) block.room[i] = static_cast<std::uint8_t>(i * 7);
      const std::size_t larger = (std::size_t{1} << 20) + 17;
      grow_block(maker, block, larger, written);
      ASSERT_EQ(block.bytes.size(), larger);
      EXPECT_EQ(block.room, block.bytes.data());
      for (std::size_t i = 0; i < written; ++i) ASSERT_EQ(block.room[i], static_cast<std::uint8_t>(i * 7)) << i;
      // Writing the last byte shows the whole enlarged block is usable room.
      block.room[larger - 1] = 1;  // all of it is room
      shrink_block(maker, block, written);
      EXPECT_EQ(block.bytes.size(), written);
      if (maker != nullptr) {
        // The starting block and the grown copy make two; shrinking to a nonzero size copies into
        // a third.
        EXPECT_EQ(counting.made, written == 0 ? 2 : 3);
      }
    }
  }
  FreshBlock none;
  // Growing an empty FreshBlock makes a new block of the requested size.
  grow_block(nullptr, none, 10, 0);
  EXPECT_EQ(none.bytes.size(), 10u);
}

TEST(SharedBytes, WriterFreezesWhatWasWritten) {
  SharedBytes::Writer w;
  EXPECT_EQ(w.data(), nullptr);
  w.reserve(100000);
  std::memset(w.data(), 'x', 10);
  w.set_size(10);
  SharedBytes frozen = w.finish();
  EXPECT_EQ(frozen.text(), "xxxxxxxxxx");
  // finish moves the bytes out and leaves the writer at size 0.
  EXPECT_EQ(w.size(), 0u);
  SharedBytes::Writer empty;
  empty.reserve(8);
  // A writer that reserved room but set no size freezes to an empty handle.
  EXPECT_TRUE(empty.finish().empty());
}

TEST(SharedBytesThreads, ConcurrentCopiesAndReleases) {
  SharedBytes root = SharedBytes::copy_of(std::string_view("shared across threads"));
  std::vector<std::thread> threads;
  // Eight threads each copy and slice one root 10000 times, concurrently taking and dropping
  // handles on one block; afterwards the root must be unchanged.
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
  // display gives the message unchanged, while debug wraps an invalid message as Invalid("...")
  // with quote, backslash and newline escaped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace qx
