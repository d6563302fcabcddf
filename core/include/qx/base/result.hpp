#pragma once
// Core errors are values: every fallible core operation returns a Result.
// Bad input never throws; only a broken internal invariant does (InternalError).

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace qx {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
using Status = std::expected<void, E>;

template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

/// A broken invariant of the system itself (never bad input). Only the
/// module's call guard catches it; Python sees it as PanicException.
class InternalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qx
