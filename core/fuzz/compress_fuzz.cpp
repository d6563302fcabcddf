// Arbitrary bytes as a zstd body with small limits: decompression never
// gives more than the limits allow (and the runs' 256 MB malloc limit
// catches any buffer sized from a declared size); the one-shot and the
// streaming path agree on what they both read. The bytes themselves
// compress deterministically and decompress back.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <zstd.h>

#include "qx/compress/compress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qx::ByteView input(data, size);
  constexpr qx::DecompressLimits kLimits{1 << 16, 1 << 20};
  auto out = qx::decompress(input, kLimits);
  if (out && out->size() > kLimits.output_cap) __builtin_trap();

  auto streamed = qx::decompress(input, {0, kLimits.output_cap});
  const unsigned long long declared = ZSTD_getFrameContentSize(data, size);
  const bool sized = declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR;
  const std::size_t first_frame = ZSTD_findFrameCompressedSize(data, size);
  const bool one_frame = !ZSTD_isError(first_frame) && first_frame == size;
  // A lone frame gives exactly what its header declares.
  if (streamed && one_frame && sized && streamed->size() != declared) __builtin_trap();
  // A first frame declaring at most the one-shot limit took the one-shot
  // path. The streaming path must give the same; it may succeed where the
  // one-shot path fails only by reading frames past the first one.
  if (sized && declared <= kLimits.one_shot_limit) {
    if (out && !(streamed && std::ranges::equal(streamed->view(), out->view()))) __builtin_trap();
    if (!out && streamed && one_frame) __builtin_trap();
  }

  const qx::CompressionInfo info(1, 0, 0, size % 3);  // level codes 0..2; 3 is slow
  qx::ByteBuffer a;
  qx::ByteBuffer b;
  if (!qx::compress(input, info, a) || !qx::compress(input, info, b)) __builtin_trap();
  if (!std::ranges::equal(a.view(), b.view())) __builtin_trap();
  auto back = qx::decompress(a.view(), kLimits);
  if (!back || !std::ranges::equal(back->view(), input)) __builtin_trap();
  return 0;
}
