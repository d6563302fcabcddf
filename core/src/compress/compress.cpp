#include "qx/compress/compress.hpp"

// For ZSTD_getFrameHeader (zstd's own reading of a frame's window) and the
// buffer-less interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "qx/base/scratch.hpp"
#include "qx/base/thread_slot.hpp"
#include "qx/compress/zstd_blocks.hpp"

namespace qx {
namespace {

WireError decompression_failed() noexcept { return WireError::invalid("zstd decompression failed"); }

static_assert(ZSTD_FRAMEHEADERSIZE_MAX <= kZstdFrameHeaderMax);

// The largest window this zstd streams at all.
int largest_window_log() noexcept { return ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound; }

// What a Compressed block regenerates at least when it decodes: every
// literal once, and three bytes or more for each sequence. Read from its
// section headers, little-endian:
//
//   literals header  byte 0: type in bits 0-1 (Raw 0, RLE 1, Compressed 2,
//                    Treeless 3), size format in bits 2-3; the sizes above:
//     Raw, RLE       format x0: 1 byte, regenerated size 5 bits
//                    format 01: 2 bytes, 12 bits; 11: 3 bytes, 20 bits
//     Compressed,    format 00, 01: 3 bytes, regenerated then compressed
//     Treeless         size, 10 bits each; 10: 4 bytes, 14 bits each;
//                      11: 5 bytes, 18 bits each
//   literals         Raw: the regenerated size; RLE: 1 byte; else the
//                    compressed size
//   sequences count  byte 0 below 0x80: itself; below 0xff: (byte 0 - 0x80)
//                    << 8 + byte 1; 0xff: byte 1 + byte 2 << 8 + 0x7f00
//
// Headers cut short count what they tell; what zstd refuses is its to
// judge, so this only sizes a buffer.
std::uint64_t compressed_block_least(ByteView block) noexcept {
  if (block.empty()) return 0;
  const auto byte = [&block](std::size_t i) -> std::uint32_t { return i < block.size() ? block[i] : 0; };
  const std::uint32_t type = block[0] & 3;
  const std::uint32_t format = block[0] >> 2 & 3;
  std::uint64_t literals = 0;
  std::uint64_t stored = 0;  // the bytes the literals take in the block
  std::size_t header = 0;
  if (type < 2) {
    header = (format & 1) == 0 ? 1 : format == 1 ? 2 : 3;
    literals = header == 1 ? byte(0) >> 3 : header == 2 ? byte(0) >> 4 | byte(1) << 4
                                                        : byte(0) >> 4 | byte(1) << 4 | byte(2) << 12;
    stored = type == 0 ? literals : 1;
  } else {
    header = format < 2 ? 3 : format == 2 ? 4 : 5;
    const unsigned bits = format < 2 ? 10 : format == 2 ? 14 : 18;
    std::uint64_t sizes = 0;
    for (std::size_t i = 0; i < header; ++i) sizes |= std::uint64_t{byte(i)} << (8 * i);
    literals = sizes >> 4 & ((std::uint64_t{1} << bits) - 1);
    stored = sizes >> (4 + bits) & ((std::uint64_t{1} << bits) - 1);
  }
  const std::uint64_t at = header + stored;
  if (at >= block.size()) return literals;
  const std::uint32_t first = block[at];
  const std::uint64_t sequences = first < 0x80   ? first
                                  : first < 0xff ? (first - 0x80) << 8 | byte(at + 1)
                                                 : (byte(at + 1) | byte(at + 2) << 8) + 0x7f00;
  return literals + 3 * sequences;
}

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

// The one buffer a body read whole is decoded into: a block from `blocks`
// (the core's own when null) of `capacity` bytes to begin with, enlarged as
// the frames of an input of `input` bytes need room, up to `ceiling` bytes,
// then cut to what they gave. Only the pages written are touched.
//
// A Compressed block may regenerate up to the block maximum, and zstd wants
// that much room for it; where less is left, the block is decoded into a
// spill buffer of that size and copied in, so that the buffer grows by what
// blocks give, never by what they might.
class WholeOutput {
 public:
  WholeOutput(const BlockMaker* blocks, std::size_t capacity, std::size_t ceiling, std::size_t input,
              std::size_t most)
      : blocks_(blocks),
        block_(make_block(blocks, capacity)),
        ceiling_(std::max(ceiling, capacity)),
        input_(input),
        most_left_(most) {}

