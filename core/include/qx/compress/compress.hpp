#pragma once
// Compression of container bodies: one zstd frame per body, made at the zstd
// level of the CompressionInfo's level code, recording the body's size.
//
// Each thread keeps one compression and one decompression context and reuses
// them (a context's setup costs more than compressing a small body); the
// contexts are reset before every use, so the output does not depend on
// earlier calls. A compression context that a call grew past
// kKeptCompressorBytes is freed at once, so one big body at level 19 does not
// leave its tables on the thread.

#include <array>
#include <cstddef>
#include <cstdint>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/shared_bytes.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/container/compression_info.hpp"

struct ZSTD_DCtx_s;

namespace qx {

/// zstd level of each level code 0..3.
inline constexpr std::array<int, 4> kZstdLevels = {1, 6, 9, 19};

/// Frames that all announce their sizes, at most this many bytes together,
/// are decoded whatever DecompressLimits::output_cap says.
inline constexpr std::size_t kZstdOneShotLimit = std::size_t{1} << 23;  // 8 MiB
/// Most bytes decompress() gives back; one more is a failure.
inline constexpr std::size_t kZstdOutputCap = std::size_t{1} << 30;  // 1 GiB
/// Most bytes of window a zstd frame may make a streaming decoder keep
/// (zstd's own default for streaming). A frame keeps its window, or its
/// content size when it declares a smaller one. Every route holds every
/// frame to this, a body read whole too, which keeps no window, so that a
/// body reads alike whole, streamed, or cut into chunks anyhow.
inline constexpr std::size_t kZstdWindowLimit = std::size_t{1} << 27;  // 128 MiB
/// The longest zstd frame header: magic 4, descriptor 1, window 1,
/// dictionary id 4, content size 8.
inline constexpr std::size_t kZstdFrameHeaderMax = 18;
/// Most bytes a zstd frame gives per byte of its own: a block yields at most
/// 128 KiB from no fewer than 4 bytes (an RLE block). A frame announcing more
/// cannot be valid, so no buffer is ever sized from such an announcement,
/// and none sized from a frame's blocks comes to more.
inline constexpr std::size_t kZstdMaxRatio = 32768;
/// A thread's compression context larger than this after a call is freed.
/// Level 9 needs up to 11 MB (any body size) and stays warm; level 19 on a
/// 1 MiB body leaves 18 MB and is let go.
inline constexpr std::size_t kKeptCompressorBytes = std::size_t{16} << 20;

struct DecompressLimits {
  std::size_t one_shot_limit = kZstdOneShotLimit;
  std::size_t output_cap = kZstdOutputCap;
  /// Where decompress() writes its output, and a stored body is copied out
  /// of its container; null: blocks of the core's own.
  const BlockMaker* blocks = nullptr;
};

/// Appends `body` to `out`, as is when info.on() is 0 (the other fields are
/// then not looked at), else as one zstd frame. Reserves the compress bound
/// up front, so `out` grows at most once. Errors (Invalid): "pretrained map
/// compression not implemented" (use_map != 0), "unknown compression
/// algorithm code" (alg != 0), "unknown compression level code" (level > 3),
/// "zstd cctx init", "zstd compression failed". On error `out` may hold part
/// of the output: callers discard it.
[[nodiscard]] Status<WireError> compress(ByteView body, CompressionInfo info, ByteBuffer& out);

/// The most bytes compress() appends for `body` under `info`, so that a
/// writer can size its buffer once.
[[nodiscard]] std::size_t compressed_size_bound(ByteView body, CompressionInfo info) noexcept;

/// The reading rule: whether a body stored under `info` must be
/// decompressed. Errors (Invalid, only when on): "pretrained map
/// decompression not implemented" (use_map 1), "unknown compression
/// algorithm code" (alg != 0). The level is not looked at.
[[nodiscard]] Result<bool, WireError> body_needs_decompression(CompressionInfo info) noexcept;

/// Decompresses every zstd frame of `input` (skippable frames included). The
/// frames are first walked by their headers and block headers; a frame
/// announcing more than kZstdMaxRatio times its length or more than its
/// blocks can regenerate, announced sizes that add up past what the limits
/// allow, and frames whose declared sizes, Raw and RLE blocks alone give
/// more than limits.output_cap, fail before anything is allocated. Frames
/// the walk reads are then decoded straight into one buffer (from
/// limits.blocks, when given): of the sum of their declared sizes when every
/// frame declares one (not held to limits.output_cap when it is at most
/// limits.one_shot_limit); else of the least they give (ZstdAnnounced), an
/// eighth of it past 1 MiB, and a block's room at least, grown as the
/// blocks need towards what the part
/// decoded foretells for the whole, so that it ends near the output's size
/// and at most half again or 16 MiB past what it holds when it grows; never
/// past what their blocks can regenerate or limits.output_cap. The buffer is
/// then cut to what they gave, and only the pages written are touched, so a
/// frame announcing more than it holds costs no memory it does not fill. A
/// frame declaring more than its block maximum, or no size, is decoded block
/// by block, each block given room for at most the block maximum (a
/// Compressed block finding less left is decoded aside and copied in); one
/// declaring no size that holds a single block in one call. Bytes the walk
/// cannot read as frames (a frame cut short) are decoded block by block
/// through each frame's history (ZstdBlockDecoder) into a buffer that grows
/// with the output and fails once it passes limits.output_cap. Either way each frame must give exactly the size it
/// announces, keep no more window than kZstdWindowLimit, keep the block rules
/// of ZstdFrameCheck, and regenerate at most the block maximum per block. A
/// match reaching past its frame's window reads the bytes at that distance
/// from the one buffer, and from a frame's history while it holds them.
/// Errors (Invalid): "zstd dctx init", "zstd decompression failed" (corrupt
/// or cut input, empty input, output above the cap, a window too large, a
/// block the rules refuse, a match past what the output or history holds, a
/// frame of zstd's older formats).
[[nodiscard]] Result<SharedBytes, WireError> decompress(ByteView input, const DecompressLimits& limits = {});

/// What the frames of a zstd input announce, read from their headers and
/// block headers without decoding: the sum of their content sizes, whether
/// every frame was read and announced one, and whether one declares more
/// than its block maximum (or no size); whether every byte was read as
/// frames of the current format or skippable ones, and what the frames read
/// give: at most (declared sizes, and what the blocks of a frame declaring
/// none can regenerate), for sure (declared sizes, and the Raw and RLE
/// blocks of a frame declaring none), and at least when they decode
/// (ZstdFrameCheck::least_output for a frame declaring none); sums that stop
/// at SIZE_MAX.
struct ZstdAnnounced {
  std::size_t total = 0;
  bool every_frame = true;
  bool several_blocks = false;
  bool read_all = true;
  std::size_t most = 0;
  std::size_t sure = 0;
  std::size_t least = 0;
};

/// decompress()'s walk before it decodes anything. Fails (Invalid "zstd
/// decompression failed") for empty input, a frame announcing more than
/// kZstdMaxRatio times its length or more than its blocks can regenerate,
/// one keeping more window than kZstdWindowLimit or breaking a block rule of
/// ZstdFrameCheck, and once the sum passes `bound`, so the sum never
/// overflows; and for bytes in which check_zstd_frame_header finds no frame
/// of the current format, zstd's older formats among them. Other bytes the
/// walk cannot read as a frame (a frame cut short) end it, left to the
/// decoders to judge.
[[nodiscard]] Result<ZstdAnnounced, WireError> announced_zstd_sizes(ByteView input, std::size_t bound);

/// decompress()'s decoding into one buffer of exactly `content_size` bytes
/// (from `blocks`, when given), with this thread's context, for frames that
/// announce that much together. Same errors.
[[nodiscard]] Result<SharedBytes, WireError> zstd_decompress_oneshot(ByteView input, std::size_t content_size,
                                                                     const BlockMaker* blocks = nullptr);

/// A zstd frame's header read from the frame's first bytes, before any of
/// them reaches a decoder: zstd reserves the frame's window as soon as it
/// has the header.
struct ZstdFrameHeaderCheck {
  /// The header's length (at most kZstdFrameHeaderMax); while the bytes given
  /// are fewer, how many are needed to tell more. 0 when they start neither
  /// a frame of zstd's current format (RFC 8878) nor a skippable frame: every
  /// route refuses such bytes before zstd sees them, since zstd would read
  /// its pre-1.0 formats (magic numbers 0xFD2FB51E to 0xFD2FB527) by rules
  /// of their own, under none of the window and block rules here.
  std::size_t size = 0;
  /// The frame would keep more than kZstdWindowLimit bytes of window, or
  /// declares a window larger than any zstd streams.
  bool window_too_large = false;
  /// The frame declares more content than its block maximum, or none: its
  /// Compressed blocks must each be held to that maximum as they are decoded.
  bool several_blocks = false;
};
[[nodiscard]] ZstdFrameHeaderCheck check_zstd_frame_header(ByteView start) noexcept;

/// Lets a zstd streaming context take any window check_zstd_frame_header
/// lets through: zstd's own limit looks at the window alone, not at what a
/// frame's content size leaves of it. Every frame must be checked before the
/// context sees it. False when zstd refuses the setting.
[[nodiscard]] bool take_checked_windows(ZSTD_DCtx_s* dctx) noexcept;

/// Holds each frame of a zstd stream to zstd's block rules and to the
/// content size its header declares, so that a frame reads alike whichever
/// of zstd's decoders takes it: one-shot decoding refuses an empty
/// Compressed block that block-by-block streaming skips, streaming refuses a
/// Raw or RLE block past the block maximum that one-shot decoding takes, and
/// streaming checks the content size only when the last block holds data.
/// Fed every decompression step (a step never reads past the end of its
/// frame, so what it consumed belongs to the current one), or a whole frame.
///
/// The block rules, the block maximum being the smaller of the window (a
/// single-segment frame's content size) and 128 KiB: a Compressed block
/// holds 1 byte up to the maximum, a Raw block up to the maximum; an RLE
/// block repeats its byte up to the maximum times, and the byte itself must
/// fit (a maximum of 0 refuses it); the reserved type is refused. Skippable
/// frames, and bytes that start no frame, are not walked.
class ZstdFrameCheck {
 public:
  /// Takes the bytes a step consumed and the bytes it produced. False when
  /// the current frame breaks a block rule (and for every later step of it).
  [[nodiscard]] bool step(ByteView consumed, std::size_t produced) noexcept;
  /// The current frame has ended: whether it produced what its header
  /// declares (always so for a frame declaring no size). The next step
  /// starts a new frame.
  [[nodiscard]] bool frame_ended() noexcept;
  /// The most the current frame's blocks whose headers were walked can
  /// regenerate: what each Raw and RLE block declares, the block maximum for
  /// each Compressed block.
  [[nodiscard]] std::uint64_t most_output() const noexcept { return most_; }
  /// What those blocks regenerate for sure: what each Raw and RLE block
  /// declares.
  [[nodiscard]] std::uint64_t sure_output() const noexcept { return sure_; }
  /// The least those blocks regenerate when they decode: sure_output(), and
  /// for each Compressed block whose bytes came in one step (as they do when
  /// a whole frame is walked) the literals and three bytes a sequence that
  /// its section headers announce, up to the block maximum.
  [[nodiscard]] std::uint64_t least_output() const noexcept { return least_; }

