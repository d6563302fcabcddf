#pragma once
// StreamDecoder: turns a container body into its inner payload as a reader
// takes it. A stored body passes through as it arrives. A zstd body waits
// compressed (the piece being read here, later ones in their source) and is
// decoded one zstd block at a time (ZstdBlockDecoder) only when the reader
// needs more output, so a stream holds what its reader asks for, one block's
// output and one received piece, whatever the compression ratio.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/shared_bytes.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/compress/zstd_blocks.hpp"

namespace qx {

class StreamDecoder {
 public:
  /// A pass-through decoder for a body stored as is.
  StreamDecoder() noexcept = default;
  /// A zstd decoder without a dictionary, every refusal of which is
  /// `failure`. Error: `init_failure` when zstd cannot make its context.
  [[nodiscard]] static Result<StreamDecoder, WireError> zstd(WireError failure, WireError init_failure);

  [[nodiscard]] bool compressed() const noexcept { return compressed_; }

  /// Takes `input` (part of a body) as the bytes to decode next; the ones
  /// taken before must be used up. Keeps a reference, not a copy.
  void hold(SharedBytes input) noexcept {
    held_ = std::move(input);
    used_ = 0;
    needs_input_ = held_.empty();
  }

  /// One decoding step. Gives the bytes it decoded, which stay valid until
  /// the next step; nothing when the held input is used up (or what is left
  /// of it only starts a step). Error: the decoder's failure.
  [[nodiscard]] Result<ByteView, WireError> decode();
  /// Nothing more to decode until more input is held: the held input is
  /// used up.
  [[nodiscard]] bool needs_input() const noexcept { return needs_input_; }

  /// The body may end here: between zstd frames, with nothing gathered.
  [[nodiscard]] bool frame_complete() const noexcept { return zstd_.between_frames(); }

 private:
  ZstdBlockDecoder zstd_;
  bool compressed_ = false;
  bool needs_input_ = true;
  SharedBytes held_;
  std::size_t used_ = 0;
};

}  // namespace qx
