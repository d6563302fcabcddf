#include "qx/base/thread_slot.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

// This object's handle, which keeps it loaded while a thread still has to
// destroy its block.
extern "C" void* __dso_handle;

namespace qx::thread_block {
namespace {

// Written while the program (or the shared object) is loaded, before any
// thread can reach a slot.
constinit std::atomic<std::size_t> registered{0};
constinit std::array<Destroy, kSlots> destroyers{};

// The last made is destroyed first, so an object's destructor may still use
// the objects made before it; one it asks for anew is refused (null).
//
// Two routes lead here, the thread-exit list and the exit key, and only the
// first to come closes the block: the other finds it gone (`current` is
// kGone then, never the block's address again).
void close(void* raw) noexcept {
  if (raw != current) return;
  auto* block = static_cast<Block*>(raw);
  block->closing = true;
  while (block->made > 0) {
    const std::size_t index = block->made_order[--block->made];
    destroyers[index](std::exchange(block->objects[index], nullptr));
  }
  current = reinterpret_cast<Block*>(kGone);
  delete block;
}

// glibc destroys a thread's C++ thread_locals (the thread-exit list) before
// it runs the destructors of pthread keys. A thread whose first use of a
// slot comes from a key's destructor is past that list: what open() adds to
// it then never runs. Every block is therefore also the value of this key,
// whose destructor closes it; for any other thread the list has closed the
// block already. The main thread runs no key destructors at exit(), but its
// list runs then.
constexpr std::uint64_t kNoKey = ~std::uint64_t{0};
constinit std::atomic<std::uint64_t> exit_key{kNoKey};

// Made without waiting for anyone: threads that find no key each create one,
// the first stored is kept and the others deleted.
bool exit_key_value(pthread_key_t& out) noexcept {
  std::uint64_t key = exit_key.load(std::memory_order_acquire);
  if (key == kNoKey) [[unlikely]] {
    pthread_key_t made;
    if (pthread_key_create(&made, &close) != 0) return false;
    key = made;
    std::uint64_t first = kNoKey;
    if (!exit_key.compare_exchange_strong(first, key, std::memory_order_acq_rel, std::memory_order_acquire)) {
      pthread_key_delete(made);
      key = first;
    }
  }
  out = static_cast<pthread_key_t>(key);
  return true;
}

}  // namespace

bool make_exit_key() noexcept {
  pthread_key_t key;
  return exit_key_value(key);
}

bool exit_key_made() noexcept { return exit_key.load(std::memory_order_acquire) != kNoKey; }

std::size_t register_slot(Destroy destroy) noexcept {
  const std::size_t index = registered.fetch_add(1, std::memory_order_relaxed);
  if (index >= kSlots) {
    std::fputs("qx::ThreadSlot: more slot types than thread_block::kSlots\n", stderr);
    std::abort();
  }
  destroyers[index] = destroy;
  return index;
}

Block* open() {
  Block* block = current;
  if (reinterpret_cast<std::uintptr_t>(block) == kGone) return nullptr;
  if (block != nullptr) return block->closing ? nullptr : block;
  auto made = std::make_unique<Block>();
  // Without a key (none left in the process) a thread past its exit list
  // keeps its block for good, as one would without the key at all.
  pthread_key_t key;
  if (exit_key_value(key) && pthread_setspecific(key, made.get()) != 0) throw std::bad_alloc();
  // What the compiler itself calls for a thread_local with a destructor:
  // `close` runs when the thread exits (at exit() for the main thread), in
  // reverse order of registration with the thread's other thread_locals.
  if (abi::__cxa_thread_atexit(&close, made.get(), &__dso_handle) != 0) throw std::bad_alloc();
  current = made.release();
  return current;
}

}  // namespace qx::thread_block
