#pragma once
// ZstdBlockDecoder: zstd frames decoded one step at a time through zstd's
// buffer-less interface, into a history the decoder owns. Each step takes the
// exact bytes zstd asks for (a frame header, a block header, a block, a
// checksum), gathered across inputs when an input ends inside one, and a
// block always lands at a place that depends on the frame alone. So a frame
// reads alike whatever pieces its bytes arrive in, and a reader that stops
// asking has decoded at most one block beyond what it took.
//
// The history of a frame is one buffer holding the whole frame when it
// declares a content size of at most its window and a block; otherwise two
// buffers of a window and a block each, filled in turn. A block goes to the
// other buffer when the current one has no room for a whole block, so what
// zstd can reach back into is the current buffer's part of the frame and all
// of the other buffer, at least a window and never an overwritten byte: a
// back-reference past the window reads the frame's bytes at that distance
// while they are held, and zstd refuses it beyond.
//
// Every frame is held to the block rules of ZstdFrameCheck and to its
// declared content size, a block regenerates at most the block maximum, and
// a frame may keep no more window than kZstdWindowLimit. Skippable frames
// are passed over; bytes that start no frame of the current format (zstd's
// older formats among them) are refused before zstd sees them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/compress/compress.hpp"

struct ZSTD_DCtx_s;

namespace qx {

class ZstdBlockDecoder {
 public:
  /// Without a context: every step fails. Made by open().
  ZstdBlockDecoder() noexcept = default;
  ZstdBlockDecoder(ZstdBlockDecoder&&) noexcept = default;
  ZstdBlockDecoder& operator=(ZstdBlockDecoder&&) noexcept = default;

  /// A decoder with a context of its own, whose every refusal is `failure`.
  /// Error: `init_failure` when zstd cannot make or set up the context.
  [[nodiscard]] static Result<ZstdBlockDecoder, WireError> open(WireError failure, WireError init_failure);

  /// One step: takes bytes from the front of `input` and gives how many it
  /// took; what the step decoded is output() until the next step. Taking
  /// nothing and decoding nothing means more input is needed. Error:
  /// `failure`, for this step and every later one. Throws std::bad_alloc
  /// when there is no memory for the history or a gathered step; the
  /// decoder is then as it was, and the step may be taken again.
  [[nodiscard]] Result<std::size_t, WireError> step(ByteView input);
  [[nodiscard]] ByteView output() const noexcept { return output_; }

  /// At least one frame has ended, and nothing of another is gathered: an
  /// input may end here.
  [[nodiscard]] bool between_frames() const noexcept {
    return stage_ == Stage::FrameStart && start_size_ == 0 && frame_ended_;
  }

 private:
  struct Free {
    void operator()(ZSTD_DCtx_s* dctx) const noexcept;
  };
  enum class Stage : std::uint8_t { FrameStart, Blocks, Skip, Broken };

  Result<std::size_t, WireError> start_frame(ByteView input);
  Result<std::size_t, WireError> block_step(ByteView input);
  // Hands a frame's whole header to zstd.
  [[nodiscard]] bool begin_frame(ByteView header);
  // Whether zstd's next step decodes a block (the only steps that write).
  [[nodiscard]] bool next_is_block() const noexcept;
  // Room in the history for the next step's block, switching buffers when
  // the current one has too little. Throws only before changing anything.
  void make_room();
  // Runs one zstd step over `src`, into the history.
  [[nodiscard]] bool zstd_step(ByteView src);
  // The current frame has ended: whether it gave what it declares.
  [[nodiscard]] bool end_frame() {
    stage_ = Stage::FrameStart;
    frame_ended_ = true;
    return frames_.frame_ended();
  }
  // Passes over n bytes of a skippable frame.
  void pass_over(std::uint64_t n) noexcept {
    skip_left_ -= n;
    if (skip_left_ != 0) return;
    stage_ = Stage::FrameStart;
    frame_ended_ = true;
  }
  Result<std::size_t, WireError> broken() {
    stage_ = Stage::Broken;
    return fail(failure_);
  }

  std::unique_ptr<ZSTD_DCtx_s, Free> dctx_;
  WireError failure_ = WireError::invalid("zstd decompression failed");
  Stage stage_ = Stage::FrameStart;
  bool frame_ended_ = false;
  ByteView output_;

  // A frame's first bytes, until its header is whole.
  std::array<std::uint8_t, kZstdFrameHeaderMax> start_{};
  std::size_t start_size_ = 0;
  // A step's bytes while they arrive in pieces.
  ByteBuffer gathered_;
  // Bytes of a skippable frame still to pass over.
  std::uint64_t skip_left_ = 0;

  // The history: the buffers, how much of each a frame uses, which one
  // blocks go to and where.
  std::array<ByteBuffer, 2> history_;
  std::size_t segment_ = 0;
  bool two_segments_ = false;
  std::uint8_t current_ = 0;
  std::size_t at_ = 0;
  std::size_t block_max_ = 0;

  ZstdFrameCheck frames_;
};

}  // namespace qx
