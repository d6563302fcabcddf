// The binding layer's Python-free parts: borrow flag, release pool, text
// signatures.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <thread>
#include <vector>

#include "bind/borrow_flag.hpp"
#include "bind/release_pool.hpp"
#include "bind/signature.hpp"
#include "bind/thread_id.hpp"

namespace qx::bind {
namespace {

// Shared borrows add up as a count, so two of them make peek() read 2. Exclusive is granted only
// when that count is zero, and peek() then reads kExclusive. Releasing the exclusive borrow brings
// peek() back to 0.
TEST(BorrowFlag, SharedAndExclusiveExcludeEachOther) {
  BorrowFlag flag;
  ASSERT_TRUE(flag.try_shared());
  ASSERT_TRUE(flag.try_shared());
  EXPECT_EQ(flag.peek(), 2);
  EXPECT_FALSE(flag.try_exclusive());
  flag.release_shared();
  // One shared borrow is still held here (count 1), so exclusive is still refused.
  EXPECT_FALSE(flag.try_exclusive());
  flag.release_shared();
  ASSERT_TRUE(flag.try_exclusive());
  EXPECT_EQ(flag.peek(), BorrowFlag::kExclusive);
  EXPECT_FALSE(flag.try_shared());
  EXPECT_FALSE(flag.try_exclusive());
  flag.release_exclusive();
  EXPECT_EQ(flag.peek(), 0);
  EXPECT_TRUE(flag.try_shared());
}

// Writers take the exclusive borrow and change plain (non-atomic) data;
// readers take shared borrows and check it is never half-written. TSan
// reports a race if a borrow ever lets both in.
TEST(BorrowFlagThreads, BorrowsGuardPlainData) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  BorrowFlag flag;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::atomic<int> writes{0};
  std::atomic<int> torn{0};
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        // Each thread writes on every third round, offset by t, so writes and reads from different
        // threads interleave. A failed try is skipped, not retried, so the number of writes varies
        // from run to run and is counted.
        if ((i + t) % 3 == 0) {
          if (flag.try_exclusive()) {
            // a and b are raised in two separate steps. A reader that sees them differ ran in the
            // middle of a write.
            ++a;
            ++b;
            writes.fetch_add(1, std::memory_order_relaxed);
            flag.release_exclusive();
          }
        } else if (flag.try_shared()) {
          if (a != b) torn.fetch_add(1, std::memory_order_relaxed);
          flag.release_shared();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  // Each exclusive borrow that succeeds raises a once, so a must equal writes exactly. A lost
  // update would show here.
  EXPECT_EQ(a, static_cast<std::uint64_t>(writes.load()));
  EXPECT_EQ(flag.peek(), 0);
}

// These are globals because the pool's release function is a plain function pointer given as a
// template argument and has no context of its own. Each test points release_counts at its own
// counts and clears it at the end.
std::atomic<int> released_total{0};
std::vector<std::atomic<int>>* release_counts = nullptr;

// The item's value is its index into counts. release_counts must be set and every item must be
// below counts.size().
void count_release(int* item) {
  (*release_counts)[static_cast<std::size_t>(*item)].fetch_add(1, std::memory_order_relaxed);
  released_total.fetch_add(1, std::memory_order_relaxed);
}

TEST(ReleasePool, DrainReleasesEachParkedItemOnce) {
  std::vector<std::atomic<int>> counts(3);
  release_counts = &counts;
  // released_total is shared by all tests, so each test resets it.
  released_total = 0;
  std::vector<int> items{0, 1, 2};
  ReleasePool<int, &count_release> pool;
  EXPECT_FALSE(pool.pending());
  for (int& item : items) pool.push(&item);
  EXPECT_TRUE(pool.pending());
  pool.drain();
  EXPECT_FALSE(pool.pending());
  // A second drain on the emptied pool releases nothing, so each count stays at 1.
  pool.drain();
  for (auto& count : counts) EXPECT_EQ(count.load(), 1);
  release_counts = nullptr;
}

// Once retired (the items' owner is gone) the pool drops what it holds and
// whatever comes later, releasing nothing.
TEST(ReleasePool, RetiredPoolReleasesNothing) {
  std::vector<std::atomic<int>> counts(2);
  release_counts = &counts;
  released_total = 0;
  std::vector<int> items{0, 1};
  ReleasePool<int, &count_release> pool;
  pool.push(&items[0]);
  EXPECT_FALSE(pool.retired());
  // Item 0 is dropped without being released. The push that follows is ignored, so pending() stays
  // false and released_total stays 0.
  pool.retire();
  EXPECT_TRUE(pool.retired());
  EXPECT_FALSE(pool.pending());
  pool.push(&items[1]);
  EXPECT_FALSE(pool.pending());
  pool.drain();
  EXPECT_EQ(released_total.load(), 0);
  release_counts = nullptr;
}

// Producers park while consumers drain, as threads without and with a thread
// state would; every item is released exactly once.
TEST(ReleasePoolThreads, ConcurrentParkAndDrain) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 5000;
  std::vector<std::atomic<int>> counts(kProducers * kPerProducer);
  release_counts = &counts;
  released_total = 0;
  std::vector<int> items(counts.size());
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = static_cast<int>(i);
  ReleasePool<int, &count_release> pool;
  std::atomic<bool> producing{true};
  std::barrier start(kProducers + kConsumers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      start.arrive_and_wait();
      // Each producer parks its own range of items. For example, p=2 parks items 10000 to 14999,
      // so no item is parked twice.
      for (int i = 0; i < kPerProducer; ++i) pool.push(&items[static_cast<std::size_t>(p * kPerProducer + i)]);
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (producing.load()) {
        // A stale false from pending() only postpones the drain to a later pass of the loop.
        if (pool.pending()) pool.drain();
      }
    });
  }
  // Producers are joined first, then the consumers are stopped. The final drain picks up items
  // parked after a consumer's last drain.
  for (int p = 0; p < kProducers; ++p) threads[static_cast<std::size_t>(p)].join();
  producing = false;
  for (std::size_t i = kProducers; i < threads.size(); ++i) threads[i].join();
  pool.drain();
  EXPECT_EQ(released_total.load(), kProducers * kPerProducer);
  // ASSERT stops at the first item released twice or never released.
  for (auto& count : counts) ASSERT_EQ(count.load(), 1);
  release_counts = nullptr;
}

