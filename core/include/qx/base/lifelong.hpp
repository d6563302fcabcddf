#pragma once
// Storage for a process-wide object that lives as long as the process: made
// at constant initialisation, never destroyed. exit() destroys objects of
// static storage while other threads may still run (a pool joined by a
// static destructor of the program); anything such a thread can reach, its
// own exit included, must still be there, so it is never destroyed at all.

#include <type_traits>

namespace qx {

template <class T>
class Lifelong {
 public:
  constexpr Lifelong() noexcept(std::is_nothrow_default_constructible_v<T>) : value_() {}
  // Empty on purpose: the object outlives every thread. With nothing to do,
  // the compiler registers no destructor at all.
  ~Lifelong() {}
  Lifelong(const Lifelong&) = delete;
  Lifelong& operator=(const Lifelong&) = delete;

  [[nodiscard]] T& operator*() noexcept { return value_; }
  [[nodiscard]] T* operator->() noexcept { return &value_; }
  [[nodiscard]] const T* operator->() const noexcept { return &value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace qx
