#include "qx/compress/compress.hpp"

// For ZSTD_getFrameHeader: zstd's own reading of a frame's window.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <utility>

#include "qx/base/thread_slot.hpp"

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

// A streaming decoder for one call.
struct StreamDecoder {
  ZSTD_DStream* stream = ZSTD_createDStream();
  StreamDecoder() = default;
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;
  ~StreamDecoder() { ZSTD_freeDStream(stream); }
};

// Decodes every frame of `input` into a buffer that grows with the output,
// up to one byte past `cap` (so that exactly `cap` bytes pass and more fail).
Result<SharedBytes, WireError> decompress_stream(ByteView input, std::size_t cap) {
  StreamDecoder decoder;
  if (decoder.stream == nullptr || !take_checked_windows(decoder.stream)) return fail(decompression_failed());
  const std::size_t limit = cap == SIZE_MAX ? cap : cap + 1;
  SharedBytes::Writer out;
  ZstdFrameCheck frames;
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (bool frame_start = true;;) {
    if (frame_start && check_zstd_frame_header(input.subspan(in.pos)).window_too_large) {
      return fail(decompression_failed());
    }
    if (out.size() == out.capacity()) {
      if (out.capacity() >= limit) return fail(decompression_failed());
      const std::size_t doubled = out.capacity() > limit / 2 ? limit : out.capacity() * 2;
      out.reserve(std::min(limit, std::max(ZSTD_DStreamOutSize(), doubled)));
    }
    ZSTD_outBuffer ob{out.data(), out.capacity(), out.size()};
    const std::size_t consumed_before = in.pos;
    const std::size_t produced_before = ob.pos;
    const std::size_t hint = ZSTD_decompressStream(decoder.stream, &ob, &in);
    if (ZSTD_isError(hint)) return fail(decompression_failed());
    out.set_size(ob.pos);
    const bool progress = in.pos != consumed_before || ob.pos != produced_before;
    if (!frames.step(input.subspan(consumed_before, in.pos - consumed_before), ob.pos - produced_before)) {
      return fail(decompression_failed());
    }
    if (hint == 0 && progress && !frames.frame_ended()) return fail(decompression_failed());
    frame_start = hint == 0;  // the next step starts the next frame
    if (in.pos == in.size) {
      if (hint == 0) break;  // the last frame is complete
      // Room left but no input: the input ends inside a frame (also when empty).
      if (ob.pos < ob.size) return fail(decompression_failed());
    } else if (hint != 0 && ob.pos < ob.size && in.pos == consumed_before && ob.pos == produced_before) {
      return fail(decompression_failed());  // no progress on either side
    }
  }
  if (out.size() > cap) return fail(decompression_failed());
  return out.finish();
}

// What the frames of an input announce: the sum of their content sizes, and
// whether the walk read every frame and each announced one.
struct Announced {
  std::size_t total = 0;
  bool every_frame = true;
};

// Walks the frames of `input` by their headers and block headers, without
// decoding. Fails for a frame announcing more than its bytes can hold, for
// one keeping more window than kZstdWindowLimit or breaking a block rule of
// ZstdFrameCheck, and once the sum passes `bound`, so the sum never
// overflows. Bytes the walk cannot read as a frame end it, left to the
// streaming decoder to judge: it also takes some frames of zstd's older
// formats that the walk refuses.
Result<Announced, WireError> announced_sizes(ByteView input, std::size_t bound) {
  if (input.empty()) return fail(decompression_failed());
  Announced out;
  while (!input.empty()) {
    const std::size_t frame = ZSTD_findFrameCompressedSize(input.data(), input.size());
    const unsigned long long size =
        ZSTD_isError(frame) ? ZSTD_CONTENTSIZE_ERROR : ZSTD_getFrameContentSize(input.data(), frame);
    if (size == ZSTD_CONTENTSIZE_ERROR) {
      out.every_frame = false;
      break;
    }
    if (check_zstd_frame_header(input.first(frame)).window_too_large || !ZstdFrameCheck().step(input.first(frame), 0)) {
      return fail(decompression_failed());
    }
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
      out.every_frame = false;
    } else {  // 0 for a skippable frame
      const unsigned long long least_length = size / kZstdMaxRatio + (size % kZstdMaxRatio != 0 ? 1 : 0);
      if (least_length > frame || size > bound - out.total) return fail(decompression_failed());
      out.total += static_cast<std::size_t>(size);
    }
    input = input.subspan(frame);
  }
  return out;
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

Result<SharedBytes, WireError> zstd_decompress_oneshot(ByteView input, std::size_t content_size,
                                                      const BlockMaker* blocks) {
  DecompressorLease lease(decompressor_slot());
  if (lease.get() == nullptr) return fail(WireError::invalid("zstd dctx init"));
  FreshBlock out = make_block(blocks, content_size);
  // zstd wants a real pointer even for no room at all.
  std::uint8_t none = 0;
  std::uint8_t* dst = content_size != 0 ? out.room : &none;
  const std::size_t n = ZSTD_decompressDCtx(lease.get(), dst, content_size, input.data(), input.size());
  if (ZSTD_isError(n)) return fail(decompression_failed());
  // Every frame is held to its announced size, so n is content_size when
  // that is the sum of the announcements.
  return n == content_size ? std::move(out.bytes) : out.bytes.slice(0, n);
}

Result<SharedBytes, WireError> decompress(ByteView input, const DecompressLimits& limits) {
  auto announced = announced_sizes(input, std::max(limits.one_shot_limit, limits.output_cap));
  if (!announced) return fail(announced.error());
  if (announced->every_frame && announced->total <= limits.one_shot_limit) {
    return zstd_decompress_oneshot(input, announced->total, limits.blocks);
  }
  // The sized frames alone would pass the cap: stop before decoding.
  if (announced->total > limits.output_cap) return fail(decompression_failed());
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
  return {header.headerSize, too_large};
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
