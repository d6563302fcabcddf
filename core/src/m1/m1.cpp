/*
 * Encrypts in two authenticated layers, ChaCha20-Poly1305 inside and AES-256-GCM outside. A chain
 * of KMAC256 calls under the caller's key derives two seeds, a root, an AAD, and a key and nonce
 * for each layer. Sealing passes each chunk through the inner layer, then the outer layer in
 * place. It then writes the inner tag encrypted by the outer stream, followed by the outer tag,
 * which thus covers both. Opening undoes the layers in reverse and checks the outer tag before the
 * inner one; the public decrypt wipes its output on any failure. Subkey and seed holders wipe
 * themselves when cleared or moved from.
 */
#include "qx/m1/m1.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <tuple>

#include "sponge.hpp"

namespace qx::m1 {
namespace {

using detail::algorithms;
using detail::Kmac;
using detail::Secret;
using detail::wipe;

// Indexed by the numeric M1Error value. The static_assert pins the order.
constexpr std::array<std::string_view, 2> kMessages = {
    "m1 AEAD authentication failed",
    "m1 nonce length must be 12 bytes",
};
static_assert(static_cast<std::size_t>(M1Error::Aead) == 0 && static_cast<std::size_t>(M1Error::NonceLength) == 1 &&
              kMessages.size() == 2);

// Both layers take 12-byte nonces; the derivation cannot give another length.
static_assert(std::tuple_size_v<decltype(M1Subkeys::chacha_nonce)> == 12 &&
              std::tuple_size_v<decltype(M1Subkeys::aes_nonce)> == 12);

// Steps after the seeds. `by_key` and `by_seed1` hold the KMAC prefixes
// (S and the key block absorbed) for S = key and S = seed1, each of which
// serves two derivations; `work` is a spare context. Reusing three contexts
// keeps the key schedule free of further allocations.
void derive_rest(ByteView key, ByteView seed1, ByteView seed2, Kmac& by_key, Kmac& by_seed1, Kmac& work,
                 M1Subkeys& out) {
  // Each output below is KMAC256 under the same key with its own S and data X. root uses S = key
  // and X = seed1 || seed2.
  Secret<32> root;
  by_key.absorb(seed1);  // X = seed1 || seed2
  by_key.absorb(seed2);
  by_key.finish(root.bytes);

  // aad uses S = root and X = key.
  work.start(key, root.view());
  work.absorb(key);
  work.finish(out.aad);

  // chacha_key uses S = seed1 and X = root. This is by_seed1's only finish.
  by_seed1.absorb(root.view());
  by_seed1.finish(out.chacha_key);

  // aes_key uses S = seed2 and X = root.
  work.start(key, seed2);
  work.absorb(root.view());
  work.finish(out.aes_key);

  // The nonces use S = layer key || root, so the keys must be derived before them. The chacha
  // nonce takes X = seed1, and the aes nonce takes X = seed2.
  work.start(key, out.chacha_key, root.view());
  work.absorb(seed1);
  work.finish(out.chacha_nonce);

  work.start(key, out.aes_key, root.view());
  work.absorb(seed2);
  work.finish(out.aes_nonce);
}

// Seeds and subkeys in one pass, the shared KMAC prefixes absorbed once.
void derive(ByteView key, M1Subkeys& out) {
  // seed1 uses S = key and X = key, and seed2 uses S = seed1 and X = key, the same as
  // derive_seeds. So the subkeys match derive_subkeys(key, derive_seeds(key)).
  Secret<kSeedSize> seed1;
  Secret<kSeedSize> seed2;
  Kmac by_key(key, key);
  Kmac work;
  // finish ends a sponge, so the seeds come from copies, and by_key keeps its unfinished prefix
  // for root.
  work.copy_from(by_key);
  work.absorb(key);
  work.finish(seed1.bytes);

  Kmac by_seed1(key, seed1.view());
  work.copy_from(by_seed1);
  work.absorb(key);
  work.finish(seed2.bytes);

  derive_rest(key, seed1.view(), seed2.view(), by_key, by_seed1, work, out);
}

// An EVP cipher context; freeing it makes the library clear its key schedule.
class CipherCtx {
 public:
  CipherCtx() : ctx_(EVP_CIPHER_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
  }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx_); }
  // Implicit conversion lets the object go straight into library calls.
  operator EVP_CIPHER_CTX*() const noexcept { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Both layers run over the same chunk while it is in cache.
constexpr std::size_t kChunk = 16 * 1024;

// One update of exactly `size` bytes (a stream mode outputs what it takes).
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t size, bool encrypt) {
  int written = 0;
  const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(size))
                         : EVP_DecryptUpdate(ctx, out, &written, in, static_cast<int>(size));
  // Callers pass at most kChunk or kTagSize bytes, so the int cast cannot truncate.
  return ok == 1 && static_cast<std::size_t>(written) == size;
}

