#include "qx/prepare.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "qx/base/keyed_hash.hpp"

namespace qx {
namespace {

// Once prepare() returns, everything it makes exists; calling it again
// changes nothing.
TEST(Prepare, MakesTheProcessWideState) {
  ASSERT_TRUE(prepare());
  const PreparedState state = prepared_state();
  EXPECT_TRUE(state.hash_key);
  EXPECT_TRUE(state.crypto_algorithms);
  EXPECT_TRUE(state.thread_exit_key);
  const SipKey key = process_hash_key();
  ASSERT_TRUE(prepare());
  EXPECT_EQ(process_hash_key().k0, key.k0);
  EXPECT_EQ(process_hash_key().k1, key.k1);
}

// Threads that prepare at once (each making the thread key, one kept) agree.
TEST(PrepareThreads, ConcurrentCallsAgree) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<SipKey> keys(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      EXPECT_TRUE(prepare());
      keys[static_cast<std::size_t>(i)] = process_hash_key();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const SipKey& key : keys) {
    EXPECT_EQ(key.k0, keys[0].k0);
    EXPECT_EQ(key.k1, keys[0].k1);
  }
  EXPECT_TRUE(prepared_state().thread_exit_key);
}

}  // namespace
}  // namespace qx
