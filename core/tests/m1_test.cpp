/*
 * Tests the m1 two-layer authenticated encryption and the KMAC256/cSHAKE256 functions its key
 * schedule is built from. KMAC and cSHAKE are checked against published samples and fixed vectors
 * at block edges. Fixed vectors also pin the seeds and subkeys from derive_seeds followed by
 * derive_subkeys. Each fast_encrypt blob is compared with reference_blob, which seals a
 * ChaCha20-Poly1305 inner layer and an AES-256-GCM outer layer directly with libcrypto using those
 * same subkeys. Decryption must refuse any altered, cut, extended or wrong-key blob with
 * M1Error::Aead, zero caller buffers on failure, and give the same results when many threads share
 * keys.
 */
#include "qx/m1/m1.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hex.hpp"
#include "qx/m1/kmac.hpp"

namespace qx::m1 {
namespace {

// Byte i is (i * mul + add) truncated to 8 bits, so pattern(3, 13, 1) is 01 0e 1b; different
// mul/add pairs keep keys, plaintexts and KMAC inputs distinct from one another.
Bytes pattern(std::size_t size, unsigned mul, unsigned add) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * mul + add);
  return out;
}
// Keys run 01 0e 1b ... and plaintexts 03 0a 11 ...; test_key(0) is the empty key, and test_key(4)
// is a prefix of test_key(5).
Bytes test_key(std::size_t size) { return pattern(size, 13, 1); }
Bytes test_plain(std::size_t size) { return pattern(size, 7, 3); }

// A key of `size` bytes whose last byte differs from test_key(size) by `flip`.
Bytes test_key(std::size_t size, std::uint8_t flip) {
  Bytes key = test_key(size);
  // An empty key has no last byte and is returned unchanged; flip 0 gives exactly test_key(size),
  // so such cases reuse the plain key.
  if (!key.empty()) key.back() ^= flip;
  return key;
}

// One AEAD layer sealed in one go with libcrypto's one-shot ciphers.
Bytes seal_layer(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView aad, ByteView plain) {
  // Layout is ciphertext (same length as the plaintext for these AEADs) followed by the tag at
  // offset plain.size().
  Bytes out(plain.size() + kTagSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0;
  // Order matters: key and nonce first, then AAD with a null output buffer, then plaintext, then
  // finalisation before the tag can be read. The && chain stops at the first call that does not
  // return 1.
  const bool ok = EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data()) == 1 &&
                  EVP_EncryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &written, plain.data(), static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &written) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size()) == 1;
  // Freed before the check so a refused seal does not leak the context.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("libcrypto refused a reference seal");
  return out;
}

// The blob from the step-by-step key schedule (derive_seeds, derive_subkeys)
// and the two layers sealed one after the other: what fast_encrypt must give
// whatever calls came before it.
Bytes reference_blob(ByteView plain, ByteView key) {
  // The seeds from derive_seeds are the inputs to derive_subkeys; both layers share one AAD but
  // use separate keys and nonces.
  const M1Seeds seeds = derive_seeds(key);
  const M1Subkeys keys = derive_subkeys(key, seeds.seed1, seeds.seed2);
  const Bytes inner = seal_layer(EVP_chacha20_poly1305(), keys.chacha_key, keys.chacha_nonce, keys.aad, plain);
  // The outer layer seals the whole inner output, inner tag included, so the blob is plain.size()
  // plus two kTagSize tags.
  return seal_layer(EVP_aes_256_gcm(), keys.aes_key, keys.aes_nonce, keys.aad, inner);
}

// SHAKE256 (cSHAKE with empty N and S), 32 bytes: a fingerprint of long blobs.
std::string fingerprint(ByteView bytes) {
  // With empty N and S, cshake256 is SHAKE256; 32 bytes gives a 64-character hex string.
  std::uint8_t out[32];
  cshake256(bytes, {}, {}, out);
  return to_hex(out);
}

// length is in bytes, so the hex result is 2 * length characters.
std::string kmac_hex(ByteView key, std::string_view custom, ByteView data, std::size_t length) {
  return to_hex(kmac256(key, as_bytes(custom), data, length).view());
}

