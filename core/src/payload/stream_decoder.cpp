#include "qx/payload/stream_decoder.hpp"

#include <zstd.h>

namespace qx {

void StreamDecoder::Free::operator()(ZSTD_DCtx_s* dctx) const noexcept { ZSTD_freeDCtx(dctx); }

Result<StreamDecoder, WireError> StreamDecoder::zstd() {
  StreamDecoder decoder;
  decoder.dctx_.reset(ZSTD_createDCtx());
  if (decoder.dctx_ == nullptr) return fail(WireError::invalid("zstd stream decoder init failed"));
  return decoder;
}

Status<WireError> StreamDecoder::feed(ByteView input, ByteQueue& out, std::size_t output_cap) {
  if (input.empty()) return {};
  if (dctx_ == nullptr) {
    out.append(input);
    return {};
  }
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    // Decompress straight into the queue's tail: no block buffer to copy from.
    ZSTD_outBuffer block{out.prepare(kZstdStreamBlock), kZstdStreamBlock, 0};
    const std::size_t consumed_before = in.pos;
    const std::size_t hint = ZSTD_decompressStream(dctx_.get(), &block, &in);
    if (ZSTD_isError(hint)) return fail(WireError::invalid("zstd stream decompression failed"));
    out.commit(block.pos);
    sizes_.step(input.subspan(consumed_before, in.pos - consumed_before), block.pos);
    if (out.size() > output_cap) return fail(WireError::too_large());
    // A step that did nothing says nothing about the frame: after a frame
    // that ended exactly at a full block, zstd answers the next (empty) step
    // with the hint of a new frame header.
    if (block.pos == 0 && in.pos == consumed_before) break;
    frame_complete_ = hint == 0;
    if (frame_complete_ && !sizes_.frame_ended()) return fail(WireError::invalid("zstd stream decompression failed"));
    if (block.pos < kZstdStreamBlock && in.pos == in.size) break;
  }
  return {};
}

}  // namespace qx
