#include "qx/base/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
