#include "qx/compress/compress.hpp"

// For ZSTD_getFrameHeader (zstd's own reading of a frame's window) and the
// buffer-less interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "qx/base/thread_slot.hpp"
#include "qx/compress/zstd_blocks.hpp"

namespace qx {
namespace {

WireError decompression_failed() noexcept { return WireError::invalid("zstd decompression failed"); }

static_assert(ZSTD_FRAMEHEADERSIZE_MAX <= kZstdFrameHeaderMax);

// The largest window this zstd streams at all.
int largest_window_log() noexcept { return ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound; }

// This thread's contexts, freed at thread exit; from then on every call
// makes and frees its own.
struct ThreadContexts {
  ZSTD_CCtx* cctx = nullptr;
  ZSTD_DCtx* dctx = nullptr;
  ThreadContexts() = default;
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;
  ~ThreadContexts() {
    ZSTD_freeCCtx(cctx);
    ZSTD_freeDCtx(dctx);
  }
};

// Takes a thread's context out of its slot for one call (the empty slot is
// the in-use mark) and puts it back afterwards, whatever happens. Made
// anew when the slot is empty; a lease that finds its slot refilled, or no
// slot at all, frees its context instead.
template <class Ctx, Ctx* (*Create)(), std::size_t (*Free)(Ctx*)>
class ContextLease {
 public:
  explicit ContextLease(Ctx** slot) noexcept : slot_(slot), ctx_(slot != nullptr ? std::exchange(*slot, nullptr) : nullptr) {
    if (ctx_ == nullptr) ctx_ = Create();
  }
  ContextLease(const ContextLease&) = delete;
  ContextLease& operator=(const ContextLease&) = delete;
  ~ContextLease() {
    if (ctx_ == nullptr) return;
    if (slot_ != nullptr && *slot_ == nullptr) {
      *slot_ = ctx_;
    } else {
      Free(ctx_);
    }
  }

  [[nodiscard]] Ctx* get() const noexcept { return ctx_; }
  /// Frees the context now instead of keeping it.
  void discard() noexcept { Free(std::exchange(ctx_, nullptr)); }

