#pragma once
// m1: a deterministic two-layer AEAD under a caller's key. Every key, nonce
// and the associated data of both layers come from the key alone (KMAC256),
// so equal plaintexts under one key give equal blobs.
//
//   blob of an n-byte plaintext (n + 32 bytes):
//   +--------------------------------------+----------------+
//   | AES-256-GCM ciphertext (n + 16)      | GCM tag (16)   |
//   +--------------------------------------+----------------+
//   the GCM plaintext is ChaCha20-Poly1305(plaintext) || Poly1305 tag (16)

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/m1/kmac.hpp"

namespace qx::m1 {

enum class M1Error : std::uint8_t {
  Aead = 0,         // "m1 AEAD authentication failed"
  NonceLength = 1,  // "m1 nonce length must be 12 bytes"
};

/// The fixed message of an M1Error kind.
[[nodiscard]] std::string_view message(M1Error error) noexcept;

inline constexpr std::size_t kSeedSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kAadSize = 16;
inline constexpr std::size_t kTagSize = 16;
/// Bytes a blob adds to its plaintext: one tag per layer.
inline constexpr std::size_t kOverhead = 2 * kTagSize;

using Seed = std::span<const std::uint8_t, kSeedSize>;

/// The derived key material of both layers. Never copied (a move wipes the
/// source); its destructor overwrites every field with zeros.
struct M1Subkeys {
  std::array<std::uint8_t, kKeySize> chacha_key;
  std::array<std::uint8_t, kKeySize> aes_key;
  std::array<std::uint8_t, kNonceSize> chacha_nonce;
  std::array<std::uint8_t, kNonceSize> aes_nonce;
  std::array<std::uint8_t, kAadSize> aad;

  M1Subkeys() noexcept = default;
  M1Subkeys(M1Subkeys&& other) noexcept;
  M1Subkeys& operator=(M1Subkeys&&) = delete;
  ~M1Subkeys() { clear(); }
  /// Overwrites every field with zeros.
  void clear() noexcept;
};

/// The seeds of a key: seed1 = KMAC256(key, S = key, X = key, 16 bytes),
/// seed2 = KMAC256(key, S = seed1, X = key, 16 bytes).
struct M1Seeds {
  std::array<std::uint8_t, kSeedSize> seed1;
  std::array<std::uint8_t, kSeedSize> seed2;

  M1Seeds() noexcept = default;
  M1Seeds(M1Seeds&& other) noexcept;
  M1Seeds& operator=(M1Seeds&&) = delete;
  ~M1Seeds() { clear(); }
  void clear() noexcept;
};
[[nodiscard]] M1Seeds derive_seeds(ByteView key);

/// root, aad, both keys and both nonces from the key and its seeds; the
/// intermediates (root, seed1 || seed2, key || root) are wiped before it
/// returns. Cannot fail.
[[nodiscard]] M1Subkeys derive_subkeys(ByteView key, Seed seed1, Seed seed2);

/// Seals `plain` under `key` into `out`, which must hold exactly
/// plain.size() + kOverhead bytes and must not overlap `plain`.
/// Error: M1Error::Aead only when a layer refuses the length (about 2^36 bytes).
[[nodiscard]] Status<M1Error> fast_encrypt_to(ByteView plain, ByteView key, std::span<std::uint8_t> out);

/// Opens `enc` under `key` into `out`, which must hold exactly
/// enc.size() - kOverhead bytes (enc.size() >= kOverhead) and must not
/// overlap `enc`; an `enc` shorter than kOverhead fails whatever `out` is.
/// When authentication fails `out` is zeroed.
/// Error: M1Error::Aead for a wrong key or any changed, missing or added byte.
[[nodiscard]] Status<M1Error> fast_decrypt_to(ByteView enc, ByteView key, std::span<std::uint8_t> out);

/// The blob of `plain` under `key` (plain.size() + 32 bytes), read in place.
/// Error: M1Error::Aead ("m1 AEAD authentication failed") only near the AEAD
/// length limits.
[[nodiscard]] Result<ByteBuffer, M1Error> fast_encrypt(ByteView plain, ByteView key);

/// The plaintext of blob `enc` under `key` (enc.size() - 32 bytes).
/// Error: M1Error::Aead ("m1 AEAD authentication failed") for a wrong key,
/// a changed, missing or added byte, or an input shorter than 32 bytes.
[[nodiscard]] Result<ByteBuffer, M1Error> fast_decrypt(ByteView enc, ByteView key);

}  // namespace qx::m1