bool start(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* nonce,
           const std::uint8_t* aad, bool encrypt) {
  const int ok = encrypt ? EVP_EncryptInit_ex2(ctx, cipher, key, nonce, nullptr)
                         : EVP_DecryptInit_ex2(ctx, cipher, key, nonce, nullptr);
  int written = 0;
  // The AAD goes in as an update with a null output before any data. Both layers authenticate the
  // same derived aad.
  return ok == 1 && (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &written, aad, kAadSize)
                             : EVP_DecryptUpdate(ctx, nullptr, &written, aad, kAadSize)) == 1;
}

bool seal(const M1Subkeys& keys, ByteView plain, std::uint8_t* out) {
  const detail::Algorithms& algs = algorithms();
  CipherCtx inner;
  CipherCtx outer;
  if (!start(inner, algs.chacha_poly, keys.chacha_key.data(), keys.chacha_nonce.data(), keys.aad.data(), true) ||
      !start(outer, algs.aes_gcm, keys.aes_key.data(), keys.aes_nonce.data(), keys.aad.data(), true)) {
    return false;
  }
  const std::size_t n = plain.size();
  // Example: 40 KiB of plaintext runs in chunks of 16, 16 and 8 KiB.
  for (std::size_t at = 0; at < n; at += kChunk) {
    const std::size_t size = std::min(kChunk, n - at);
    // The inner layer encrypts into out, and the outer layer encrypts that in place. out needs n
    // bytes plus two tags.
    if (!update(inner, out + at, plain.data() + at, size, true) || !update(outer, out + at, out + at, size, true)) {
      return false;
    }
  }
  int written = 0;
  std::uint8_t* inner_tag = out + n;
  std::uint8_t* outer_tag = out + n + kTagSize;
  // Neither layer produces bytes at final. The inner tag is read after its final and placed after
  // the body.
  return EVP_EncryptFinal_ex(inner, inner_tag, &written) == 1 && written == 0 &&
         EVP_CIPHER_CTX_ctrl(inner, EVP_CTRL_AEAD_GET_TAG, kTagSize, inner_tag) == 1 &&
         update(outer, inner_tag, inner_tag, kTagSize, true) && EVP_EncryptFinal_ex(outer, outer_tag, &written) == 1 &&
         written == 0 && EVP_CIPHER_CTX_ctrl(outer, EVP_CTRL_AEAD_GET_TAG, kTagSize, outer_tag) == 1;
}

bool open(const M1Subkeys& keys, ByteView enc, std::uint8_t* out) {
  const detail::Algorithms& algs = algorithms();
  CipherCtx inner;
  CipherCtx outer;
  if (!start(inner, algs.chacha_poly, keys.chacha_key.data(), keys.chacha_nonce.data(), keys.aad.data(), false) ||
      !start(outer, algs.aes_gcm, keys.aes_key.data(), keys.aes_nonce.data(), keys.aad.data(), false)) {
    return false;
  }
  // The callers ensure that enc holds at least kOverhead bytes.
  const std::size_t n = enc.size() - kOverhead;
  // The inner layer is opened before the outer tag is checked; on failure the
  // caller wipes what it produced.
  for (std::size_t at = 0; at < n; at += kChunk) {
    const std::size_t size = std::min(kChunk, n - at);
    if (!update(outer, out + at, enc.data() + at, size, false) || !update(inner, out + at, out + at, size, false)) {
      return false;
    }
  }
  std::uint8_t inner_tag[kTagSize];
  std::uint8_t outer_tag[kTagSize];
  // A writable copy is needed because the control call takes a non-const pointer.
  std::memcpy(outer_tag, enc.data() + n + kTagSize, kTagSize);
  int written = 0;
  // The outer stream decrypts the inner tag at the same offset where sealing encrypted it. The
  // outer tag is verified before the inner tag is even set.
  return update(outer, inner_tag, enc.data() + n, kTagSize, false) &&
         EVP_CIPHER_CTX_ctrl(outer, EVP_CTRL_AEAD_SET_TAG, kTagSize, outer_tag) == 1 &&
         EVP_DecryptFinal_ex(outer, outer_tag, &written) == 1 && written == 0 &&
         EVP_CIPHER_CTX_ctrl(inner, EVP_CTRL_AEAD_SET_TAG, kTagSize, inner_tag) == 1 &&
         EVP_DecryptFinal_ex(inner, inner_tag, &written) == 1 && written == 0;
}

}  // namespace

