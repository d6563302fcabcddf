/*
 * Computes cSHAKE256 and KMAC256 on a libcrypto extendable-output digest. It absorbs the prefix
 * bytepad(encode_string(N) || encode_string(S), 136) by hand and counts absorbed bytes so the zero
 * padding lands on 136-byte blocks. algorithms() fetches the four library objects once per
 * process, and every sponge start goes through it. A Kmac absorbs N "KMAC", S and the padded key
 * block, then the data; finish() appends right_encode of the output length in bits and squeezes.
 * With N and S both empty, the sponge uses plain SHAKE256, as cSHAKE defines.
 */
#include "qx/m1/kmac.hpp"

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "qx/base/endian.hpp"
#include "qx/base/result.hpp"
#include "sponge.hpp"

namespace qx::m1 {
namespace detail {
namespace {

// Source of padding bytes. At most kRate - 1 of them are used at once.
constexpr std::uint8_t kZeros[kRate] = {};

// Set once algorithms() has all four.
constinit std::atomic<bool> all_fetched{false};

template <class T>
T* fetched(T* object, const char* name) {
  // A library that lacks one algorithm fails at first use. fetch_algorithms turns this into false.
  if (object == nullptr) throw InternalError(std::string("libcrypto offers no ") + name);
  return object;
}

// Big-endian 8 * count without leading zero bytes (at least one byte);
// 8 * count can take 65 bits, so up to 9 bytes.
struct BitLength {
  std::uint8_t bytes[9];
  std::size_t size;
  [[nodiscard]] const std::uint8_t* begin() const noexcept { return bytes + (9 - size); }
};

// Example: count 32 is 256 bits, which gives bytes 01 00 and size 2. Count 0 keeps a single 00
// byte because the loop stops at 8.
BitLength bit_length(std::uint64_t count) noexcept {
  BitLength out{};
  // The shift below drops the top three bits of count, so they go into byte 0. Example: count 2^61
  // sets byte 0 to 1.
  out.bytes[0] = static_cast<std::uint8_t>(count >> 61);
  const std::uint64_t bits = count << 3;
  store_be(out.bytes + 1, bits);
  std::size_t skip = 0;
  while (skip < 8 && out.bytes[skip] == 0) ++skip;
  out.size = 9 - skip;
  return out;
}

// left_encode(8 * count) and right_encode(8 * count).
struct Encoded {
  std::uint8_t bytes[10];
  std::size_t size;
  [[nodiscard]] ByteView view() const noexcept { return {bytes, size}; }
};

// Example: left_encode_bits(32) gives 02 01 00.
Encoded left_encode_bits(std::uint64_t count) noexcept {
  const BitLength n = bit_length(count);
  Encoded out{};
  out.bytes[0] = static_cast<std::uint8_t>(n.size);
  std::memcpy(out.bytes + 1, n.begin(), n.size);
  out.size = n.size + 1;
  return out;
}

// Example: right_encode_bits(32) gives 01 00 02, the trailer a 32-byte KMAC output gets.
Encoded right_encode_bits(std::uint64_t count) noexcept {
  const BitLength n = bit_length(count);
  Encoded out{};
  std::memcpy(out.bytes, n.begin(), n.size);
  out.bytes[n.size] = static_cast<std::uint8_t>(n.size);
  out.size = n.size + 1;
  return out;
}

// left_encode(136): the width prefix of every bytepad.
constexpr std::uint8_t kBytepadPrefix[2] = {0x01, kRate};

void check(int ok) {
  // Each libcrypto call here returns 1 on success.
  if (ok != 1) throw InternalError("libcrypto refused a Keccak operation");
}

}  // namespace

const Algorithms& algorithms() {
  // Static initialization is thread-safe. If a fetch throws, the static stays uninitialized and
  // the next call tries again. all_fetched is set only after all four fetches succeed.
  static const Algorithms kAlgorithms = [] {
    const Algorithms made{
        fetched(EVP_MD_fetch(nullptr, "KECCAK-KMAC-256", nullptr), "KECCAK-KMAC-256"),
        fetched(EVP_MD_fetch(nullptr, "SHAKE256", nullptr), "SHAKE256"),
        fetched(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), "AES-256-GCM"),
        fetched(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr), "ChaCha20-Poly1305"),
    };
    all_fetched.store(true, std::memory_order_release);
    return made;
  }();
  return kAlgorithms;
}