TEST(ThreadIdThreads, EachThreadGetsItsOwnNumber) {
  const ThreadId here = current_thread_id();
  EXPECT_EQ(here, current_thread_id());
  ThreadId there = 0;
  std::thread([&] { there = current_thread_id(); }).join();
  // Another thread gets a different id, and 0 is never handed out.
  EXPECT_NE(here, there);
  EXPECT_NE(there, 0u);
}

// Text signatures are parsed at compile time; a bad one does not build.
constexpr ArgSpec kDecode = parse_signature("msgpack_decode(data, raw_str=False)\n--\n\n");
static_assert(kDecode.func == "msgpack_decode" && kDecode.cls.empty());
// raw_str has a default, so only data is required (n_required 1).
static_assert(kDecode.n_positional == 2 && kDecode.n_required == 1 && kDecode.n_kwonly == 0);
static_assert(kDecode.names[0] == "data" && kDecode.names[1] == "raw_str");
static_assert(!kDecode.has_receiver && kDecode.required(0) && !kDecode.required(1));

constexpr ArgSpec kMethod = parse_signature("get($self, key, default=None)\n--\n\n", "Cookies");
static_assert(kMethod.has_receiver && kMethod.cls == "Cookies" && kMethod.n_positional == 2 && kMethod.n_required == 1);

// The comma inside (1, 2) and the one inside the quotes 'x, y' do not split parameters. The '/'
// after a and b sets n_positional_only to 2.
constexpr ArgSpec kMarkers = parse_signature("f(a, b, /, c=(1, 2), *, d, e='x, y')");
static_assert(kMarkers.n_positional == 3 && kMarkers.n_positional_only == 2 && kMarkers.n_required == 2);
// Index 3 is d, the first keyword-only parameter, so required(3) reads bit 0 of kwonly_required.
static_assert(kMarkers.n_kwonly == 2 && kMarkers.required(3) && !kMarkers.required(4));
static_assert(kMarkers.names[3] == "d" && kMarkers.names[4] == "e");

// The func argument replaces the signature's own name. The docstring text after the block is never
// parsed.
constexpr ArgSpec kCtor = parse_signature("Url(url=None)\n--\n\nАдрес.", "Url", "__new__");
static_assert(kCtor.func == "__new__" && kCtor.cls == "Url" && kCtor.n_required == 0 && kCtor.n_positional == 1);

// "$self" sets has_receiver without counting as a parameter.
constexpr ArgSpec kNone = parse_signature("serializable($self)\n--\n\n");
static_assert(kNone.total() == 0 && kNone.has_receiver);

// A default of "..." is only shown, never parsed, so it still makes chunk_size optional.
constexpr ArgSpec kEllipsis = parse_signature("raw($self, chunk_size=...)\n--\n\n");
static_assert(kEllipsis.n_positional == 1 && kEllipsis.n_required == 0);

static_assert(has_signature_block("f(a)\n--\n\ntext"));
static_assert(!has_signature_block("f(a)\ntext"));
static_assert(!has_signature_block("plain text"));
static_assert(signature_name("DomainMatcher()\n--\n\n") == "DomainMatcher");

TEST(Signature, LongestSignatureOfTheModuleFits) {
  // Eight positional parameters fit under kMaxParams (16).
  constexpr ArgSpec spec = parse_signature(
      "QXRequest(method, url, payload=None, cookies=None, transport=None, route=None, origin=None, "
      "payloadSize=None)\n--\n\n",
      "QXRequest", "__new__");
  EXPECT_EQ(spec.n_positional, 8);
  EXPECT_EQ(spec.n_required, 2);
  EXPECT_EQ(spec.names[7], "payloadSize");
}

}  // namespace
}  // namespace qx::bind
