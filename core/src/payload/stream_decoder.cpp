#include "qx/payload/stream_decoder.hpp"

#include <zstd.h>

#include <algorithm>

namespace qx {

void StreamDecoder::Free::operator()(ZSTD_DCtx_s* dctx) const noexcept { ZSTD_freeDCtx(dctx); }

Result<StreamDecoder, WireError> StreamDecoder::zstd() {
  StreamDecoder decoder;
  decoder.dctx_.reset(ZSTD_createDCtx());
  if (decoder.dctx_ == nullptr || !take_checked_windows(decoder.dctx_.get())) {
    return fail(WireError::invalid("zstd stream decoder init failed"));
  }
  return decoder;
}

Status<WireError> StreamDecoder::feed(ByteView input, ByteQueue& out, std::size_t output_cap) {
  if (input.empty()) return {};
  if (dctx_ == nullptr) {
    out.append(input);
    return {};
  }
  while (!input.empty()) {
    if (!at_frame_start_) {
      auto used = decode(input, out, output_cap);
      if (!used) return fail(used.error());
      input = input.subspan(*used);
      continue;
    }
    frame_complete_ = false;
    const auto header = gather_frame_start(input);
    if (!header) break;
    if (header->window_too_large) return fail(WireError::invalid("zstd stream decompression failed"));
    const ByteView start(frame_start_.data(), frame_start_size_);
    at_frame_start_ = false;
    frame_start_size_ = 0;
    auto used = decode(start, out, output_cap);
    if (!used) return fail(used.error());
    // A frame ends no sooner than its header: all of it went to zstd.
    if (*used != start.size()) return fail(WireError::invalid("zstd stream decompression failed"));
  }
  return {};
}

std::optional<ZstdFrameHeaderCheck> StreamDecoder::gather_frame_start(ByteView& input) {
  for (;;) {
    const auto header = check_zstd_frame_header({frame_start_.data(), frame_start_size_});
    const std::size_t wanted = std::max(kFramePrefix, header.size);
    if (frame_start_size_ >= wanted) return header;
    if (input.empty()) return std::nullopt;
    const std::size_t take = std::min(input.size(), wanted - frame_start_size_);
    std::copy_n(input.begin(), take, frame_start_.begin() + static_cast<std::ptrdiff_t>(frame_start_size_));
    frame_start_size_ += take;
    input = input.subspan(take);
  }
}

Result<std::size_t, WireError> StreamDecoder::decode(ByteView input, ByteQueue& out, std::size_t output_cap) {
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    // Decompress straight into the queue's tail: no block buffer to copy from.
    ZSTD_outBuffer block{out.prepare(kZstdStreamBlock), kZstdStreamBlock, 0};
    const std::size_t consumed_before = in.pos;
    const std::size_t hint = ZSTD_decompressStream(dctx_.get(), &block, &in);
    if (ZSTD_isError(hint)) return fail(WireError::invalid("zstd stream decompression failed"));
    out.commit(block.pos);
    if (!frames_.step(input.subspan(consumed_before, in.pos - consumed_before), block.pos)) {
      return fail(WireError::invalid("zstd stream decompression failed"));
    }
    if (out.size() > output_cap) return fail(WireError::too_large());
    // A step that did nothing says nothing about the frame.
    if (block.pos == 0 && in.pos == consumed_before) break;
    if (hint == 0) {
      frame_complete_ = true;
      at_frame_start_ = true;
      if (!frames_.frame_ended()) return fail(WireError::invalid("zstd stream decompression failed"));
      break;  // a step never reads past its frame: what is left starts the next one
    }
    frame_complete_ = false;
    if (block.pos < kZstdStreamBlock && in.pos == in.size) break;
  }
  return in.pos;
}

}  // namespace qx