// Looks up the message by the error's numeric value.
std::string_view message(M1Error error) noexcept { return kMessages[static_cast<std::size_t>(error)]; }

void M1Subkeys::clear() noexcept {
  wipe(chacha_key.data(), chacha_key.size());
  wipe(aes_key.data(), aes_key.size());
  wipe(chacha_nonce.data(), chacha_nonce.size());
  wipe(aes_nonce.data(), aes_nonce.size());
  wipe(aad.data(), aad.size());
}

// Copies the arrays, then wipes the source, so the key material stays only in the new object.
M1Subkeys::M1Subkeys(M1Subkeys&& other) noexcept
    : chacha_key(other.chacha_key),
      aes_key(other.aes_key),
      chacha_nonce(other.chacha_nonce),
      aes_nonce(other.aes_nonce),
      aad(other.aad) {
  other.clear();
}

void M1Seeds::clear() noexcept {
  wipe(seed1.data(), seed1.size());
  wipe(seed2.data(), seed2.size());
}

M1Seeds::M1Seeds(M1Seeds&& other) noexcept : seed1(other.seed1), seed2(other.seed2) { other.clear(); }

M1Seeds derive_seeds(ByteView key) {
  M1Seeds seeds;
  // Arguments are key, S, data: seed1 uses S = key and X = key, and seed2 uses S = seed1 and X =
  // key.
  kmac256(key, key, key, seeds.seed1);
  kmac256(key, seeds.seed1, key, seeds.seed2);
  return seeds;
}

M1Subkeys derive_subkeys(ByteView key, Seed seed1, Seed seed2) {
  M1Subkeys out;
  // Builds fresh contexts instead of copies. For equal seeds the result matches derive.
  Kmac by_key(key, key);
  Kmac by_seed1(key, seed1);
  Kmac work;
  derive_rest(key, seed1, seed2, by_key, by_seed1, work, out);
  return out;
}

Status<M1Error> fast_encrypt_to(ByteView plain, ByteView key, std::span<std::uint8_t> out) {
  // A size mismatch is a programming error and throws, rather than returning an M1Error.
  if (out.size() != plain.size() + kOverhead) throw InternalError("m1 output size mismatch");
  M1Subkeys keys;
  // Subkeys depend only on key, so they are derived again on every call.
  derive(key, keys);
  if (!seal(keys, plain, out.data())) return fail(M1Error::Aead);
  return {};
}

Status<M1Error> fast_decrypt_to(ByteView enc, ByteView key, std::span<std::uint8_t> out) {
  // Nothing shorter than the two tags ever opens.
  if (enc.size() < kOverhead) return fail(M1Error::Aead);
  if (out.size() != enc.size() - kOverhead) throw InternalError("m1 output size mismatch");
  M1Subkeys keys;
  derive(key, keys);
  if (!open(keys, enc, out.data())) {
    // Wiped so that no bytes from an input that failed to authenticate reach the caller.
    wipe(out.data(), out.size());
    return fail(M1Error::Aead);
  }
  return {};
}

Result<ByteBuffer, M1Error> fast_encrypt(ByteView plain, ByteView key) {
  ByteBuffer out(plain.size() + kOverhead);
  std::uint8_t* at = out.extend(plain.size() + kOverhead);
  if (auto sealed = fast_encrypt_to(plain, key, {at, out.size()}); !sealed) return fail(sealed.error());
  return out;
}

Result<ByteBuffer, M1Error> fast_decrypt(ByteView enc, ByteView key) {
  // Checked before the subtraction below so the size cannot wrap.
  if (enc.size() < kOverhead) return fail(M1Error::Aead);
  ByteBuffer out(enc.size() - kOverhead);
  std::uint8_t* at = out.extend(enc.size() - kOverhead);
  if (auto opened = fast_decrypt_to(enc, key, {at, out.size()}); !opened) return fail(opened.error());
  return out;
}

}  // namespace qx::m1