// NIST SP 800-185 samples: cSHAKE256 #3, #4 and KMAC256 #4, #5, #6.
TEST(Kmac256, PublishedSamples) {
  // The key is 0x40..0x5f; the data are 00..03 (4 bytes) and 00..c7 (200 bytes).
  const Bytes key = pattern(32, 1, 0x40);
  const Bytes short_data = pattern(4, 1, 0);
  const Bytes long_data = pattern(200, 1, 0);
  std::uint8_t out[64];

  cshake256(short_data, {}, as_bytes("Email Signature"), out);
  EXPECT_EQ(to_hex(out),
            "d008828e2b80ac9d2218ffee1d070c48b8e4c87bff32c9699d5b6896eee0edd1"
            "64020e2be0560858d9c00c037e34a96937c561a74c412bb4c746469527281c8c");
  cshake256(long_data, {}, as_bytes("Email Signature"), out);
  EXPECT_EQ(to_hex(out),
            "07dc27b11e51fbac75bc7b3c1d983e8b4b85fb1defaf218912ac864302730917"
            "27f42b17ed1df63e8ec118f04b23633c1dfb1574c8fb55cb45da8e25afb092bb");

  EXPECT_EQ(kmac_hex(key, "My Tagged Application", short_data, 64),
            "20c570c31346f703c9ac36c61c03cb64c3970d0cfc787e9b79599d273a68d2f7"
            "f69d4cc3de9d104a351689f27cf6f5951f0103f33f4f24871024d9c27773a8dd");
  EXPECT_EQ(kmac_hex(key, "", long_data, 64),
            "75358cf39e41494e949707927cee0af20a3ff553904c86b08f21cc414bcfd691"
            "589d27cf5e15369cbbff8b9a4c2eb17800855d0235ff635da82533ec6b759b69");
  EXPECT_EQ(kmac_hex(key, "My Tagged Application", long_data, 64),
            "b58618f71f92e1d56c1b8c55ddd7cd188b97b4ca4d99831eb2699a837da2e4d9"
            "70fbacfde50033aea585f1a2708510c32d07880801bd182898fe476876fc8965");

  // Empty N and S make cSHAKE plain SHAKE256.
  cshake256({}, {}, {}, std::span<std::uint8_t>(out, 32));
  // SHAKE256 of the empty input, 32 bytes.
  EXPECT_EQ(to_hex({out, 32}), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
}

// Key, customisation, data and output lengths at the block edges (136 bytes)
// and past them; expected values from an independent composition.
TEST(Kmac256, LengthsAroundTheRate) {
  struct Case {
    std::size_t key, custom, data;
    const char* hex;
  };
  // The output length of each case is half its hex length: the first two ask for 0 bytes and 1
  // byte of output from identical empty inputs.
  const Case cases[] = {
      {0, 0, 0, ""},
      {0, 0, 0, "59"},
      {1, 0, 1, "e729ac3684fdc610ed8751f68d9b89c9"},
      {3, 3, 3, "717766cc9315733548d226ddd6763f928f33bd27447882c614048eae1a38538d"},
      {135, 1, 0,
       "1c4ce3772b0e795ed2e0566eba502fae86b45ef8520f9364fc84c7c23456e3904c4d273763e7d14a85ae06cf0d1e500293816446db87"
       "382d934cadc7b777e65a"},
      {136, 136, 136,
       "0d23a214dd75ffcf53f36401b6b33ff002c57c10a5b61ceb704529092b5f4414007e096f6766e42755e38d5281405a9f05b8e7d847a1"
       "73b26bb3d900087e63db1157cfd22ea14de262c5d095d20b108f5b6e71520c223e13071d0a9ee10e16f9425618c6a48ab6eb4ce55ea6"
       "2e79d46718312d1db229e3ff4cf8fdffbb78c4ba0b608634b9c756"},
      {137, 200, 300,
       "10a2b4c22a7a8763858d9d47ea263c3c75ddb195549844bb2a440dc17f46277e38f9ea6d9742b37410eefedc03ebcba3b935445f602b"
       "552c18872c60b891917b068619b771f00b50225d6a92bc56c876fb6d7ddd969a707635cfd57dc97d22aef9a42427ba5e6f826e7d60b3"
       "07048faf81075304fe40baa6ed0a2f9d63bbe29b0df9cd0c86c63295"},
      {600, 600, 1000,
       "11aac13572160b8b93dcb46b72ebeb30dd9ab76087ce9778753436ea75aaa0d150f74612c4c1d57aaaf3aedfa9e887165285475f9ff0"
       "4a1be15a7dded50d0e7754d4494aa04310902c203dc24aabe11c85d9c96f2615b2458d067a1554106e6181938c966c3b0284f40931be"
       "c37e760772c13c6d69f6ea51c7e5425cea2578613ad14e001674448201"},
      {33, 7, 5,
       "1e7317cdfe3250005eaa9d3f815b8972e65d75eb6b3ef7075f45e5e7be48d9eb97b2c64abd46ca26943b15a1baff08d173e3cdeef30a"
       "38436d0769cf7b8a343b95db42ee4313e5071ced0068f43b8954caae165674b4bc31114fd5af6ddb6f1346de22dbdfc5a084cb92fdba"
       "c6ee8673afd410dc0103f2efa104431a2e3e5d0fc2c94e75c852b00ec9be720f68d1c1cb08f7b797e947ea9927f108f493cca16346e4"
       "19482bf9ecd0d701011ce9a862ca37839e0e639351646241fa0f2b8b70fb8b9974fa02040acd6f4e1b20f6a4dbee624dc154eeb24d1c"
       "6d53998bc72a9a579381ec92f535011d8346297a17c6f74b8706b6b32b9600f70d51f58d46c7ad6915c944bf080612c558f405f073ea"
       "d72ce3a74256e27704b909a2a3a1425cb4befbce516b091b3dc715d77643"},
  };
  for (const Case& c : cases) {
    const std::string expect = c.hex;
    // The trace reads key/custom/data/output sizes, e.g. "136/136/136/150" for the exact-block
    // case.
    SCOPED_TRACE(testing::Message() << c.key << "/" << c.custom << "/" << c.data << "/" << expect.size() / 2);
    // Each input uses its own pattern, so exchanging key, customisation and data would change the
    // expected output.
    const Bytes key = pattern(c.key, 13, 1);
    const Bytes custom = pattern(c.custom, 5, 2);
    const Bytes data = pattern(c.data, 3, 9);
    EXPECT_EQ(to_hex(kmac256(key, custom, data, expect.size() / 2).view()), expect);
  }
}

TEST(M1, SeedsAndSubkeysOfTwoKeys) {
  struct Case {
    std::size_t key;
    const char *seed1, *seed2, *chacha_key, *aes_key, *chacha_nonce, *aes_nonce, *aad;
  };
  const Case cases[] = {
      {0, "bb82232affee609a9f8e8f641cc6cf40", "9889f91921cc87b4c349dcfe4c3df52c",
       "ae557cd1d9ded0a5eee25b2545bbcd3789eaa390f2c2c901a0bd3f106fd5ae25",
       "f5dc7c6a26220f0ae8dac708297d30aa066ce911181076e7d28efcff4fe5260e", "f388ab6107abaf5ae6e259c2",
       "b43c106fde5ccf53423b2997", "10f1967549398cda742ecf3850cf2644"},
      {32, "946195d22b6b21e9a8aa9836c8287b01", "7673c0bb3b68b508fe965094cf34054b",
       "68c23d7c95f8ed55a8042aba065841f5716bcda9f9d1c0db04ff6918061acf86",
       "cd5205c97360324c27fdaeab223448ab52ae985de5045266b484129c62865338", "f910af2ad8e3efb4c7090d09",
       "2bfb3f5998d2aa51011cc4e0", "f14508c54705707c229c5d0ce2f940f7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Case 0 uses the empty key, so the schedule is exercised without key bytes.
    const Bytes key = test_key(c.key);
    const M1Seeds seeds = derive_seeds(key);
    EXPECT_EQ(to_hex(seeds.seed1), c.seed1);
    EXPECT_EQ(to_hex(seeds.seed2), c.seed2);
    M1Subkeys keys = derive_subkeys(key, seeds.seed1, seeds.seed2);
    EXPECT_EQ(to_hex(keys.chacha_key), c.chacha_key);
    EXPECT_EQ(to_hex(keys.aes_key), c.aes_key);
    EXPECT_EQ(to_hex(keys.chacha_nonce), c.chacha_nonce);
    EXPECT_EQ(to_hex(keys.aes_nonce), c.aes_nonce);
    EXPECT_EQ(to_hex(keys.aad), c.aad);

    M1Subkeys moved(std::move(keys));
    EXPECT_EQ(to_hex(moved.aad), c.aad);
    // A moved-from M1Subkeys is left all zeros, compared here against a value-initialised array.
    EXPECT_EQ(keys.chacha_key, decltype(keys.chacha_key){});  // a move leaves zeros behind
    EXPECT_EQ(keys.aad, decltype(keys.aad){});
  }
}

// Blobs match an independent composition of the two layers byte for byte
// (compared through a SHAKE256 fingerprint) and open back.
TEST(M1, BlobsMatchTheReferenceAndRoundTrip) {
  struct Case {
    std::size_t key, plain;
    const char* fingerprint;
  };
  const Case cases[] = {
      {0, 0, "b43ab17e004dbdd86ccf31aff935fb4a9df3f2f9922acaced8313461f69bf06f"},
      {0, 1, "37f9d934b292760161552a7bbe6c3da4e92d25f5dabb4a63485d2354db7ed719"},
      {0, 64, "d0f3b9360097cbac96d473e95a0673d93d3ccd023257ed4ccd72db7062a11de7"},
      {0, 16384, "a92a09bec149885f75f8b5331da955e6add707c71a2aaa5307738013f4b890ac"},
      {0, 100000, "cf19355060f5666019d3408b3b534ab7d8f57f8eee382771cf226489f3633166"},
      {1, 0, "4094837934fc6ef12c479a8b0e16a27ec2ad659bc26773a70220780ecdc545fe"},
      {1, 1, "6af7011532f282c8692a7268809f472dc63eb02d87005249449d9943d9198112"},
      {1, 64, "8e640cb764e8476b4cebf850ed2173688a005d1aa7a1c415cf73c81cac36d4c1"},
      {1, 16384, "f76339df9ac932233958fd12f0a0f419ae14332d9c7c073ce8bb4da6ea97c861"},
      {1, 100000, "f8b3a9126b11faab151c6956e3fad9c750f29e5b9a4138970f6fbe6405902b22"},
      {3, 0, "ba0847d6827d889c40d4dbbf9035c2d05d2642fd9bf0ad102917b1e2368abf0b"},
      {3, 1, "d6f8d7015fb867658ec4b79d85bd32d39bfe27e29ed377041451adc05a87193e"},
      {3, 64, "8caa09d0f472b6c3167d39fdeef6d0a760ca60bb0d053ae8e1173e18f8d926c3"},
      {3, 16384, "1a1f16d1379938ffaf4ed6d2ca1521b08e1e4af3e4bc1e498e53e0fbd20c1eba"},
      {3, 100000, "dd1cceaae6f5048314b7dd72d25d5865b7af6a0b1a731ee56c72bd28d023ec54"},
      {32, 0, "62f4717ceeccb77d3b09ba098e6db53d72f7ac5c123ec828d10ef91eba64cc32"},
      {32, 1, "d505b1518196ed9020a3e22fa18e8e4047ad88f6cc3b13232f7ec9087d4b859d"},
      {32, 64, "429c8c0940e2b20ac8c2c4d23b8807294ab3cd8100a0e183794d833635d47a8c"},
      {32, 16384, "2a74d490c44609ac9083d473d30e48b690087d20adae0c3a1e08dfe6445a5d65"},
      {32, 100000, "92a9772fb534c3b0dc2984cb734dafd8049c48c1ce30cea040049073826c4e06"},
      {100, 0, "0d305ae9c22488ea153721669b983483c02ec42c20bff4ffb7ac3449ee02c215"},
      {100, 1, "57b977d62c05c2996cb853c6543b7a0aafa6da552a2f60567e56d8e57f996e8b"},
      {100, 64, "ecf9d6c864b812ec08792839cf4aea0f9a1a7e125283d9b6c1e312ea7c207b49"},
      {100, 16384, "dd9f01db1ddec76a73800dee2694f1b39ff17c48741ebab9fc9eaa459df67eb9"},
      {100, 100000, "d899fd9f4e4b37fa06c365f7b3396b757ff9dce54f11544a971f435c58599a67"},
      {600, 0, "1348f657dbb19ab75ecf9b15305c420ce0c35c52aa346f85c85e7db99f3ad1b2"},
      {600, 1, "a37e82b22e2c0df3119aed50e47fb34df09ae9bce234aa7e4e2c85deaaf5a5a0"},
      {600, 64, "3a6f883a4f316e9d906b9ac67f1f01fbe1cc963f0876dc6be4116167b78f760b"},
      {600, 16384, "8864960dd3b16fb1b90c1b0b3e46213134077d40624eaef3c6c4f4ea94546b3c"},
      {600, 100000, "2cd1092da2c00d7d0adbee4b3dcce09b27e9843b203ef415c710b63c0a88d1bb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.key << ", plaintext " << c.plain);
    const Bytes key = test_key(c.key);
    const Bytes plain = test_plain(c.plain);
    auto blob = fast_encrypt(plain, key);
    ASSERT_TRUE(blob.has_value());
    // Every blob is exactly 32 bytes longer than its plaintext, whatever the key length.
    EXPECT_EQ(blob->size(), c.plain + 32);
    EXPECT_EQ(fingerprint(blob->view()), c.fingerprint);
    // No random nonce is involved: the same key and plaintext give the same blob on each call.
    auto again = fast_encrypt(plain, key);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::ranges::equal(again->view(), blob->view()));  // deterministic
    auto opened = fast_decrypt(blob->view(), key);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(std::ranges::equal(opened->view(), plain));
  }
}

// Keys in turn as a service might use them: one key many times, another
// in between, keys that share a prefix or differ only in their last byte,
// lengths around a Keccak block and far beyond it. Every blob is the
// step-by-step one, every change to it is refused with the same error, and
// a blob opens under its own key only.
TEST(M1, KeysInTurnGiveTheStepByStepBlobs) {
  struct Case {
    std::size_t key;
    std::uint8_t flip;
    std::size_t plain;
  };
  // The sequence repeats keys back to back ({32,0,64} twice, {5000,0,64} twice), follows a key
  // with its last-byte-flipped twin, and crosses 135/136/137 and 256/257 key lengths.
  const Case cases[] = {
      {32, 0, 64},  {32, 0, 64},  {32, 0, 1},    {32, 1, 64},  {32, 0, 64},   {0, 0, 0},   {0, 0, 64},
      {1, 0, 64},   {1, 0x80, 5}, {31, 0, 64},   {33, 0, 64},  {32, 0, 200},  {200, 0, 64}, {200, 0, 64},
      {135, 0, 7},  {136, 0, 7},  {137, 0, 7},   {256, 0, 64}, {257, 0, 64},  {257, 0, 64}, {257, 1, 64},
      {5000, 0, 64}, {5000, 0, 64}, {5000, 1, 3}, {32, 0, 64},  {0, 0, 16384}, {32, 0, 16385},
  };
  // Both start empty, so the cross-key check is skipped on the first case.
  Bytes previous_key;
  Bytes previous_blob;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.key << " flip " << int{c.flip} << ", plaintext " << c.plain);
    const Bytes key = test_key(c.key, c.flip);
    const Bytes plain = test_plain(c.plain);
    const Bytes expect = reference_blob(plain, key);

    auto blob = fast_encrypt(plain, key);
    ASSERT_TRUE(blob.has_value());
    EXPECT_TRUE(std::ranges::equal(blob->view(), expect));
    // The caller buffer has exactly the blob's size.
    Bytes into(expect.size());
    ASSERT_TRUE(fast_encrypt_to(plain, key, into).has_value());
    EXPECT_EQ(into, expect);
    auto opened = fast_decrypt(expect, key);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(std::ranges::equal(opened->view(), plain));

    // After those successes under this key: a changed byte in either layer's
    // region or tag still fails, and fails in full.
    for (std::size_t at : {std::size_t{0}, expect.size() - kOverhead, expect.size() - 1}) {
      // Positions tried are 0, size - kOverhead (equal to plain.size()) and the last byte; with an
      // empty plaintext the first two coincide.
      Bytes changed = expect;
      // 0x20 toggles a single bit of that byte.
      changed[at] ^= 0x20;
      auto refused = fast_decrypt(changed, key);
      ASSERT_FALSE(refused.has_value()) << "byte " << at;
      EXPECT_EQ(message(refused.error()), "m1 AEAD authentication failed");
      // Prefilled with 0xee so a failed open can be seen to overwrite it with zeros.
      Bytes out(plain.size(), 0xee);
      EXPECT_EQ(fast_decrypt_to(changed, key, out).error(), M1Error::Aead);
      EXPECT_EQ(out, Bytes(plain.size(), 0));
    }
    if (!previous_blob.empty()) {
      // The previous blob opens only when the previous key equals this one: the second {32,0,64}
      // case opens the first one's blob, while {32,1,64} refuses the blob made under the unflipped
      // key.
      EXPECT_EQ(fast_decrypt(previous_blob, key).has_value(), previous_key == key);
    }
    // After the refused attempts, the good blob still opens under the same key.
    EXPECT_TRUE(fast_decrypt(expect, key).has_value());
    previous_key = key;
    previous_blob = expect;
  }
}