Sponge::Sponge() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
}

void Sponge::start(ByteView function_name, ByteView custom, ByteView custom_tail) {
  const Algorithms& algs = algorithms();
  // cSHAKE256 with empty N and S equals SHAKE256, so the KMAC Keccak digest is used only when
  // there is a prefix.
  const bool plain_shake = function_name.empty() && custom.empty() && custom_tail.empty();
  check(EVP_DigestInit_ex2(ctx_, plain_shake ? algs.shake : algs.kmac_keccak, nullptr));
  // Reset after init so that padding counts from the start of the prefix.
  absorbed_ = 0;
  if (plain_shake) return;
  // bytepad(encode_string(N) || encode_string(S), 136)
  absorb_raw(kBytepadPrefix, sizeof kBytepadPrefix);
  absorb(left_encode_bits(function_name.size()).view());
  absorb(function_name);
  // The length of S is the sum of both parts, so absorbing custom and custom_tail in turn matches
  // one concatenated S.
  absorb(left_encode_bits(custom.size() + custom_tail.size()).view());
  absorb(custom);
  absorb(custom_tail);
  pad_to_block();
}

void Sponge::copy_from(const Sponge& other) {
  // A copy failure is reported as an allocation failure. absorbed_ is copied so that later padding
  // on this context matches the copied state.
  if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) throw std::bad_alloc();
  absorbed_ = other.absorbed_;
}

Sponge::~Sponge() { EVP_MD_CTX_free(ctx_); }

void Sponge::absorb_raw(const void* data, std::size_t size) {
  if (size == 0) return;
  check(EVP_DigestUpdate(ctx_, data, size));
  absorbed_ += size;
}

void Sponge::pad_to_block() {
  // Example: after 140 bytes, used is 4, so 132 zeros bring the total to 272.
  const std::size_t used = absorbed_ % kRate;
  if (used != 0) absorb_raw(kZeros, kRate - used);
}

void Sponge::absorb(ByteView data) { absorb_raw(data.data(), data.size()); }

void Sponge::absorb_padded_string(ByteView s) {
  // After start() the count is already a multiple of 136 and this call adds nothing. It still
  // block-aligns the key block if data came first.
  pad_to_block();
  absorb_raw(kBytepadPrefix, sizeof kBytepadPrefix);
  absorb(left_encode_bits(s.size()).view());
  absorb(s);
  pad_to_block();
}

void Sponge::squeeze(std::span<std::uint8_t> out) {
  // Nothing is finalized for an empty output.
  if (out.empty()) return;
  check(EVP_DigestFinalXOF(ctx_, out.data(), out.size()));
}

void Kmac::start(ByteView key, ByteView custom, ByteView custom_tail) {
  // The key block comes directly after the prefix, and data is absorbed after it.
  sponge_.start(as_bytes("KMAC"), custom, custom_tail);
  sponge_.absorb_padded_string(key);
}

void Kmac::finish(std::span<std::uint8_t> out) {
  // L is 8 * out.size(), so different output lengths give unrelated outputs, not prefixes of one
  // another.
  sponge_.absorb(right_encode_bits(out.size()).view());
  sponge_.squeeze(out);
}

}  // namespace detail

void cshake256(ByteView data, ByteView function_name, ByteView custom, std::span<std::uint8_t> out) {
  detail::Sponge sponge(function_name, custom);
  sponge.absorb(data);
  sponge.squeeze(out);
}

void kmac256(ByteView key, ByteView custom, ByteView data, std::span<std::uint8_t> out) {
  detail::Kmac kmac(key, custom);
  kmac.absorb(data);
  kmac.finish(out);
}

ByteBuffer kmac256(ByteView key, ByteView custom, ByteView data, std::size_t length) {
  ByteBuffer out(length);
  kmac256(key, custom, data, {out.extend(length), length});
  return out;
}

bool fetch_algorithms() noexcept {
  // Any exception from the fetch becomes false.
  try {
    (void)detail::algorithms();
    return true;
  } catch (...) {
    return false;
  }
}

// Only reports status and never fetches. It stays false until algorithms() has completed.
bool algorithms_fetched() noexcept { return detail::all_fetched.load(std::memory_order_acquire); }

}  // namespace qx::m1
