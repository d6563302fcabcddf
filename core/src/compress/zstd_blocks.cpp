#include "qx/compress/zstd_blocks.hpp"

// For the buffer-less interface and ZSTD_getFrameHeader.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>

namespace qx {

void ZstdBlockDecoder::Free::operator()(ZSTD_DCtx_s* dctx) const noexcept { ZSTD_freeDCtx(dctx); }

Result<ZstdBlockDecoder, WireError> ZstdBlockDecoder::open(WireError failure, WireError init_failure) {
  ZstdBlockDecoder decoder;
  decoder.failure_ = failure;
  decoder.dctx_.reset(ZSTD_createDCtx());
  if (decoder.dctx_ == nullptr || !take_checked_windows(decoder.dctx_.get())) return fail(init_failure);
  return decoder;
}

Result<std::size_t, WireError> ZstdBlockDecoder::step(ByteView input) {
  output_ = {};
  switch (stage_) {
    case Stage::FrameStart: return start_frame(input);
    case Stage::Blocks: return block_step(input);
    case Stage::Skip: {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_left_, input.size()));
      pass_over(n);
      return n;
    }
    case Stage::Broken: break;
  }
  return fail(failure_);
}

Result<std::size_t, WireError> ZstdBlockDecoder::start_frame(ByteView input) {
  if (dctx_ == nullptr) return broken();
  // The whole header, judged before zstd sees any of it; bytes that start
  // no frame of the current format (an older format's among them) are
  // refused from the first byte that tells.
  std::size_t used = 0;
  ZstdFrameHeaderCheck header;
  for (;;) {
    header = check_zstd_frame_header({start_.data(), start_size_});
    if (header.size == 0) return broken();
    if (start_size_ >= header.size) break;
    if (used == input.size()) return used;
    const std::size_t take = std::min(input.size() - used, header.size - start_size_);
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(used), take,
                start_.begin() + static_cast<std::ptrdiff_t>(start_size_));
    start_size_ += take;
    used += take;
  }
  if (header.window_too_large) return broken();
  ZSTD_FrameHeader frame;
  if (ZSTD_getFrameHeader(&frame, start_.data(), start_size_) != 0) return broken();
  start_size_ = 0;
  if (frame.frameType == ZSTD_skippableFrame) {
    stage_ = Stage::Skip;
    skip_left_ = frame.frameContentSize;
    pass_over(0);
    return used;
  }
  // One buffer for the whole frame when its declared size fits a window and
  // a block (a single-segment frame's window is its size); else two. Room is
  // taken at the first block (make_room).
  const std::uint64_t segment = std::uint64_t{frame.windowSize} + frame.blockSizeMax;
  two_segments_ = frame.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || frame.frameContentSize > segment;
  segment_ = static_cast<std::size_t>(two_segments_ ? segment : frame.frameContentSize);
  block_max_ = frame.blockSizeMax;
  current_ = 0;
  at_ = 0;
  if (!begin_frame(ByteView(start_.data(), frame.headerSize))) return broken();
  stage_ = Stage::Blocks;
  return used;
}

bool ZstdBlockDecoder::begin_frame(ByteView header) {
  if (ZSTD_isError(ZSTD_decompressBegin(dctx_.get()))) return false;
  // zstd takes the header in two steps: the prefix, then the rest.
  while (!header.empty()) {
    const std::size_t need = ZSTD_nextSrcSizeToDecompress(dctx_.get());
    if (need == 0 || need > header.size() || !zstd_step(header.first(need))) return false;
    header = header.subspan(need);
  }
  return true;
}

bool ZstdBlockDecoder::next_is_block() const noexcept {
  const ZSTD_nextInputType_e next = ZSTD_nextInputType(dctx_.get());
  return next == ZSTDnit_block || next == ZSTDnit_lastBlock;
}

void ZstdBlockDecoder::make_room() {
  if (!next_is_block()) return;
  // The block goes to the other buffer when this one cannot hold a whole
  // block: zstd then takes what this one holds as the history before it.
  const auto target = static_cast<std::uint8_t>(two_segments_ && segment_ - at_ < block_max_ ? current_ ^ 1 : current_);
  const std::size_t need = std::max<std::size_t>(segment_, 1);
  // Only a buffer zstd no longer reads is replaced: the other one at a
  // switch, the current one at a frame's first block (at_ 0); mid-frame the
  // current one already has a segment's room.
  if (history_[target].capacity() < need) history_[target] = ByteBuffer(need);
  if (target != current_) {
    current_ = target;
    at_ = 0;
  }
}

bool ZstdBlockDecoder::zstd_step(ByteView src) {
  std::uint8_t* const dst = history_[current_].data() + at_;
  // Only a block writes. A block regenerates at most the block maximum;
  // zstd refuses more. Other steps get no room, so zstd sees no new segment.
  const std::size_t room = next_is_block() ? std::min(segment_ - at_, block_max_) : 0;
  const std::size_t n = ZSTD_decompressContinue(dctx_.get(), dst, room, src.data(), src.size());
  if (ZSTD_isError(n) || n > block_max_ || !frames_.step(src, n)) return false;
  output_ = {dst, n};
  at_ += n;
  return true;
}

Result<std::size_t, WireError> ZstdBlockDecoder::block_step(ByteView input) {
  // Room before any input is taken: a step that runs out of memory leaves
  // the decoder as it was, to be taken again.
  make_room();
  const std::size_t need = ZSTD_nextSrcSizeToDecompress(dctx_.get());
  ByteView src;
  std::size_t used = 0;
  if (gathered_.empty() && input.size() >= need) {
    src = input.first(need);
    used = need;
  } else {
    // Within the block maximum: the block rules refuse a larger block from
    // its header.
    used = std::min(need - gathered_.size(), input.size());
    gathered_.append(input.first(used));
    if (gathered_.size() < need) return used;
    src = gathered_.view();
  }
  if (!zstd_step(src)) return broken();
  gathered_.clear();
  if (ZSTD_nextSrcSizeToDecompress(dctx_.get()) == 0 && !end_frame()) return broken();
  return used;
}

}  // namespace qx