  // The frames' next block, or frame, may give up to `most` bytes: what the
  // blocks after it may give is that much less.
  void passing(std::size_t most) noexcept { most_left_ -= std::min(most, most_left_); }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t room() const noexcept { return block_.bytes.size() - size_; }
  // The most the ceiling lets come.
  [[nodiscard]] std::size_t left() const noexcept { return ceiling_ - size_; }
  // Where the next bytes go: zstd wants a real pointer even for no room at all.
  [[nodiscard]] std::uint8_t* end() noexcept { return block_.room != nullptr ? block_.room + size_ : &none_; }
  [[nodiscard]] const std::uint8_t* at(std::size_t offset) const noexcept { return block_.room + offset; }
  void wrote(std::size_t n) noexcept { size_ += n; }

  // Room for `need` more bytes (none when the ceiling leaves less) now that
  // the first `decoded` bytes of the input are decoded. The block grows to
  // hold them and what the rest of the input foretells at the rate so far,
  // within what the blocks after them can give: a sixteenth and a block
  // more while that is small; three quarters of the rest once it is large,
  // so that a large block ends at the output's size, not above it (glibc
  // hands out again the memory of blocks no larger than those given back,
  // and maps a larger one afresh, faulting in every page). By an eighth at
  // least after a few moves, so that it moves a few times only; by half or
  // kFreeGrowth at most, so that an input that then compresses worse than
  // its start never makes it hold much more than the output, nor the old
  // and the new block together while a move copies one into the other.
  // True when its bytes moved.
  bool make_room(std::size_t need, std::size_t decoded) {
    const std::size_t capacity = block_.bytes.size();
    if (need <= capacity - size_ || need > ceiling_ - size_) return false;
    const std::size_t held = size_ + need;
    // What the rest of the input gives at the rate so far, within what its
    // blocks can give.
    std::size_t rest = decoded < input_ ? std::min(most_left_, ceiling_ - held) : 0;
    if (decoded != 0 && decoded < input_) {
      const double foretold =
          static_cast<double>(held) / static_cast<double>(decoded) * static_cast<double>(input_ - decoded);
      if (foretold < static_cast<double>(rest)) rest = static_cast<std::size_t>(foretold);
    }
    rest = held + rest <= kSmall ? std::min(rest + rest / 16 + ZSTD_BLOCKSIZE_MAX, most_left_) : rest - rest / 4;
    std::size_t wanted = held + std::min(rest, ceiling_ - held);
    if (moves_ >= kForetoldMoves) wanted = std::max(wanted, capacity + capacity / 8);
    const std::size_t most = capacity + std::min(std::max(capacity / 2, kFreeGrowth), ceiling_ - capacity);
    wanted = std::max(std::min(wanted, most), held);
    const std::uint8_t* before = block_.room;
    grow_block(blocks_, block_, wanted, size_);
    moves_ += block_.room != before ? 1 : 0;
    return block_.room != before;
  }

  // The spill buffer, with room for `size` bytes (at most the block
  // maximum), and one at least: zstd wants a real pointer.
  [[nodiscard]] std::uint8_t* spill(std::size_t size) {
    if (!spill_) spill_.emplace();
    spill_->buffer().reserve(std::max<std::size_t>(size, 1));
    return spill_->buffer().data();
  }

  // Copies in the `n` bytes a block gave into the spill buffer, once the
  // first `decoded` bytes of the input are decoded. False when the ceiling
  // leaves less room.
  [[nodiscard]] bool take_spilled(std::size_t n, std::size_t decoded) {
    (void)make_room(n, decoded);
    if (room() < n) return false;
    if (n != 0) std::memcpy(end(), spill_->buffer().data(), n);
    size_ += n;
    return true;
  }

  [[nodiscard]] SharedBytes finish() {
    shrink_block(blocks_, block_, size_);
    return std::move(block_.bytes);
  }

