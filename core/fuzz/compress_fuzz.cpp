// Arbitrary bytes as a zstd body with small limits: decompression never
// gives more than the limits allow (and the runs' 256 MB malloc limit
// catches any buffer sized from a declared size). The bytes themselves
// compress deterministically and decompress back.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "qx/compress/compress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qx::ByteView input(data, size);
  constexpr qx::DecompressLimits kLimits{1 << 16, 1 << 20};
  if (auto out = qx::decompress(input, kLimits); out && out->size() > kLimits.output_cap) __builtin_trap();

  const qx::CompressionInfo info(1, 0, 0, size % 3);  // level codes 0..2; 3 is slow
  qx::ByteBuffer a;
  qx::ByteBuffer b;
  if (!qx::compress(input, info, a) || !qx::compress(input, info, b)) __builtin_trap();
  if (!std::ranges::equal(a.view(), b.view())) __builtin_trap();
  auto back = qx::decompress(a.view(), kLimits);
  if (!back || !std::ranges::equal(back->view(), input)) __builtin_trap();
  return 0;
}