 private:
  Ctx** slot_;
  Ctx* ctx_;
};

using CompressorLease = ContextLease<ZSTD_CCtx, ZSTD_createCCtx, ZSTD_freeCCtx>;
using DecompressorLease = ContextLease<ZSTD_DCtx, ZSTD_createDCtx, ZSTD_freeDCtx>;

ZSTD_CCtx** compressor_slot() {
  ThreadContexts* contexts = ThreadSlot<ThreadContexts>::get();
  return contexts != nullptr ? &contexts->cctx : nullptr;
}
ZSTD_DCtx** decompressor_slot() {
  ThreadContexts* contexts = ThreadSlot<ThreadContexts>::get();
  return contexts != nullptr ? &contexts->dctx : nullptr;
}

// Decodes every frame of `input` block by block through each frame's
// history into a buffer that grows with the output, up to `cap` bytes (one
// more fails): for input the walk cannot read as frames, whose output cannot
// be bounded before decoding.
Result<SharedBytes, WireError> decompress_stream(ByteView input, std::size_t cap) {
  if (input.empty()) return fail(decompression_failed());
  auto decoder = ZstdBlockDecoder::open(decompression_failed(), decompression_failed());
  if (!decoder) return fail(decoder.error());
  SharedBytes::Writer out;
  for (ByteView rest = input;;) {
    auto used = decoder->step(rest);
    if (!used) return fail(used.error());
    rest = rest.subspan(*used);
    const ByteView step = decoder->output();
    if (step.empty()) {
      if (*used == 0) break;  // the input is used up
      continue;
    }
    if (step.size() > cap - out.size()) return fail(decompression_failed());
    if (step.size() > out.capacity() - out.size()) {
      const std::size_t doubled = out.capacity() > cap / 2 ? cap : std::max(out.capacity() * 2, ZSTD_DStreamOutSize());
      out.reserve(std::max(out.size() + step.size(), std::min(cap, doubled)));
    }
    std::memcpy(out.data() + out.size(), step.data(), step.size());
    out.set_size(out.size() + step.size());
  }
  // Input that ends inside a frame, or inside a step of one.
  if (!decoder->between_frames()) return fail(decompression_failed());
  return out.finish();
}

// A frame declaring more than its block maximum, or no size, is decoded
// block by block, straight into its place: zstd's one-call decoder lets a
// Compressed block regenerate more than the block maximum (as much as the
// room after it allows), its block-by-block decoder does not. `room` is the
// frame's declared size, which it must give exactly, or for a frame
// declaring none the most it may give. Gives the bytes written.
Result<std::size_t, WireError> decode_blocks_in_place(ZSTD_DCtx* dctx, ByteView frame, std::uint8_t* dst,
                                                      std::size_t room, std::size_t block_max, bool sized) {
  if (ZSTD_isError(ZSTD_decompressBegin(dctx))) return fail(decompression_failed());
  std::size_t used = 0;
  std::size_t written = 0;
  for (;;) {
    const std::size_t need = ZSTD_nextSrcSizeToDecompress(dctx);
    if (need == 0) break;
    if (need > frame.size() - used) return fail(decompression_failed());
    const std::size_t step_room = std::min(room - written, block_max);
    const std::size_t n = ZSTD_decompressContinue(dctx, dst + written, step_room, frame.data() + used, need);
    if (ZSTD_isError(n) || n > block_max) return fail(decompression_failed());
    written += n;
    used += need;
  }
  if (used != frame.size() || (sized && written != room)) return fail(decompression_failed());
  return written;
}

// One frame into `dst`, which has `room` bytes: a frame of the current
// format declaring at most its block maximum (no block of it can then
// regenerate more) in one call, as are skippable frames; any other block by
// block.
Result<std::size_t, WireError> decode_frame_in_place(ZSTD_DCtx* dctx, ByteView frame, std::uint8_t* dst,
                                                     std::size_t room) {
  ZSTD_FrameHeader header;
  const bool current = ZSTD_getFrameHeader(&header, frame.data(), frame.size()) == 0 && header.frameType == ZSTD_frame;
  if (current && header.frameContentSize > header.blockSizeMax) {
    const bool sized = header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
    if (sized && header.frameContentSize > room) return fail(decompression_failed());
    return decode_blocks_in_place(dctx, frame, dst, sized ? static_cast<std::size_t>(header.frameContentSize) : room,
                                  header.blockSizeMax, sized);
  }
  if (current) room = static_cast<std::size_t>(std::min<std::uint64_t>(room, header.frameContentSize));
  const std::size_t n = ZSTD_decompressDCtx(dctx, dst, room, frame.data(), frame.size());
  if (ZSTD_isError(n)) return fail(decompression_failed());
  return n;
}

// Every frame of `input` into one buffer of `capacity` bytes, with this
// thread's context: the buffer holds the whole output, so a frame needs no
// history of its own. The buffer is cut to what the frames gave; its pages
// are touched only as they are written. `several_blocks`: some frame may
// declare more than its block maximum, or no size, so each is looked at;
// otherwise all go to zstd in one call.
Result<SharedBytes, WireError> decompress_in_place(ByteView input, std::size_t capacity, const BlockMaker* blocks,
                                                  bool several_blocks) {
  DecompressorLease lease(decompressor_slot());
  if (lease.get() == nullptr) return fail(WireError::invalid("zstd dctx init"));
  FreshBlock out = make_block(blocks, capacity);
  // zstd wants a real pointer even for no room at all.
  std::uint8_t none = 0;
  std::uint8_t* dst = capacity != 0 ? out.room : &none;
  std::size_t n = 0;
  if (!several_blocks) {
    n = ZSTD_decompressDCtx(lease.get(), dst, capacity, input.data(), input.size());
    if (ZSTD_isError(n)) return fail(decompression_failed());
  } else {
    for (ByteView rest = input; !rest.empty();) {
      const std::size_t frame = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
      if (ZSTD_isError(frame)) return fail(decompression_failed());
      auto made = decode_frame_in_place(lease.get(), rest.first(frame), dst + n, capacity - n);
      if (!made) return fail(made.error());
      n += *made;
      rest = rest.subspan(frame);
    }
  }
  shrink_block(blocks, out, n);
  return std::move(out.bytes);
}

}  // namespace

Status<WireError> compress(ByteView body, CompressionInfo info, ByteBuffer& out) {
  if (info.on() == 0) {
    out.append(body);
    return {};
  }
  if (info.use_map() != 0) return fail(WireError::invalid("pretrained map compression not implemented"));
  if (info.alg() != 0) return fail(WireError::invalid("unknown compression algorithm code"));
  if (info.level() >= kZstdLevels.size()) return fail(WireError::invalid("unknown compression level code"));

  const std::size_t bound = ZSTD_compressBound(body.size());
  if (ZSTD_isError(bound)) return fail(WireError::invalid("zstd compression failed"));
  out.reserve(out.size() + bound);

  CompressorLease lease(compressor_slot());
  ZSTD_CCtx* ctx = lease.get();
  // Reset session and parameters, so that only the level below applies: the
  // frame is then the one a fresh context would make.
  if (ctx == nullptr || ZSTD_isError(ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, kZstdLevels[info.level()]))) {
    return fail(WireError::invalid("zstd cctx init"));
  }
  const std::size_t written = ZSTD_compress2(ctx, out.data() + out.size(), bound, body.data(), body.size());
  if (ZSTD_sizeof_CCtx(ctx) > kKeptCompressorBytes) lease.discard();
  if (ZSTD_isError(written)) return fail(WireError::invalid("zstd compression failed"));
  (void)out.extend(written);  // within the reserved room: the bytes are in place already
  return {};
}

