#include "qx/base/thread_slot.hpp"

#include <cxxabi.h>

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
void close(void* raw) noexcept {
  auto* block = static_cast<Block*>(raw);
  block->closing = true;
  while (block->made > 0) {
    const std::size_t index = block->made_order[--block->made];
    destroyers[index](std::exchange(block->objects[index], nullptr));
  }
  current = reinterpret_cast<Block*>(kGone);
  delete block;
}

}  // namespace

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
  // What the compiler itself calls for a thread_local with a destructor:
  // `close` runs when the thread exits (at exit() for the main thread), in
  // reverse order of registration with the thread's other thread_locals.
  if (abi::__cxa_thread_atexit(&close, made.get(), &__dso_handle) != 0) throw std::bad_alloc();
  current = made.release();
  return current;
}

}  // namespace qx::thread_block
