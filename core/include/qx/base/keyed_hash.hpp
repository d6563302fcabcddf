#pragma once
// SipHash keyed with a random key drawn once per process: the hash for keys
// that come from the network. Without the key an attacker cannot choose keys
// that collide, so tables indexed by it stay linear on hostile input, which
// no unkeyed hash (std::hash included) can promise.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qx {

struct SipKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

/// SipHash-c-d of `data` under `key` (SipHash-2-4 is the reference function;
/// the process hash below uses 1-3, as CPython and Rust do for their tables).
template <int CompressionRounds, int FinalRounds>
[[nodiscard]] std::uint64_t siphash(SipKey key, std::string_view data) noexcept;

extern template std::uint64_t siphash<1, 3>(SipKey, std::string_view) noexcept;
extern template std::uint64_t siphash<2, 4>(SipKey, std::string_view) noexcept;

/// The key of this process: random (from the kernel), fixed once read.
[[nodiscard]] SipKey process_hash_key() noexcept;

/// SipHash-1-3 of `data` under the process key.
[[nodiscard]] std::uint64_t keyed_hash(std::string_view data) noexcept;

}  // namespace qx