std::size_t compressed_size_bound(ByteView body, CompressionInfo info) noexcept {
  if (info.on() == 0) return body.size();
  const std::size_t bound = ZSTD_compressBound(body.size());
  return ZSTD_isError(bound) ? body.size() : bound;
}

Result<bool, WireError> body_needs_decompression(CompressionInfo info) noexcept {
  if (info.on() == 0) return false;
  if (info.use_map() == 1) return fail(WireError::invalid("pretrained map decompression not implemented"));
  if (info.alg() != 0) return fail(WireError::invalid("unknown compression algorithm code"));
  return true;
}

Result<ZstdAnnounced, WireError> announced_zstd_sizes(ByteView input, std::size_t bound) {
  if (input.empty()) return fail(decompression_failed());
  ZstdAnnounced out;
  while (!input.empty()) {
    // Refused before zstd sees them: zstd reads its older formats' frames by
    // rules of their own.
    if (check_zstd_frame_header(input).size == 0) return fail(decompression_failed());
    const std::size_t frame = ZSTD_findFrameCompressedSize(input.data(), input.size());
    const unsigned long long size =
        ZSTD_isError(frame) ? ZSTD_CONTENTSIZE_ERROR : ZSTD_getFrameContentSize(input.data(), frame);
    if (size == ZSTD_CONTENTSIZE_ERROR) {
      out.every_frame = false;
      out.read_all = false;
      break;
    }
    const ZstdFrameHeaderCheck header = check_zstd_frame_header(input.first(frame));
    ZstdFrameCheck blocks;
    if (header.window_too_large || !blocks.step(input.first(frame), 0)) return fail(decompression_failed());
    out.several_blocks = out.several_blocks || header.several_blocks;
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
      out.every_frame = false;
      out.most += static_cast<std::size_t>(std::min<std::uint64_t>(blocks.most_output(), bound - out.most));
    } else {  // 0 for a skippable frame
      const unsigned long long least_length = size / kZstdMaxRatio + (size % kZstdMaxRatio != 0 ? 1 : 0);
      if (least_length > frame || size > bound - out.total) return fail(decompression_failed());
      // More than its blocks can regenerate: refused before a buffer is sized from it.
      if (size > blocks.most_output()) return fail(decompression_failed());
      out.total += static_cast<std::size_t>(size);
      out.most += std::min(static_cast<std::size_t>(size), bound - out.most);
    }
    input = input.subspan(frame);
  }
  return out;
}

Result<SharedBytes, WireError> zstd_decompress_oneshot(ByteView input, std::size_t content_size,
                                                      const BlockMaker* blocks) {
  return decompress_in_place(input, content_size, blocks, true);
}

Result<SharedBytes, WireError> decompress(ByteView input, const DecompressLimits& limits) {
  auto announced = announced_zstd_sizes(input, std::max(limits.one_shot_limit, limits.output_cap));
  if (!announced) return fail(announced.error());
  if (announced->every_frame && announced->total <= limits.one_shot_limit) {
    return decompress_in_place(input, announced->total, limits.blocks, announced->several_blocks);
  }
  // The sized frames alone would pass the cap: stop before decoding.
  if (announced->total > limits.output_cap) return fail(decompression_failed());
  if (announced->read_all) {
    return decompress_in_place(input, std::min(announced->most, limits.output_cap), limits.blocks,
                               announced->several_blocks);
  }
  return decompress_stream(input, limits.output_cap);
}

