// base62 decode and m1 open on arbitrary input, with round trips. Layout for
// m1: byte 0 = key length (clamped), then the key, then the blob.
#include <algorithm>

#include "qx/m1/m1.hpp"
#include "qx/user_friendly/user_friendly.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qx;
  const ByteView input(data, size);
  if (auto bytes = user_friendly::decode(as_text(input))) {
    auto again = user_friendly::decode(user_friendly::encode_full(bytes->view()));
    if (!again || !std::ranges::equal(again->view(), bytes->view())) __builtin_trap();
  }
  auto text = user_friendly::encode_full(input);
  auto back = user_friendly::decode(text);
  // encode_full followed by decode drops leading zero bytes, so {0, 0, 5} must come back as {5},
  // and all-zero input comes back empty.
  auto significant = std::ranges::find_if(input, [](std::uint8_t b) { return b != 0; });
  if (!back || !std::ranges::equal(back->view(), ByteView(significant, input.end()))) __builtin_trap();

  // The key length is byte 0, clamped to the bytes after it. With size 4 and data[0] = 200,
  // key_size is 3, the key is bytes 1 to 3, and enc is empty. With size 0, both are empty.
  const std::size_t key_size = size == 0 ? 0 : std::min<std::size_t>(data[0], size - 1);
  const ByteView key = input.subspan(size == 0 ? 0 : 1, key_size);
  const ByteView enc = input.subspan(size == 0 ? 0 : 1 + key_size);
  // Any blob that opens must be exactly kOverhead bytes longer than what it opens to.
  if (auto opened = m1::fast_decrypt(enc, key); opened && opened->size() + m1::kOverhead != enc.size()) __builtin_trap();
  auto blob = m1::fast_encrypt(enc, key);
  // A failed encrypt is passed on as plain, so the check below traps on it.
  auto plain = blob ? m1::fast_decrypt(blob->view(), key) : blob;
  if (!plain || !std::ranges::equal(plain->view(), enc)) __builtin_trap();
  return 0;
}