 private:
  // The part of the frame the walk is in; bytes after its end, or in a
  // frame not walked, are passed over.
  enum class Part : std::uint8_t { Header, BlockHeader, BlockContent, Checksum, End, NotWalked, Broken };

  static constexpr std::uint32_t kBlockHeaderSize = 3;

  // Starts the walk once the frame header is whole, giving its length; 0
  // while it is not, or when the frame is not walked.
  std::size_t start_walk() noexcept;
  // Walks `bytes`, the frame's bytes past its header.
  void walk(ByteView bytes) noexcept;
  // The current part is complete: on to the next.
  void next_part() noexcept;

  std::array<std::uint8_t, kZstdFrameHeaderMax> head_{};  // the frame's first bytes
  std::size_t head_size_ = 0;
  std::uint64_t produced_ = 0;
  std::uint64_t most_ = 0;
  std::uint64_t sure_ = 0;
  std::uint64_t least_ = 0;
  Part part_ = Part::Header;
  std::uint32_t left_ = 0;          // bytes still to come of the current part
  std::uint32_t block_header_ = 0;  // the block header read so far, little-endian
  std::uint32_t block_max_ = 0;
  bool checksum_ = false;
  bool last_block_ = false;
  bool compressed_block_ = false;  // the block content to come is a Compressed block's, not yet looked at
};

}  // namespace qx
