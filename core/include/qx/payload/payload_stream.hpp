#pragma once
// PayloadStream: one consumer of one payload, handing it out in pieces of
// chunk_size bytes (the last may be shorter), either as the container's wire
// bytes (Raw) or as its inner payload: header removed, body decompressed as
// it is taken (Inner).
//
// A stream over an Eager payload writes the container at construction. In
// Inner mode a compressed body held whole is then decoded as it is handed
// out (StreamDecoder), or at once when it declares no more than one chunk,
// and what decompress() refuses before decoding is refused at the first
// poll. A stream over a source claims it on its first pull (a second
// consumer gets "payload source already consumed"). Raw pulls move chunk
// references under the source's lock; Inner pulls take a chunk only once the
// one before is decoded, and decode with the lock released. Pending means:
// nothing more until the producer queues more; the stream never waits. After
// an Error or End every poll is End.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/shared_bytes.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/compress/compress.hpp"
#include "qx/payload/byte_queue.hpp"
#include "qx/payload/payload.hpp"
#include "qx/payload/payload_error.hpp"
#include "qx/payload/stream_decoder.hpp"

namespace qx {

inline constexpr std::uint64_t kMaxChunkSize = std::uint64_t{1} << 24;  // 16 MiB

enum class StreamMode : std::uint8_t { Raw = 0, Inner = 1 };

struct StreamEnd {
  friend bool operator==(StreamEnd, StreamEnd) = default;
};
struct StreamPending {
  friend bool operator==(StreamPending, StreamPending) = default;
};

/// One poll: a chunk, an error, the end, or Pending.
using StreamPoll = std::variant<Bytes, PayloadError, StreamEnd, StreamPending>;

/// Where a chunk is written when the caller owns its storage (a Python bytes
/// object, say): one copy from the stream's buffers into the final object.
/// A compressed body held whole is decoded straight into the room taken for
/// its chunk, so a poll may take room and then end otherwise: only a poll
/// that gives ChunkWritten hands the room over, cut to its size.
class ChunkSink {
 public:
  /// Room for n bytes. May throw; the stream is then unchanged.
  virtual std::uint8_t* allocate(std::size_t n) = 0;
  /// Cuts the room of this poll to its first n bytes (at least 1, fewer
  /// than it has): the body ended inside the chunk. May throw; the stream
  /// then ends with "payload stream ended before completion".
  virtual void shrink(std::size_t n) = 0;

 protected:
  ~ChunkSink() = default;
};

struct ChunkWritten {
  std::size_t size;
};
using SinkPoll = std::variant<ChunkWritten, PayloadError, StreamEnd, StreamPending>;

class PayloadStream {
 public:
  /// chunk_size 0 is taken as 1 and anything above 16 MiB as 16 MiB. Never
  /// fails: an Eager body that cannot be written or decoded makes the first
  /// poll return that error.
  PayloadStream(const Payload& payload, std::uint64_t chunk_size, StreamMode mode, const PayloadLimits& limits = {});

  PayloadStream(PayloadStream&&) = default;
  PayloadStream& operator=(PayloadStream&&) = default;

  [[nodiscard]] StreamPoll poll_next();
  [[nodiscard]] SinkPoll poll_next(ChunkSink& sink);

  [[nodiscard]] std::uint64_t chunk_size() const noexcept { return chunk_size_; }
  [[nodiscard]] StreamMode mode() const noexcept { return mode_; }

 private:
  [[nodiscard]] std::optional<PayloadError> pull();
  [[nodiscard]] std::optional<PayloadError> pull_raw(PayloadShared::Lock& lock);
  [[nodiscard]] std::optional<PayloadError> pull_inner(PayloadShared::Lock& lock);
  [[nodiscard]] Status<WireError> process(const SharedBytes& chunk);
  // Body bytes after the header: queued when stored, held to be decoded.
  void take_body(const SharedBytes& piece);
  // Decodes held input until a chunk's worth is ready or more input is needed.
  [[nodiscard]] std::optional<PayloadError> decode_held();
  // A compressed body held whole: decodes the next chunk into room taken
  // from the sink.
  SinkPoll fill_held(ChunkSink& sink);
  // One decoding step of a body held whole; its output becomes pending_.
  [[nodiscard]] std::optional<PayloadError> step_held();
  // Inner mode over raw container bytes held whole.
  void start_inner(const SharedBytes& container);
  [[nodiscard]] std::size_t ready() const noexcept { return out_.size() + pending_.size(); }
  SinkPoll hand_out_raw(ChunkSink& sink);
  SinkPoll hand_out_inner(ChunkSink& sink);

  PayloadSharedRef source_;  // empty for an Eager payload
  std::uint64_t chunk_size_;
  PayloadLimits limits_;
  StreamMode mode_;
  std::optional<PayloadError> pending_error_;

  // Raw mode, from a source: chunks taken and not yet handed out; the front
  // one is handed out from front_offset_ on.
  std::deque<SharedBytes> local_chunks_;
  std::size_t front_offset_ = 0;
  std::uint64_t local_bytes_ = 0;

  // Inner mode (and every Eager payload): the header's bytes until it
  // parses, the decoder, and the bytes ready to hand out: those queued, then
  // the decoder's last step's output (handed out from where it was decoded).
  // A compressed body held whole queues nothing: each step's output goes
  // into the chunk being filled, what is left of it waits in pending_.
  ByteBuffer header_buf_;
  StreamDecoder decoder_;
  ByteQueue out_;
  ByteView pending_;
  std::uint64_t decoded_ = 0;  // a body held whole: all it decoded so far

  bool finished_ = false;  // the source was seen Finished with an empty queue
  bool failed_ = false;    // the source was seen Failed
  bool claimed_ = false;
  bool done_ = false;
  bool header_parsed_ = false;
};

/// The inner payload of one whole container: the body after the header,
/// decompressed when the header says so (both paths of decompress(), under
/// `limits`). 0 bytes give an empty result, 1 byte Truncated; header reader,
/// reading-rule and decompression errors pass through.
[[nodiscard]] Result<SharedBytes, WireError> decode_container_payload(ByteView container,
                                                                      const DecompressLimits& limits = {});
/// As above; a body stored as is shares `container`'s block.
[[nodiscard]] Result<SharedBytes, WireError> decode_container_payload(const SharedBytes& container,
                                                                      const DecompressLimits& limits = {});

}  // namespace qx
