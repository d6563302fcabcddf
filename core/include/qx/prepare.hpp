#pragma once
// The core's process-wide state, made before any thread works: the program
// (the Python module, at import) calls prepare() first. Made on first use
// instead, one thread could be halfway through making it (inside libcrypto's
// own initialisation, holding its locks) while another calls fork(): the
// child would get that state half made, with no thread to finish it, and
// wait for ever.

#include <cstdint>
#include <string_view>

#include "qx/base/result.hpp"

namespace qx {

enum class PrepareError : std::uint8_t {
  ThreadExitKey,  // the process has no pthread key left
};

/// The fixed message of a PrepareError kind.
[[nodiscard]] std::string_view message(PrepareError error) noexcept;

/// Makes the process hash key, libcrypto's algorithms for m1 and the thread
/// key that frees per-thread storage. A libcrypto without one of the
/// algorithms is no failure here: m1 calls report it, as they would anyway.
/// Safe to call again, from any thread. Error: PrepareError::ThreadExitKey
/// ("no pthread key left for freeing per-thread storage at thread exit").
[[nodiscard]] Status<PrepareError> prepare() noexcept;

/// What is made so far (for tests); makes nothing.
struct PreparedState {
  bool hash_key;
  bool crypto_algorithms;
  bool thread_exit_key;
};
[[nodiscard]] PreparedState prepared_state() noexcept;

}  // namespace qx
