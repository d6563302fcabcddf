#pragma once
// One object per thread, made at the thread's first use and destroyed when
// the thread exits. Reaching it costs one load relative to the thread
// pointer: the pointer and the gone flag are trivially destructible and
// initial-exec (no call, no initialisation check, also in a shared object,
// which is then loaded with static thread-local storage), and both can still
// be read while the thread's other objects are being destroyed. The object
// itself lives on the heap, so the static thread-local block stays a few
// words whatever T holds.

#include <memory>

namespace qx {

template <class T>
class ThreadSlot {
 public:
  /// The calling thread's object; null once it has been destroyed at thread
  /// exit (a caller then does without it).
  [[nodiscard]] static T* get() {
    T* object = object_;
    if (object == nullptr) [[unlikely]] object = open();
    return object;
  }

 private:
  struct Owner {
    std::unique_ptr<T> object;
    Owner() = default;
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    // Marked gone before the object is destroyed, so that code it runs on the
    // way finds no object rather than a dying one.
    ~Owner() {
      object_ = nullptr;
      gone_ = true;
    }
  };

  [[gnu::cold, gnu::noinline]] static T* open() {
    if (gone_) return nullptr;
    static thread_local Owner owner;
    owner.object = std::make_unique<T>();
    object_ = owner.object.get();
    return object_;
  }

  [[gnu::tls_model("initial-exec")]] static inline constinit thread_local T* object_ = nullptr;
  [[gnu::tls_model("initial-exec")]] static inline constinit thread_local bool gone_ = false;
};

}  // namespace qx