TEST(M1, ShortBlobsInFull) {
  // Empty plaintext under the empty key: the blob is only the 32 bytes of overhead.
  auto empty = fast_encrypt({}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(to_hex(empty->view()), "571920304efa6f0482dea4b0526b9764d8309272391f4c43ec930c61ae35aab4");
  auto opened = fast_decrypt(empty->view(), {});
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());

  auto hello = fast_encrypt(as_bytes("hello"), as_bytes("k"));
  ASSERT_TRUE(hello.has_value());
  // 5 plaintext bytes give a 37-byte blob, 74 hex characters.
  EXPECT_EQ(to_hex(hello->view()), "a6f3b5bb2466a33e6a7badf712c3931db90022a30bd277e5145e9a92f2b6437eda65bfeb28");
}

TEST(M1, EveryChangedMissingOrAddedByteIsRefused) {
  const Bytes key = test_key(5);
  // "tamper" is 6 bytes, so the blob is 38 bytes and the loop below makes 304 single-bit changes.
  auto sealed = fast_encrypt(as_bytes("tamper"), key);
  ASSERT_TRUE(sealed.has_value());
  const Bytes blob = sealed->to_bytes();

  for (std::size_t bit = 0; bit < blob.size() * 8; ++bit) {
    Bytes flipped = blob;
    // bit / 8 picks the byte and bit % 8 the bit within it; bit 11 flips 0x08 in byte 1.
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto opened = fast_decrypt(flipped, key);
    ASSERT_FALSE(opened.has_value()) << "bit " << bit;
    EXPECT_EQ(opened.error(), M1Error::Aead);
  }
  // Every proper prefix, the empty one included, gives the same error and not a length error.
  for (std::size_t size = 0; size < blob.size(); ++size) {
    auto opened = fast_decrypt(ByteView(blob).first(size), key);
    ASSERT_FALSE(opened.has_value()) << "size " << size;
    EXPECT_EQ(opened.error(), M1Error::Aead);
  }
  for (const std::uint8_t extra : Bytes{0x00, 0x01, 0xff}) {
    Bytes longer(blob.size() + 1, extra);
    // The first copy leaves the extra byte last; the second copy shifts the blob one place right
    // over it, and front() is then set to make the prepended form.
    std::ranges::copy(blob, longer.begin());  // blob || extra
    EXPECT_EQ(fast_decrypt(longer, key).error(), M1Error::Aead);
    std::ranges::copy(blob, longer.begin() + 1);  // extra || blob
    longer.front() = extra;
    EXPECT_EQ(fast_decrypt(longer, key).error(), M1Error::Aead);
  }
  // test_key(4) is a prefix of the real key and test_key(6) extends it by one byte; neither opens
  // the blob, and nor does the empty key.
  EXPECT_EQ(fast_decrypt(blob, test_key(4)).error(), M1Error::Aead);
  EXPECT_EQ(fast_decrypt(blob, test_key(6)).error(), M1Error::Aead);
  EXPECT_EQ(fast_decrypt(blob, {}).error(), M1Error::Aead);
  EXPECT_TRUE(fast_decrypt(blob, key).has_value());
}