 private:
  struct SpillTag {};
  // Moves after which the block grows by an eighth at least.
  static constexpr int kForetoldMoves = 4;
  // Up to this size a block is grown past what the input foretells.
  static constexpr std::size_t kSmall = std::size_t{4} << 20;
  // What a block may grow by at once, whatever its size: the old and the
  // new block together then take at most this more than twice the output.
  static constexpr std::size_t kFreeGrowth = std::size_t{16} << 20;

  const BlockMaker* blocks_;
  FreshBlock block_;
  std::size_t ceiling_;
  std::size_t input_;
  std::size_t most_left_;
  std::size_t size_ = 0;
  int moves_ = 0;
  std::optional<ScratchLease<SpillTag>> spill_;
  std::uint8_t none_ = 0;
};

// A block header: last flag in bit 0, type in bits 1-2 (Raw 0, RLE 1,
// Compressed 2, reserved 3), size above; little-endian.
struct BlockHeader {
  std::uint32_t type;
  std::uint32_t size;  // an RLE block's repeat count
  // The bytes the block takes after its header.
  [[nodiscard]] std::size_t content() const noexcept { return type == 1 ? 1 : size; }
};
BlockHeader read_block_header(const std::uint8_t* header) noexcept {
  const std::uint32_t h = header[0] | std::uint32_t{header[1]} << 8 | std::uint32_t{header[2]} << 16;
  return {h >> 1 & 3, h >> 3};
}

// Makes `frame_bytes` at `start`, the frame's output so far, what zstd's
// next block reaches back into (the block API's history, deprecated only in
// favour of the frame API).
void take_as_history(ZSTD_DCtx* dctx, const std::uint8_t* start, std::size_t frame_bytes) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ZSTD_insertBlock(dctx, start, frame_bytes);
#pragma GCC diagnostic pop
}

// One frame, at `offset` in the input, into `out` block by block: zstd's
// one-call decoder lets a Compressed block regenerate more than the block
// maximum (as much as the room after it allows), its block-by-block decoder
// does not. A frame declaring its size is given that room first and must
// fill it exactly; one declaring none is given room block by block: a Raw or
// RLE block its size, a Compressed block what is left, or the spill buffer.
//
// So zstd's output may go elsewhere than after the frame's bytes, and the
// buffer may move. zstd keeps pointers into the frame's output: the segment
// it writes after, and the one before it as an external dictionary; a step
// whose output does not follow the last one starts a new segment there, the
// old one becoming the dictionary. So after a spill or a move the next block
// header's step (which writes nothing) is given the spill buffer, which
// leaves an empty segment there; then the frame's bytes, where they are now,
// are taken as history, which makes the empty segment the dictionary and
// the frame's bytes the segment. No pointer into an old buffer is left, and
// matches reach back to the frame's first byte and no further, as when
// every block lands in place.
Status<WireError> decode_blocks(ZSTD_DCtx* dctx, ByteView frame, std::size_t offset, WholeOutput& out,
                                std::size_t block_max, std::optional<std::size_t> declared) {
  if (ZSTD_isError(ZSTD_decompressBegin(dctx))) return fail(decompression_failed());
  const std::size_t start = out.size();
  if (declared) {
    out.passing(*declared);
    (void)out.make_room(*declared, offset + frame.size());  // at the frame's start a move costs nothing
    if (out.room() < *declared) return fail(decompression_failed());
  }
  bool elsewhere = false;   // zstd's history is not the frame's bytes where they are
  bool compressed = false;  // the block to come is a Compressed block
  for (std::size_t used = 0;;) {
    const std::size_t need = ZSTD_nextSrcSizeToDecompress(dctx);
    if (need == 0) {
      if (used != frame.size()) return fail(decompression_failed());
      break;
    }
    if (need > frame.size() - used) return fail(decompression_failed());
    const std::uint8_t* src = frame.data() + used;
    const ZSTD_nextInputType_e next = ZSTD_nextInputType(dctx);
    const bool header = next == ZSTDnit_blockHeader;
    if (!declared && header) {
      const BlockHeader block = read_block_header(src);
      compressed = block.type == 2;
      out.passing(compressed ? block_max : block.size);
      if (!compressed) elsewhere = out.make_room(block.size, offset + used + need + block.content()) || elsewhere;
    }
    const bool spilled = !declared && compressed && !header && next != ZSTDnit_checksum && out.room() < block_max;
    std::uint8_t* dst = out.end();
    std::size_t room = std::min({out.room(), block_max, declared ? start + *declared - out.size() : block_max});
    if (header && elsewhere) {
      dst = out.spill(1);  // any byte: zstd looks where a step's output goes only when it has room
      room = 1;
    } else if (spilled) {
      room = std::min(block_max, out.left());
      dst = out.spill(room);
    }
    const std::size_t n = ZSTD_decompressContinue(dctx, dst, room, src, need);
    if (ZSTD_isError(n) || n > block_max) return fail(decompression_failed());
    used += need;
    if (header && elsewhere) {
      // A frame that gave nothing yet left zstd only empty segments.
      if (out.size() != start) take_as_history(dctx, out.at(start), out.size() - start);
      elsewhere = false;
    }
    if (spilled) {
      if (!out.take_spilled(n, offset + used)) return fail(decompression_failed());
      elsewhere = true;
    } else {
      out.wrote(n);
    }
  }
  if (declared && out.size() - start != *declared) return fail(decompression_failed());
  return {};
}

// One frame, at `offset` in the input, into `out`: a frame of the current
// format declaring at most its block maximum (no block of it can then
// regenerate more) in one call, given the room it declares, as is one
// declaring no size that holds one block, given as much as its header asks
// for (in the spill buffer when less is left), and skippable frames, given
// none; any other block by block.
Status<WireError> decode_frame(ZSTD_DCtx* dctx, ByteView frame, std::size_t offset, WholeOutput& out) {
  ZSTD_FrameHeader header;
  const bool current = ZSTD_getFrameHeader(&header, frame.data(), frame.size()) == 0 && header.frameType == ZSTD_frame;
  const bool sized = current && header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN;
  // Within the walk's bound: the sum of what the frames declare is.
  const auto declared = static_cast<std::size_t>(sized ? header.frameContentSize : 0);
  const std::size_t decoded = offset + frame.size();
  if (current && !sized) {
    // The walk found the frame's first block header whole.
    const std::uint8_t* first = frame.data() + header.headerSize;
    if ((first[0] & 1) == 0) return decode_blocks(dctx, frame, offset, out, header.blockSizeMax, std::nullopt);
    const BlockHeader block = read_block_header(first);
    out.passing(block.type == 2 ? header.blockSizeMax : block.size);
    if (block.type != 2) {
      (void)out.make_room(block.size, decoded);
    } else if (out.room() < header.blockSizeMax) {
      const std::size_t room = std::min<std::size_t>(header.blockSizeMax, out.left());
      const std::size_t n = ZSTD_decompressDCtx(dctx, out.spill(room), room, frame.data(), frame.size());
      if (ZSTD_isError(n) || !out.take_spilled(n, decoded)) return fail(decompression_failed());
      return {};
    }
    const std::size_t n = ZSTD_decompressDCtx(dctx, out.end(), std::min<std::size_t>(out.room(), header.blockSizeMax),
                                              frame.data(), frame.size());
    if (ZSTD_isError(n)) return fail(decompression_failed());
    out.wrote(n);
    return {};
  }
  if (sized && declared > header.blockSizeMax) {
    return decode_blocks(dctx, frame, offset, out, header.blockSizeMax, declared);
  }
  out.passing(declared);
  (void)out.make_room(declared, decoded);
  if (out.room() < declared) return fail(decompression_failed());
  const std::size_t n = ZSTD_decompressDCtx(dctx, out.end(), declared, frame.data(), frame.size());
  if (ZSTD_isError(n)) return fail(decompression_failed());
  out.wrote(n);
  return {};
}

// Every frame of `input` into one buffer, with this thread's context: the
// buffer holds the whole output, so a frame needs no history of its own. It
// starts at `capacity` bytes and grows as the frames need up to `ceiling`.
// `several_blocks`: some frame may declare more than its block maximum, or
// no size, so each is looked at; otherwise all go to zstd in one call, into
// the room `capacity` gives.
Result<SharedBytes, WireError> decompress_in_place(ByteView input, std::size_t capacity, std::size_t ceiling,
                                                  std::size_t most, const BlockMaker* blocks, bool several_blocks) {
  DecompressorLease lease(decompressor_slot());
  if (lease.get() == nullptr) return fail(WireError::invalid("zstd dctx init"));
  WholeOutput out(blocks, capacity, ceiling, input.size(), most);
  if (!several_blocks) {
    const std::size_t n = ZSTD_decompressDCtx(lease.get(), out.end(), out.room(), input.data(), input.size());
    if (ZSTD_isError(n)) return fail(decompression_failed());
    out.wrote(n);
    return out.finish();
  }
  for (ByteView rest = input; !rest.empty();) {
    const std::size_t frame = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    if (ZSTD_isError(frame)) return fail(decompression_failed());
    if (auto made = decode_frame(lease.get(), rest.first(frame), input.size() - rest.size(), out); !made) {
      return fail(made.error());
    }
    rest = rest.subspan(frame);
  }
  return out.finish();
}

// The buffer a body whose frames the walk read starts at: all they declare
// when every frame declares its size; else the least they give when they
// decode, but an eighth of it past a sample's worth, so that the first
// growth, sized by what the decoded part foretells, moves few bytes; and
// room for a block at least, so that a small body rarely grows at all.
std::size_t first_capacity(const ZstdAnnounced& announced, std::size_t ceiling) noexcept {
  constexpr std::size_t kSample = std::size_t{1} << 20;
  if (announced.every_frame) return announced.total;
  const std::size_t least = announced.least <= kSample ? announced.least : std::max(kSample, announced.least / 8);
  return std::min(std::max<std::size_t>(least, ZSTD_BLOCKSIZE_MAX), ceiling);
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
    // Sums that stop at the largest size, so that none overflows.
    const auto add = [](std::size_t& sum, std::uint64_t n) {
      sum += static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX - sum));
    };
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
      out.every_frame = false;
      add(out.most, blocks.most_output());
      add(out.sure, blocks.sure_output());
      add(out.least, blocks.least_output());
    } else {  // 0 for a skippable frame
      const unsigned long long least_length = size / kZstdMaxRatio + (size % kZstdMaxRatio != 0 ? 1 : 0);
      if (least_length > frame || size > bound - out.total) return fail(decompression_failed());
      // More than its blocks can regenerate: refused before a buffer is sized from it.
      if (size > blocks.most_output()) return fail(decompression_failed());
      out.total += static_cast<std::size_t>(size);
      add(out.most, size);
      add(out.sure, size);
      add(out.least, size);
    }
    input = input.subspan(frame);
  }
  return out;
}

