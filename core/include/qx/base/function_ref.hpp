#pragma once
// FunctionRef: a non-owning reference to something callable, for a callback
// that a function only calls before it returns (C++26's std::function_ref,
// reduced to what the core needs). No allocation, two words; the callable
// must outlive the reference, so pass a lambda straight to the call.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace qx {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& callable) noexcept  // NOLINT(google-explicit-constructor): a lambda converts at the call
      : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* target, Args... args) -> R {
          auto& function = *static_cast<std::remove_reference_t<F>*>(target);
          if constexpr (std::is_void_v<R>) {
            std::invoke(function, std::forward<Args>(args)...);
          } else {
            return std::invoke(function, std::forward<Args>(args)...);
          }
        }) {}

  R operator()(Args... args) const { return call_(callable_, std::forward<Args>(args)...); }

 private:
  void* callable_;
  R (*call_)(void*, Args...);
};

}  // namespace qx
