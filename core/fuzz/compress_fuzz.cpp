// Arbitrary bytes as a zstd body with small limits: decompression never
// gives more than the limits allow (and the runs' 256 MB malloc limit
// catches any buffer sized past them); decompress() under both limits and a
// reader keeping only each frame's history (as a body streamed in chunks is
// read) give the same outcome, under one window rule and one set of block
// rules. An input starting with 0xff is instead a script of zstd frames
// (zstd_script.hpp), whose outcome is known: what the frames hold, or a
// failure for frames that break the format's block rules or their declared
// size, or carry the magic number of one of zstd's older formats. A match
// reaching past its frame's window is read as the bytes at that distance or
// refused, by every reader; only decompress(), which holds the whole output,
// reads it whatever the distance, and only a frame declaring more than its
// window and a block holds, or no size, can reach that far. The bytes
// themselves compress deterministically and decompress back, as one frame
// and as two.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <zstd.h>

#include "qx/compress/compress.hpp"
#include "qx/compress/zstd_blocks.hpp"
#include "zstd_script.hpp"

namespace {

// The frames through each frame's history, step by step: nullopt when
// refused, or past `cap`.
std::optional<qx::Bytes> through_history(qx::ByteView input, std::size_t cap) {
  const qx::WireError refused = qx::WireError::invalid("refused");
  auto decoder = qx::ZstdBlockDecoder::open(refused, refused);
  if (!decoder || input.empty()) return std::nullopt;
  qx::Bytes out;
  for (;;) {
    auto used = decoder->step(input);
    if (!used) return std::nullopt;
    input = input.subspan(*used);
    const qx::ByteView step = decoder->output();
    if (step.size() > cap - out.size()) return std::nullopt;
    out.insert(out.end(), step.begin(), step.end());
    if (*used == 0 && step.empty()) break;
  }
  if (!decoder->between_frames()) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool scripted = size != 0 && data[0] == 0xff;
  const qx_fuzz::ScriptedFrames script =
      scripted ? qx_fuzz::frames_from_script(qx::ByteView(data + 1, size - 1)) : qx_fuzz::ScriptedFrames{};
  const qx::ByteView input = scripted ? qx::ByteView(script.frames) : qx::ByteView(data, size);
  constexpr qx::DecompressLimits kLimits{1 << 16, 1 << 20};
  auto out = qx::decompress(input, kLimits);
  if (out && out->size() > kLimits.output_cap) __builtin_trap();
  const bool readable = script.valid && script.content.size() <= kLimits.output_cap;
  if (scripted && !script.past_window && out.has_value() != readable) __builtin_trap();
  if (scripted && !readable && out) __builtin_trap();
  if (scripted && out && !std::ranges::equal(out->view(), script.content)) __builtin_trap();

  // Frames announcing at most the one-shot limit together are not held to
  // the output cap; without that limit every input reads alike.
  auto streamed = qx::decompress(input, {0, kLimits.output_cap});
  if (out.has_value() != streamed.has_value()) __builtin_trap();
  if (out && streamed && !std::ranges::equal(streamed->view(), out->view())) __builtin_trap();
  if (scripted && streamed && !std::ranges::equal(streamed->view(), script.content)) __builtin_trap();
  // So does a reader keeping only each frame's history, but for a match
  // past what the history holds, which it refuses.
  const auto held = through_history(input, kLimits.output_cap);
  if (held.has_value() != streamed.has_value() && !(streamed && qx_fuzz::outgrows_its_history(input))) {
    __builtin_trap();
  }
  if (held && streamed && !std::ranges::equal(*held, streamed->view())) __builtin_trap();
  // A lone frame gives exactly what its header declares.
  const unsigned long long declared = ZSTD_getFrameContentSize(input.data(), input.size());
  const bool sized = declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR;
  const std::size_t first_frame = ZSTD_findFrameCompressedSize(input.data(), input.size());
  const bool one_frame = !ZSTD_isError(first_frame) && first_frame == input.size();
  if (streamed && one_frame && sized && streamed->size() != declared) __builtin_trap();
  // Nor does a lone frame read by either path keep more window than the limit.
  if (streamed && one_frame && qx::check_zstd_frame_header(input).window_too_large) __builtin_trap();

  const qx::ByteView bytes(data, size);
  const qx::CompressionInfo info(1, 0, 0, size % 3);  // level codes 0..2; 3 is slow
  qx::ByteBuffer a;
  qx::ByteBuffer b;
  if (!qx::compress(bytes, info, a) || !qx::compress(bytes, info, b)) __builtin_trap();
  if (!std::ranges::equal(a.view(), b.view())) __builtin_trap();
  auto back = qx::decompress(a.view(), kLimits);
  if (!back || !std::ranges::equal(back->view(), bytes)) __builtin_trap();
  // Two frames back to back give their contents one after the other.
  qx::ByteBuffer two;
  if (!qx::compress(bytes.first(size / 2), info, two) || !qx::compress(bytes.subspan(size / 2), info, two)) {
    __builtin_trap();
  }
  auto joined = qx::decompress(two.view(), kLimits);
  if (!joined || !std::ranges::equal(joined->view(), bytes)) __builtin_trap();
  return 0;
}
