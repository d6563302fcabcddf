#pragma once
// One object per thread and type, made at the thread's first use and
// destroyed when the thread exits.
//
// Every slot of the program lives in one heap block per thread, reached
// through a single initial-exec pointer. A shared object with initial-exec
// thread-locals is placed in glibc's static TLS reserve, which every library
// loaded later with dlopen shares (about 1.5 KB on x86-64), so that pointer
// is all the static thread-local storage the slots take, however many there
// are. Reaching an object costs that load, the slot type's index and the
// indexed load, with no call and no initialisation check.
//
// A thread's objects are destroyed with its thread_locals, the last made
// first. A thread that first reaches a slot from a pthread key destructor,
// after its thread_locals are gone, has them destroyed by a key destructor
// of its own instead (make_exit_key).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace qx {

namespace thread_block {

/// Most slot types one program may have.
inline constexpr std::size_t kSlots = 32;
static_assert(kSlots <= 256, "slot indexes are kept in bytes");

using Destroy = void (*)(void*) noexcept;

/// A thread's objects, by slot index, and the order they were made in.
struct Block {
  std::array<void*, kSlots> objects{};
  std::array<std::uint8_t, kSlots> made_order{};
  std::size_t made = 0;
  bool closing = false;  // the thread is exiting: objects are being destroyed
};

/// Marks a thread whose block is destroyed; never a heap address.
inline constexpr std::uintptr_t kGone = 1;

/// The calling thread's block: null before its first use, kGone once
/// destroyed. Trivially destructible, so it can still be read while the
/// thread's other objects are destroyed.
[[gnu::tls_model("initial-exec")]] inline constinit thread_local Block* current = nullptr;

/// Gives a slot type its index, at load time. Aborts past kSlots.
std::size_t register_slot(Destroy destroy) noexcept;

/// The calling thread's block, made (and its destruction at thread exit
/// arranged) on first use; null once the thread is exiting.
Block* open();

/// Makes the process's thread key whose destructor frees the block of a
/// thread that first used a slot from another key's destructor (see open);
/// open() makes it too, so calling this first only moves the work. False if
/// the process has no key left. Safe to call from any thread, any number of
/// times.
[[nodiscard]] bool make_exit_key() noexcept;

/// Whether that key exists yet; never makes it.
[[nodiscard]] bool exit_key_made() noexcept;

/// The object in slot `index` of the calling thread, if it has one.
[[nodiscard]] inline void* find(std::size_t index) noexcept {
  Block* block = current;
  return reinterpret_cast<std::uintptr_t>(block) > kGone ? block->objects[index] : nullptr;
}

}  // namespace thread_block

template <class T>
class ThreadSlot {
 public:
  /// The calling thread's object; null once the thread is exiting and it has
  /// been destroyed or was never made (a caller then does without it).
  [[nodiscard]] static T* get() {
    if (void* object = thread_block::find(index_)) [[likely]] return static_cast<T*>(object);
    return open();
  }

  /// The calling thread's object or, once the thread is exiting and has
  /// none (see get), a new one kept in `own` for the caller alone: code that
  /// may run that late works the same, only without what the thread's
  /// object keeps between calls.
  [[nodiscard]] static T& get_or(std::unique_ptr<T>& own) {
    if (T* object = get()) [[likely]] return *object;
    own = std::make_unique<T>();
    return *own;
  }

 private:
  static_assert(std::is_nothrow_destructible_v<T>);

  static void destroy(void* object) noexcept { delete static_cast<T*>(object); }

  [[gnu::cold, gnu::noinline]] static T* open() {
    thread_block::Block* block = thread_block::open();
    if (block == nullptr) return nullptr;
    auto object = std::make_unique<T>();
    block->objects[index_] = object.get();
    block->made_order[block->made++] = static_cast<std::uint8_t>(index_);
    return object.release();
  }

  static inline const std::size_t index_ = thread_block::register_slot(&destroy);
};

}  // namespace qx
