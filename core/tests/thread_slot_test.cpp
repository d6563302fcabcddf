#include "qx/base/thread_slot.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qx/base/bytes.hpp"
#include "qx/compress/compress.hpp"

namespace qx {
namespace {

std::atomic<int> live_counters{0};

struct Counter {
  Counter() { live_counters.fetch_add(1); }
  ~Counter() { live_counters.fetch_sub(1); }
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  int uses = 0;
};

// One object per thread, the same one at every call, gone with its thread.
TEST(ThreadSlotThreads, OneObjectPerThreadDestroyedAtExit) {
  Counter* first = ThreadSlot<Counter>::get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ThreadSlot<Counter>::get(), first);
  const int before = live_counters.load();
  Counter* other = nullptr;
  std::thread([&other] {
    other = ThreadSlot<Counter>::get();
    ++other->uses;
    EXPECT_EQ(ThreadSlot<Counter>::get(), other);
  }).join();
  EXPECT_NE(other, first);
  EXPECT_EQ(first->uses, 0);
  EXPECT_EQ(live_counters.load(), before);
}

// Code that runs at thread exit after the object is destroyed finds none.
TEST(ThreadSlotThreads, NullOnceDestroyed) {
  struct Probe {};
  struct AskAtExit {
    bool* found = nullptr;
    ~AskAtExit() { *found = ThreadSlot<Probe>::get() != nullptr; }
  };
  bool found = true;
  std::thread([&found] {
    // Made before the slot's owner, so destroyed after it.
    static thread_local AskAtExit at_exit;
    at_exit.found = &found;
    ASSERT_NE(ThreadSlot<Probe>::get(), nullptr);
  }).join();
  EXPECT_FALSE(found);
}

// Past that point get_or gives the caller an object of its own, destroyed
// with the caller's holder; the thread's is not made again.
TEST(ThreadSlotThreads, GetOrMakesTheCallersOwnOnceDestroyed) {
  struct AskAtExit {
    int* seen = nullptr;
    ~AskAtExit() {
      std::unique_ptr<Counter> own;
      Counter& counter = ThreadSlot<Counter>::get_or(own);
      ++counter.uses;
      *seen = own.get() == &counter ? counter.uses : -1;
      if (ThreadSlot<Counter>::get() != nullptr) *seen = -2;
    }
  };
  const int before = live_counters.load();
  int seen = 0;
  std::thread([&seen] {
    static thread_local AskAtExit at_exit;
    at_exit.seen = &seen;
    std::unique_ptr<Counter> unused;
    EXPECT_EQ(&ThreadSlot<Counter>::get_or(unused), ThreadSlot<Counter>::get());
    EXPECT_EQ(unused, nullptr);
  }).join();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(live_counters.load(), before);
}

// At thread exit the last object made is destroyed first: its destructor may
// still use an object made before it, and one it asks for anew is refused.
TEST(ThreadSlotThreads, DestroyedInReverseOrderOfMaking) {
  static std::vector<std::string> log;
  struct First {
    ~First() { log.emplace_back("first"); }
  };
  struct Unmade {};
  struct Second {
    ~Second() {
      log.emplace_back(ThreadSlot<First>::get() != nullptr ? "second sees first" : "second alone");
      log.emplace_back(ThreadSlot<Unmade>::get() == nullptr ? "no new object" : "a new object");
    }
  };
  log.clear();
  std::thread([] {
    ASSERT_NE(ThreadSlot<First>::get(), nullptr);
    ASSERT_NE(ThreadSlot<Second>::get(), nullptr);
  }).join();
  EXPECT_EQ(log, (std::vector<std::string>{"second sees first", "no new object", "first"}));
}

// glibc runs pthread key destructors after a thread's C++ thread_locals: a
// thread whose first use comes from one still has its objects destroyed.
TEST(ThreadSlotThreads, FirstUseFromAKeyDestructorIsDestroyed) {
  static std::atomic<bool> made{false};
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, [](void*) { made = ThreadSlot<Counter>::get() != nullptr; }), 0);
  const int before = live_counters.load();
  std::thread([key] { pthread_setspecific(key, &made); }).join();
  pthread_key_delete(key);
  EXPECT_TRUE(made.load());
  EXPECT_EQ(live_counters.load(), before);
}

// Compression keeps its contexts in a slot; at thread exit, once they are
// freed, a call makes and frees contexts of its own.
TEST(ThreadSlotThreads, CompressionAfterTheContextsAreGone) {
  struct CompressAtExit {
    bool* same = nullptr;
    ~CompressAtExit() {
      constexpr std::string_view kText = "late text, late text, late text, late text";
      const ByteView body(reinterpret_cast<const std::uint8_t*>(kText.data()), kText.size());
      ByteBuffer frame;
      if (!compress(body, {1, 0, 0, 1}, frame)) return;
      auto back = decompress(frame.view());
      *same = back && std::ranges::equal(back->view(), body);
    }
  };
  bool same = false;
  std::thread([&same] {
    static thread_local CompressAtExit at_exit;
    at_exit.same = &same;
    ByteBuffer warm;
    ASSERT_TRUE(compress(ByteView(), {1, 0, 0, 1}, warm));
  }).join();
  EXPECT_TRUE(same);
}

}  // namespace
}  // namespace qx