// 31 is one byte short of the smallest blob, which is 32 bytes for an empty plaintext.
TEST(M1, InputsShorterThanTwoTagsNeverOpen) {
  const Bytes zeros(31, 0);
  for (std::size_t size = 0; size <= 31; ++size) {
    SCOPED_TRACE(size);
    auto opened = fast_decrypt(ByteView(zeros).first(size), {});
    ASSERT_FALSE(opened.has_value());
    // Inputs too short to hold two tags report the authentication error, not a separate length
    // error.
    EXPECT_EQ(message(opened.error()), "m1 AEAD authentication failed");
  }
  std::uint8_t out[1];
  // Checks the same refusal when the caller supplies a zero-length output span.
  EXPECT_EQ(fast_decrypt_to(ByteView(zeros).first(31), {}, {out, 0}).error(), M1Error::Aead);
}

TEST(M1, ErrorMessages) {
  EXPECT_EQ(message(M1Error::Aead), "m1 AEAD authentication failed");
  EXPECT_EQ(message(M1Error::NonceLength), "m1 nonce length must be 12 bytes");
  // The numeric values of the enumerators are pinned as well as their texts.
  EXPECT_EQ(static_cast<int>(M1Error::Aead), 0);
  EXPECT_EQ(static_cast<int>(M1Error::NonceLength), 1);
}