Result<SharedBytes, WireError> zstd_decompress_oneshot(ByteView input, std::size_t content_size,
                                                      const BlockMaker* blocks) {
  return decompress_in_place(input, content_size, content_size, content_size, blocks, true);
}

Result<SharedBytes, WireError> decompress(ByteView input, const DecompressLimits& limits) {
  auto announced = announced_zstd_sizes(input, std::max(limits.one_shot_limit, limits.output_cap));
  if (!announced) return fail(announced.error());
  if (announced->every_frame && announced->total <= limits.one_shot_limit) {
    return decompress_in_place(input, announced->total, announced->total, announced->total, limits.blocks,
                               announced->several_blocks);
  }
  // What the frames give for sure would pass the cap: stop before decoding.
  if (announced->sure > limits.output_cap) return fail(decompression_failed());
  if (announced->read_all) {
    const std::size_t ceiling = std::min(announced->most, limits.output_cap);
    return decompress_in_place(input, first_capacity(*announced, ceiling), ceiling, announced->most, limits.blocks,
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
    if (compressed_block_) {
      if (bytes.size() >= left_) {
        least_ += std::min<std::uint64_t>(compressed_block_least(bytes.first(left_)), block_max_);
      }
      compressed_block_ = false;
    }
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
      sure_ += type == 2 ? 0 : size;
      least_ += type == 2 ? 0 : size;
      compressed_block_ = type == 2;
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