ZstdFrameHeaderCheck check_zstd_frame_header(ByteView start) noexcept {
  ZSTD_FrameHeader header;
  const std::size_t needed = ZSTD_getFrameHeader(&header, start.data(), start.size());
  if (ZSTD_isError(needed)) return {};
  if (needed != 0) return {needed, false};
  if (header.frameType == ZSTD_skippableFrame) return {header.headerSize, false};
  // zstd's ring buffer for a frame is no longer than its declared content.
  const unsigned long long kept = header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN
                                      ? header.windowSize
                                      : std::min(header.windowSize, header.frameContentSize);
  const bool too_large = kept > kZstdWindowLimit || header.windowSize > 1ull << largest_window_log();
  return {header.headerSize, too_large, header.frameContentSize > header.blockSizeMax};
}

bool take_checked_windows(ZSTD_DCtx_s* dctx) noexcept {
  return !ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, largest_window_log()));
}

bool ZstdFrameCheck::step(ByteView consumed, std::size_t produced) noexcept {
  const std::size_t seen = head_size_;  // until the header is whole, all of the frame so far
  const std::size_t take = std::min(consumed.size(), kZstdFrameHeaderMax - head_size_);
  std::copy_n(consumed.begin(), take, head_.begin() + static_cast<std::ptrdiff_t>(head_size_));
  head_size_ += take;
  produced_ += produced;
  if (part_ == Part::Header) {
    const std::size_t header = start_walk();
    if (header == 0) return true;
    consumed = consumed.subspan(header - seen);
  }
  walk(consumed);
  return part_ != Part::Broken;
}

std::size_t ZstdFrameCheck::start_walk() noexcept {
  ZSTD_FrameHeader header;
  const std::size_t needed = ZSTD_getFrameHeader(&header, head_.data(), head_size_);
  if (ZSTD_isError(needed) || (needed == 0 && header.frameType == ZSTD_skippableFrame)) part_ = Part::NotWalked;
  if (needed != 0 || part_ == Part::NotWalked) return 0;
  block_max_ = header.blockSizeMax;
  checksum_ = header.checksumFlag != 0;
  part_ = Part::BlockHeader;
  left_ = kBlockHeaderSize;
  return header.headerSize;
}

void ZstdFrameCheck::walk(ByteView bytes) noexcept {
  while (part_ == Part::BlockHeader || part_ == Part::BlockContent || part_ == Part::Checksum) {
    if (left_ == 0) {
      next_part();
      continue;
    }
    if (bytes.empty()) return;
    const std::size_t n = std::min<std::size_t>(left_, bytes.size());
    if (part_ == Part::BlockHeader) {
      for (std::size_t i = 0; i < n; ++i) {
        block_header_ |= std::uint32_t{bytes[i]} << (8 * (kBlockHeaderSize - left_ + i));
      }
    }
    left_ -= static_cast<std::uint32_t>(n);
    bytes = bytes.subspan(n);
  }
}

void ZstdFrameCheck::next_part() noexcept {
  switch (part_) {
    case Part::BlockHeader: {
      const std::uint32_t type = block_header_ >> 1 & 3;  // Raw, RLE, Compressed, reserved
      const std::uint32_t size = block_header_ >> 3;      // an RLE block's repeat count
      last_block_ = (block_header_ & 1) != 0;
      block_header_ = 0;
      // An RLE block's one byte must fit as well; a Compressed block holds at
      // least its literals and sequences headers.
      const bool valid =
          size <= block_max_ && (type == 0 || (type == 1 && block_max_ != 0) || (type == 2 && size != 0));
      part_ = valid ? Part::BlockContent : Part::Broken;
      left_ = type == 1 ? 1 : size;
      most_ += type == 2 ? block_max_ : size;
      break;
    }
    case Part::BlockContent:
      part_ = last_block_ ? Part::Checksum : Part::BlockHeader;
      left_ = !last_block_ ? kBlockHeaderSize : checksum_ ? 4 : 0;
      break;
    default:  // the checksum
      part_ = Part::End;
  }
}

bool ZstdFrameCheck::frame_ended() noexcept {
  const unsigned long long declared = ZSTD_getFrameContentSize(head_.data(), head_size_);
  const bool matches =
      declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR || declared == produced_;
  *this = ZstdFrameCheck();
  return matches;
}

}  // namespace qx
