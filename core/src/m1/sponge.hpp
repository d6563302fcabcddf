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

/// One cSHAKE256 computation: N and S are absorbed on construction, data by
/// absorb(), the output squeezed once. The library keeps the state and
/// clears it when the context is freed.
class Sponge {
 public:
  /// S is custom || custom_tail (a concatenation never built in memory).
  Sponge(ByteView function_name, ByteView custom, ByteView custom_tail = {});
  /// A copy of the state so far (a shared prefix absorbed once).
  Sponge(const Sponge& other);
  Sponge& operator=(const Sponge&) = delete;
  ~Sponge();

  void absorb(ByteView data);
  /// bytepad(encode_string(s), 136): KMAC's key block.
  void absorb_padded_string(ByteView s);
  /// Squeezes out.size() bytes; the sponge takes no more input afterwards.
  void squeeze(std::span<std::uint8_t> out);

 private:
  void absorb_raw(const void* data, std::size_t size);
  void pad_to_block();

  EVP_MD_CTX* ctx_;
  std::size_t absorbed_ = 0;  // bytes since the start, for bytepad
};

/// KMAC256 as a sponge: N = "KMAC", S = custom, then the key block.
class Kmac {
 public:
  /// S is custom || custom_tail.
  Kmac(ByteView key, ByteView custom, ByteView custom_tail = {});
  Kmac(const Kmac&) = default;
  Kmac& operator=(const Kmac&) = delete;

  void absorb(ByteView data) { sponge_.absorb(data); }
  /// Appends right_encode(8 * out.size()) and squeezes the output.
  void finish(std::span<std::uint8_t> out);

 private:
  Sponge sponge_;
};

}  // namespace qx::m1::detail
