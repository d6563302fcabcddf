/*
 * Hashes byte strings with SipHash under one key per process, so hash values differ between
 * processes and starts. The key is drawn lazily on the first call to process_hash_key, from
 * getrandom or else from a seed of clock, pid and a stack address. It then stays fixed for the
 * process. keyed_hash runs the 1-3 round variant with it, and process_hash_key_drawn tells whether
 * the draw has happened yet.
 */
#include "qx/base/keyed_hash.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>

namespace qx {
namespace {

// Set once the key is drawn.
constinit std::atomic<bool> key_drawn{false};

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// Reads 8 bytes as a little-endian word whatever the host's byte order, through memcpy so the
// pointer needs no alignment.
std::uint64_t load_le64(const char* at) noexcept {
  std::uint64_t value;
  std::memcpy(&value, at, 8);
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

std::uint64_t splitmix(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

SipKey draw_key() noexcept {
  SipKey key{};
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&key);
  // getrandom may return fewer bytes than asked, so the loop keeps filling. It stops on an error
  // or a zero return, leaving got short so that the fallback below replaces the whole key.
  while (got < sizeof key) {
    ssize_t n = getrandom(bytes + got, sizeof key - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof key) return key;
  // No kernel randomness (a seccomp filter, say): still differ per process
  // and per start, which is all the key has to do against a remote sender.
  std::uint64_t state = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        static_cast<std::uint64_t>(getpid()) << 32 ^ reinterpret_cast<std::uintptr_t>(&got);
  return {splitmix(state), splitmix(state)};
}

}  // namespace

template <int CompressionRounds, int FinalRounds>
std::uint64_t siphash(SipKey key, std::string_view data) noexcept {
  SipState s{key.k0 ^ 0x736f6d6570736575u, key.k1 ^ 0x646f72616e646f6du, key.k0 ^ 0x6c7967656e657261u,
             key.k1 ^ 0x7465646279746573u};
  const char* at = data.data();
  const std::size_t blocks = data.size() / 8;
  for (std::size_t i = 0; i < blocks; ++i, at += 8) {
    const std::uint64_t m = load_le64(at);
    s.v3 ^= m;
    for (int r = 0; r < CompressionRounds; ++r) s.round();
    s.v0 ^= m;
  }
  // The last word holds the length's low byte at the top and the 0 to 7 trailing bytes at the
  // bottom; for 11 bytes, one block is read and the last word is 11<<56 plus the 3 tail bytes.
  std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
  for (std::size_t i = 0; i < data.size() % 8; ++i) last |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
  s.v3 ^= last;
  for (int r = 0; r < CompressionRounds; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < FinalRounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template std::uint64_t siphash<1, 3>(SipKey, std::string_view) noexcept;
template std::uint64_t siphash<2, 4>(SipKey, std::string_view) noexcept;

SipKey process_hash_key() noexcept {
  static const SipKey key = [] {
    const SipKey drawn = draw_key();
    // Set inside the one-time initialiser of the static, which the language runs once even when
    // the first calls race.
    key_drawn.store(true, std::memory_order_release);
    return drawn;
  }();
  return key;
}

bool process_hash_key_drawn() noexcept { return key_drawn.load(std::memory_order_acquire); }

std::uint64_t keyed_hash(std::string_view data) noexcept { return siphash<1, 3>(process_hash_key(), data); }

}  // namespace qx
