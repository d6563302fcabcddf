#include "qx/base/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <thread>

namespace qx {
namespace {

struct TestScratch;

TEST(ScratchLease, KeepsCapacityAndNeverSharesABuffer) {
  const std::uint8_t* first = nullptr;
  {
    ScratchLease<TestScratch> lease;
    lease.buffer().append(std::string_view("hello"));
    lease.buffer().reserve(4096);
    first = lease.buffer().data();
  }
  ScratchLease<TestScratch> outer;
  EXPECT_EQ(outer.buffer().size(), 0u);         // handed out empty
  EXPECT_GE(outer.buffer().capacity(), 4096u);  // with the capacity it grew to
  EXPECT_EQ(outer.buffer().data(), first);
  outer.buffer().append(std::string_view("outer"));
  {
    // A nested lease of the same slot gets a buffer of its own.
    ScratchLease<TestScratch> inner;
    EXPECT_NE(inner.buffer().data(), outer.buffer().data());
    inner.buffer().append(std::string_view("inner"));
  }
  EXPECT_TRUE(std::ranges::equal(outer.buffer().view(), as_bytes(std::string_view("outer"))));
}

// A buffer that reached the slot's limit is kept; one grown past it is freed.
template <class Lease>
void expect_kept_up_to_the_limit() {
  {
    Lease lease;
    lease.buffer().reserve(Lease::kKeepLimit);
  }
  {
    Lease kept;
    EXPECT_EQ(kept.buffer().capacity(), Lease::kKeepLimit);
    kept.buffer().reserve(Lease::kKeepLimit + 1);
  }
  Lease next;
  EXPECT_LT(next.buffer().capacity(), Lease::kKeepLimit);
}

TEST(ScratchLease, FreesABufferGrownPastTheLimit) {
  struct Big;
  static_assert(ScratchLease<Big>::kKeepLimit == kScratchKeepLimit);
  expect_kept_up_to_the_limit<ScratchLease<Big>>();
  struct Small;
  expect_kept_up_to_the_limit<ScratchLease<Small, 4096>>();
}

// One call: leases the slot, writes `bytes`, gives it back. Returns the
// capacity the lease found.
template <class Lease>
std::size_t call_writing(std::size_t bytes) {
  Lease lease;
  const std::size_t found = lease.buffer().capacity();
  (void)lease.buffer().extend(bytes);
  return found;
}

// One large call leaves nothing past the limit on the thread, however many
// small calls came before or come after it.
TEST(ScratchLease, OneLargeCallKeepsNothingLarge) {
  struct Once;
  using Lease = ScratchLease<Once, 4096>;
  constexpr std::size_t kLimit = Lease::kKeepLimit;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (std::size_t call = 0; call < 3 * Lease::kRecentLeases; ++call) (void)call_writing<Lease>(100);
    (void)call_writing<Lease>(3 * kLimit);
    EXPECT_LE(call_writing<Lease>(0), kLimit);
  }
}

// A buffer past the limit stays while calls need at least half of it, and is
// let go once none of the last kRecentLeases to 2 * kRecentLeases did.
TEST(ScratchLease, KeepsALargeBufferWhileCallsNeedIt) {
  struct Need;
  using Lease = ScratchLease<Need, 4096>;
  constexpr std::size_t kLimit = Lease::kKeepLimit;
  constexpr std::size_t kRecent = Lease::kRecentLeases;
  (void)call_writing<Lease>(3 * kLimit);
  (void)call_writing<Lease>(3 * kLimit);
  const std::size_t grown = call_writing<Lease>(3 * kLimit);
  ASSERT_GT(grown, kLimit);
  for (std::size_t call = 0; call < 3 * kRecent; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(call_writing<Lease>(call % 2 == 0 ? grown / 2 : 3 * kLimit), grown);
  }

  std::size_t kept_for = 0;
  while (call_writing<Lease>(100) == grown) {
    ++kept_for;
    ASSERT_LE(kept_for, 2 * kRecent);
  }
  EXPECT_GE(kept_for, kRecent);
  EXPECT_LE(call_writing<Lease>(0), kLimit);

  // A smaller need than before: the buffer follows it down.
  (void)call_writing<Lease>(8 * kLimit);
  for (std::size_t call = 0; call < 2 * kRecent + 1; ++call) (void)call_writing<Lease>(kLimit + 1);
  const std::size_t followed = call_writing<Lease>(0);
  EXPECT_GT(followed, kLimit);
  EXPECT_LE(followed, 2 * (kLimit + 1));
}

// A nested lease, on a buffer of its own, leaves the slot's record of what
// calls need alone.
TEST(ScratchLease, NestedLeaseLeavesTheSlotAlone) {
  struct Nested;
  using Lease = ScratchLease<Nested, 4096>;
  {
    Lease outer;
    (void)outer.buffer().extend(100);
    Lease inner;
    (void)inner.buffer().extend(4 * Lease::kKeepLimit);
  }
  for (std::size_t call = 0; call < 2 * Lease::kRecentLeases + 1; ++call) {
    EXPECT_LE(call_writing<Lease>(100), Lease::kKeepLimit);
  }
}

// At thread exit, once the slot is destroyed, a lease still works, on a
// buffer of its own.
TEST(ScratchLease, LeaseAfterTheSlotIsGoneGetsAFreshBuffer) {
  struct ExitScratch;
  struct LeaseAtExit {
    std::size_t* capacity = nullptr;
    ~LeaseAtExit() {
      ScratchLease<ExitScratch> lease;
      *capacity = lease.buffer().capacity();
      lease.buffer().append(std::string_view("late"));
    }
  };
  std::size_t capacity = 1;
  std::thread([&capacity] {
    // Made before the slot, so destroyed after it.
    static thread_local LeaseAtExit at_exit;
    at_exit.capacity = &capacity;
    ScratchLease<ExitScratch> lease;
    lease.buffer().reserve(4096);
  }).join();
  EXPECT_EQ(capacity, 0u);
}

}  // namespace
}  // namespace qx
