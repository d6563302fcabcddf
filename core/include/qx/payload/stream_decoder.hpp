#pragma once
// StreamDecoder: turns a container body that arrives in pieces into its
// inner payload. A stored body passes through unchanged; a zstd body is
// decompressed as it arrives, in 32 KiB output steps, into the stream's
// output queue, which may hold at most `output_cap` bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/compress/compress.hpp"
#include "qx/payload/byte_queue.hpp"

struct ZSTD_DCtx_s;

namespace qx {

inline constexpr std::size_t kZstdStreamBlock = 32768;

class StreamDecoder {
 public:
  /// A pass-through decoder for a body stored as is.
  StreamDecoder() noexcept = default;
  /// A zstd decoder without a dictionary.
  /// Error: Invalid "zstd stream decoder init failed".
  [[nodiscard]] static Result<StreamDecoder, WireError> zstd();

  /// Appends what `input` decodes to onto `out`. Errors: Invalid
  /// "zstd stream decompression failed" (also for a frame that ends with
  /// other than the size its header declares, one breaking a block rule of
  /// ZstdFrameCheck, and one keeping more window than kZstdWindowLimit);
  /// TooLarge once `out` holds more than `output_cap` bytes. An empty input
  /// changes nothing.
  [[nodiscard]] Status<WireError> feed(ByteView input, ByteQueue& out, std::size_t output_cap);

  [[nodiscard]] bool compressed() const noexcept { return dctx_ != nullptr; }
  /// The last step ended a zstd frame with everything flushed.
  [[nodiscard]] bool frame_complete() const noexcept { return frame_complete_; }

 private:
  struct Free {
    void operator()(ZSTD_DCtx_s* dctx) const noexcept;
  };

  // zstd recognises a frame of its older formats only when the frame's
  // first step brings the whole 5-byte prefix (magic number and
  // descriptor), and a frame's window is judged from its whole header
  // before zstd sees any of it. So a frame's first bytes are gathered,
  // however the body was cut: the prefix, then the header when it is one of
  // zstd's current format.
  static constexpr std::size_t kFramePrefix = 5;

  // Moves bytes from the front of `input` to the frame start until it is
  // whole, and gives the check of its header then; nothing while more is
  // needed (`input` is then used up).
  [[nodiscard]] std::optional<ZstdFrameHeaderCheck> gather_frame_start(ByteView& input);

  // Runs zstd over `input` until it is used up or a frame ends; returns the
  // bytes used.
  [[nodiscard]] Result<std::size_t, WireError> decode(ByteView input, ByteQueue& out, std::size_t output_cap);

  std::unique_ptr<ZSTD_DCtx_s, Free> dctx_;
  bool frame_complete_ = false;
  bool at_frame_start_ = true;
  std::array<std::uint8_t, kZstdFrameHeaderMax> frame_start_{};  // the next frame's first bytes, until all are here
  std::size_t frame_start_size_ = 0;
  ZstdFrameCheck frames_;
};

}  // namespace qx
