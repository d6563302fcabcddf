#pragma once
// Internal: the libcrypto objects m1 uses and the cSHAKE256 sponge that
// KMAC256 is built on.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "qx/base/bytes.hpp"

namespace qx::m1::detail {

/// Fetched once per process and never released: fetching per call costs
/// more than sealing a short message.
struct Algorithms {
  EVP_MD* kmac_keccak;  // Keccak[512] with the cSHAKE padding, extendable output
  EVP_MD* shake;        // SHAKE256, for cSHAKE with empty N and S
  EVP_CIPHER* aes_gcm;
  EVP_CIPHER* chacha_poly;
};
const Algorithms& algorithms();

/// Overwrites secrets in a way the compiler may not drop.
inline void wipe(void* data, std::size_t size) noexcept { OPENSSL_cleanse(data, size); }

/// A fixed-size secret that wipes itself.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes;
  Secret() noexcept = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(bytes.data(), N); }
  std::uint8_t* data() noexcept { return bytes.data(); }
  [[nodiscard]] ByteView view() const noexcept { return {bytes.data(), N}; }
};

inline constexpr std::size_t kRate = 136;  // Keccak[512] rate in bytes

/// cSHAKE256 over one libcrypto context. start() absorbs N and S, absorb()
/// the data, squeeze() ends the computation; the context can then start again
/// or take a copy of another state, without new allocations. The library
/// keeps the state and clears it when the context is freed.
class Sponge {
 public:
  Sponge();
  /// S is custom || custom_tail (a concatenation never built in memory).
  Sponge(ByteView function_name, ByteView custom, ByteView custom_tail = {}) : Sponge() {
    start(function_name, custom, custom_tail);
  }
  Sponge(const Sponge&) = delete;
  Sponge& operator=(const Sponge&) = delete;
  ~Sponge();

  void start(ByteView function_name, ByteView custom, ByteView custom_tail = {});
  /// Takes the state of `other` (a shared prefix absorbed once).
  void copy_from(const Sponge& other);
  void absorb(ByteView data);
  /// bytepad(encode_string(s), 136): KMAC's key block.
  void absorb_padded_string(ByteView s);
  /// Squeezes out.size() bytes; start() or copy_from() must come before
  /// the next absorb.
  void squeeze(std::span<std::uint8_t> out);

 private:
  void absorb_raw(const void* data, std::size_t size);
  void pad_to_block();

  EVP_MD_CTX* ctx_;
  std::size_t absorbed_ = 0;  // bytes since start(), for bytepad
};

/// KMAC256 as a sponge: N = "KMAC", S = custom || custom_tail, then the key
/// block; finish() appends right_encode(L) and squeezes.
class Kmac {
 public:
  Kmac() = default;
  Kmac(ByteView key, ByteView custom, ByteView custom_tail = {}) { start(key, custom, custom_tail); }

  void start(ByteView key, ByteView custom, ByteView custom_tail = {});
  void copy_from(const Kmac& other) { sponge_.copy_from(other.sponge_); }
  void absorb(ByteView data) { sponge_.absorb(data); }
  void finish(std::span<std::uint8_t> out);

 private:
  Sponge sponge_;
};

}  // namespace qx::m1::detail