TEST(M1, WritesIntoCallerBuffersAndZeroesThemOnFailure) {
  const Bytes key = test_key(32);
  // 40000 bytes keeps the plaintext large enough for the buffer checks.
  const Bytes plain = test_plain(40000);
  Bytes blob(plain.size() + kOverhead);
  ASSERT_TRUE(fast_encrypt_to(plain, key, blob).has_value());
  EXPECT_TRUE(std::ranges::equal(blob, fast_encrypt(plain, key)->view()));

  // Prefilled so the successful open must overwrite every byte.
  Bytes opened(plain.size(), 0xee);
  ASSERT_TRUE(fast_decrypt_to(blob, key, opened).has_value());
  EXPECT_EQ(opened, plain);

  // The flip is in the outer tag, so the inner layer's bytes are untouched.
  blob[blob.size() - 1] ^= 1;  // the outer tag: every byte was already opened
  ASSERT_EQ(fast_decrypt_to(blob, key, opened).error(), M1Error::Aead);
  // The buffer ends all zeros; no part of the plaintext decrypted on the first call survives.
  EXPECT_EQ(opened, Bytes(plain.size(), 0));
}

// Many threads, each going through the keys in its own order with runs of
// one key, every result checked against the one computed on a single thread.
TEST(M1Threads, SealAndOpenConcurrently) {
  // One key with its plaintext and the blob made on the main thread, as the reference for every
  // thread.
  struct Expected {
    Bytes key, plain, blob;
  };
  std::vector<Expected> expected;
  const Bytes keys[] = {test_key(0),  test_key(1),   test_key(31),   test_key(32),
                        test_key(33), test_key(200), test_key(5000), test_key(32, 1)};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    // Plaintext sizes step by 5000 from 1 to 35001, so each key has a blob of its own length.
    Bytes plain = test_plain(i * 5000 + 1);
    // Built before any thread starts; the threads only read expected afterwards.
    Bytes blob = fast_encrypt(plain, keys[i])->to_bytes();
    expected.push_back({keys[i], std::move(plain), std::move(blob)});
  }

  std::vector<std::thread> threads;
  // One counter per thread; each thread writes only its own slot, so no lock is needed.
  std::vector<int> failures(16, 0);
  for (std::size_t t = 0; t < failures.size(); ++t) {
    // Everything is captured by reference except t, which must be copied since the loop variable
    // changes.
    threads.emplace_back([&, t] {
      for (std::size_t round = 0; round < 48; ++round) {
        // Threads step through the keys at different paces: runs of one key
        // of 1 to 3 calls, from a different key on each thread.
        const std::size_t pick = (t * 5 + round / (1 + t % 3)) % expected.size();
        // Run length is 1 + t % 3 and the start key is t * 5 mod 8; for t = 4 the keys go 4, 4, 5,
        // 5, 6, 6, ... and for t = 0 they change on every round.
        const Expected& e = expected[pick];
        auto blob = fast_encrypt(e.plain, e.key);
        auto plain = fast_decrypt(e.blob, e.key);
        Bytes changed = e.blob;
        // round % size wraps inside the 33-byte blob of key 0, so every position of the smaller
        // blobs gets flipped over the rounds.
        changed[round % changed.size()] ^= 1;
        auto refused = fast_decrypt(changed, e.key);
        // refused.error() is read only after refused has been found to hold no value, since the ||
        // chain stops first.
        if (!blob || !std::ranges::equal(blob->view(), e.blob) || !plain ||
            !std::ranges::equal(plain->view(), e.plain) || refused || refused.error() != M1Error::Aead) {
          ++failures[t];
        }
      }
    });
  }
  // All threads are joined before failures is read, so every count is final.
  for (std::thread& thread : threads) thread.join();
  // A non-zero entry identifies which thread saw a mismatch.
  EXPECT_EQ(failures, std::vector<int>(16, 0));
}

}  // namespace
}  // namespace qx::m1
