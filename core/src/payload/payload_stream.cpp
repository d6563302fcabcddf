#include "qx/payload/payload_stream.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include "qx/container/header.hpp"

namespace qx {

namespace {

WireError decompression_failed() noexcept { return WireError::invalid("zstd decompression failed"); }

// The Eager path decodes under the same output cap as the streaming one,
// sizes the frames declare included.
DecompressLimits decompress_limits(const PayloadLimits& limits) noexcept {
  DecompressLimits out;
  out.output_cap = limits.output_cap;
  out.one_shot_limit = limits.output_cap;
  return out;
}

// The body after the header, decompressed when the header says so. `share`
// gives a stored body as a slice of the caller's block when there is one.
template <class Share>
Result<SharedBytes, WireError> decode_body(ByteView container, const DecompressLimits& limits, Share share) {
  if (container.empty()) return SharedBytes();
  if (container.size() == 1) return fail(WireError::truncated());
  auto header = read_container_header(container);
  if (!header) return fail(header.error());
  const std::size_t offset = header->payload_offset();
  auto needs = body_needs_decompression(header->compression());
  if (!needs) return fail(needs.error());
  const ByteView body = container.subspan(offset);
  if (*needs) return decompress(body, limits);
  return share(offset, body);
}

SharedBytes copy_body(std::size_t, ByteView body) { return SharedBytes::copy_of(body); }

class VectorSink final : public ChunkSink {
 public:
  std::uint8_t* allocate(std::size_t n) override {
    bytes.resize(n);
    return bytes.data();
  }
  void shrink(std::size_t n) override { bytes.resize(n); }
  Bytes bytes;
};

// An exception (out of memory) between taking bytes from where they wait and
// handing them out would lose them: the stream then ends with an error
// rather than hand out a body with a hole in it.
class EndOnThrow {
 public:
  explicit EndOnThrow(std::optional<PayloadError>& error) noexcept : error_(error) {}
  EndOnThrow(const EndOnThrow&) = delete;
  EndOnThrow& operator=(const EndOnThrow&) = delete;
  ~EndOnThrow() {
    if (std::uncaught_exceptions() > exceptions_) error_ = PayloadError::stream_ended();
  }

 private:
  std::optional<PayloadError>& error_;
  int exceptions_ = std::uncaught_exceptions();
};

// Copies what fits of `from` to `to` and drops it from `from`.
std::size_t take_front(ByteView& from, std::uint8_t* to, std::size_t room) noexcept {
  const std::size_t n = std::min(from.size(), room);
  if (n != 0) std::memcpy(to, from.data(), n);
  from = from.subspan(n);
  return n;
}

}  // namespace

Result<SharedBytes, WireError> decode_container_payload(ByteView container, const DecompressLimits& limits) {
  return decode_body(container, limits, copy_body);
}

Result<SharedBytes, WireError> decode_container_payload(const SharedBytes& container, const DecompressLimits& limits) {
  return decode_body(container.view(), limits, [&](std::size_t offset, ByteView body) {
    return container.slice(offset, body.size());
  });
}

PayloadStream::PayloadStream(const Payload& payload, std::uint64_t chunk_size, StreamMode mode,
                             const PayloadLimits& limits)
    : chunk_size_(std::clamp<std::uint64_t>(chunk_size, 1, kMaxChunkSize)), limits_(limits), mode_(mode) {
  if (const PayloadSharedRef* source = payload.source()) {
    source_ = *source;
    return;
  }
  // An Eager body is written (and for Inner decoded) now; the stream then
  // only hands out what `out_` holds, in either mode.
  finished_ = claimed_ = header_parsed_ = true;
  const TempDataObject* body = payload.eager();
  if (body == nullptr) return;  // not reached: a payload is one or the other
  if (const Container* container = body->decoded_container()) {
    auto written = container->serialize();
    if (!written) {
      pending_error_ = written.error();
    } else if (mode_ == StreamMode::Raw) {
      out_.adopt(std::move(*written));  // the writer's buffer, handed out in place
    } else if (auto inner = decode_container_payload(written->view(), decompress_limits(limits_))) {
      out_.adopt(std::move(*inner));
    } else {
      pending_error_ = inner.error();
    }
    return;
  }
  const SharedBytes* raw = body->raw_bytes();
  if (raw == nullptr) return;  // the empty body: nothing to hand out
  if (mode_ == StreamMode::Raw) {
    out_.adopt(*raw);
    return;
  }
  start_inner(*raw);
}

void PayloadStream::start_inner(const SharedBytes& container) {
  if (container.empty()) return;
  if (container.size() == 1) {
    pending_error_ = WireError::truncated();
    return;
  }
  auto header = read_container_header(container.view());
  if (!header) {
    pending_error_ = header.error();
    return;
  }
  auto needs = body_needs_decompression(header->compression());
  if (!needs) {
    pending_error_ = needs.error();
    return;
  }
  const std::size_t offset = header->payload_offset();
  SharedBytes body = container.slice(offset, container.size() - offset);
  if (!*needs) {
    out_.adopt(std::move(body));  // handed out in place
    return;
  }
  // What decompress() refuses before decoding is refused now (what the
  // frames give for sure past the cap among it); the rest is decoded as it
  // is taken, unless the whole body announces no more than the first chunk
  // holds anyway.
  auto announced = announced_zstd_sizes(body.view(), limits_.output_cap);
  if (!announced || announced->sure > limits_.output_cap) {
    pending_error_ = announced ? decompression_failed() : announced.error();
    return;
  }
  if (announced->every_frame && announced->total <= chunk_size_) {
    auto inner = decompress(body.view(), decompress_limits(limits_));
    if (inner) {
      out_.adopt(std::move(*inner));
    } else {
      pending_error_ = inner.error();
    }
    return;
  }
  auto decoder = StreamDecoder::zstd(decompression_failed(), WireError::invalid("zstd dctx init"));
  if (!decoder) {
    pending_error_ = decoder.error();
    return;
  }
  decoder_ = std::move(*decoder);
  decoder_.hold(std::move(body));
}

StreamPoll PayloadStream::poll_next() {
  VectorSink sink;
  SinkPoll poll = poll_next(sink);
  switch (poll.index()) {
    case 0: return std::move(sink.bytes);
    case 1: return std::get<PayloadError>(poll);
    case 2: return StreamEnd{};
    default: return StreamPending{};
  }
}

SinkPoll PayloadStream::poll_next(ChunkSink& sink) {
  if (pending_error_) {
    PayloadError error = *pending_error_;
    pending_error_.reset();
    done_ = true;
    return error;
  }
  if (done_) return StreamEnd{};
  if (source_) {
    if (!finished_ && !failed_) {
      if (auto error = pull()) {
        done_ = true;
        return *error;
      }
    }
  } else if (decoder_.compressed()) {
    return fill_held(sink);
  }
  if (failed_) {
    done_ = true;  // bytes already taken are not handed out
    return PayloadError::stream_ended();
  }
  return mode_ == StreamMode::Raw && source_ ? hand_out_raw(sink) : hand_out_inner(sink);
}

std::optional<PayloadError> PayloadStream::pull() {
  // Under the lock an exception poisons the source too.
  const EndOnThrow broken(pending_error_);

  PayloadShared::Lock lock(*source_);
  if (lock.poisoned()) return PayloadError::stream_ended();
  if (!claimed_) {
    if (lock->consumed) return PayloadError::already_consumed();
    lock->consumed = claimed_ = true;
  }
  return mode_ == StreamMode::Raw ? pull_raw(lock) : pull_inner(lock);
}

std::optional<PayloadError> PayloadStream::pull_raw(PayloadShared::Lock& lock) {
  while (local_bytes_ < chunk_size_) {
    if (lock->chunks.empty()) {
      finished_ = lock->finished();
      failed_ = lock->failed();
      return std::nullopt;
    }
    // The chunk's reference moves over; its bytes stay where they are.
    SharedBytes& front = lock->chunks.front();
    const std::size_t n = front.size();
    if (n != 0) local_chunks_.push_back(std::move(front));
    lock->drop_front(n);
    local_bytes_ += n;
  }
  failed_ = lock->failed();
  return std::nullopt;
}

std::optional<PayloadError> PayloadStream::pull_inner(PayloadShared::Lock& lock) {
  // Decoding runs unlocked: the producer keeps queueing meanwhile. A chunk
  // is taken only once the decoder has used up the one before.
  while (ready() < chunk_size_) {
    if (decoder_.needs_input()) {
      if (lock->chunks.empty()) {
        finished_ = lock->finished();
        failed_ = lock->failed();
        return std::nullopt;
      }
      const SharedBytes chunk = lock->pop_front();
      lock.unlock();
      if (auto status = process(chunk); !status) return status.error();
    } else {
      lock.unlock();
      if (auto error = decode_held()) return error;
    }
    lock.relock();
    if (lock.poisoned()) return PayloadError::stream_ended();
  }
  failed_ = lock->failed();
  return std::nullopt;
}

std::optional<PayloadError> PayloadStream::decode_held() {
  while (ready() < chunk_size_) {
    // A step may reuse the room of the one before: keep what is left of it.
    if (!pending_.empty()) {
      out_.append(pending_);
      pending_ = {};
    }
    auto step = decoder_.decode();
    if (!step) return PayloadError(step.error());
    pending_ = *step;
    if (ready() > limits_.output_cap) return PayloadError(WireError::too_large());
    if (decoder_.needs_input()) break;
  }
  return std::nullopt;
}

std::optional<PayloadError> PayloadStream::step_held() {
  auto step = decoder_.decode();
  if (!step) return PayloadError(step.error());
  pending_ = *step;
  // A body held whole is held to the output cap as a whole.
  decoded_ += pending_.size();
  if (decoded_ > limits_.output_cap) return PayloadError(decompression_failed());
  return std::nullopt;
}

SinkPoll PayloadStream::fill_held(ChunkSink& sink) {
  const auto end_with = [this](PayloadError error) -> SinkPoll {
    done_ = true;
    return error;
  };
  // Steps that give nothing (a frame header, a checksum, a skippable frame)
  // run first: room is taken only when there are bytes for it.
  while (pending_.empty() && !decoder_.needs_input()) {
    if (auto error = step_held()) return end_with(*error);
  }
  if (pending_.empty()) {
    done_ = true;
    if (!decoder_.frame_complete()) return PayloadError(decompression_failed());  // cut short
    return StreamEnd{};
  }
  const auto n = static_cast<std::size_t>(chunk_size_);
  std::uint8_t* const room = sink.allocate(n);
  const EndOnThrow broken(pending_error_);
  // Each step's output is copied once, from the history straight into the
  // chunk; the last step's rest waits in the history for the next chunk.
  std::size_t filled = take_front(pending_, room, n);
  while (filled < n && !decoder_.needs_input()) {
    if (auto error = step_held()) return end_with(*error);
    filled += take_front(pending_, room + filled, n - filled);
  }
  if (filled < n) {  // the body ends in this chunk
    if (!decoder_.frame_complete()) return end_with(decompression_failed());
    sink.shrink(filled);
  }
  return ChunkWritten{filled};
}

Status<WireError> PayloadStream::process(const SharedBytes& chunk) {
  if (header_parsed_) {
    take_body(chunk);
    return {};
  }
  // With nothing buffered the header is read from the chunk itself; only a
  // header cut by a chunk boundary is gathered in header_buf_.
  const bool buffered = !header_buf_.empty() || chunk.size() < 2;
  if (buffered) {
    header_buf_.append(chunk.view());
    if (header_buf_.size() < 2) return {};
  }
  const ByteView container = buffered ? header_buf_.view() : chunk.view();
  auto header = read_container_header(container);
  if (!header) {
    if (header.error() != WireError::truncated()) return fail(header.error());
    if (container.size() > limits_.probe_cap) return fail(WireError::invalid("container header exceeds probe cap"));
    if (header_buf_.empty()) header_buf_.append(container);
    return {};
  }
  header_parsed_ = true;
  auto needs = body_needs_decompression(header->compression());
  if (!needs) return fail(needs.error());
  if (*needs) {
    auto decoder = StreamDecoder::zstd(WireError::invalid("zstd stream decompression failed"),
                                       WireError::invalid("zstd stream decoder init failed"));
    if (!decoder) return fail(decoder.error());
    decoder_ = std::move(*decoder);
  }
  const std::size_t offset = header->payload_offset();
  if (!buffered) {
    take_body(chunk.slice(offset, chunk.size() - offset));
  } else if (decoder_.compressed()) {
    decoder_.hold(SharedBytes::copy_of(container.subspan(offset)));
  } else {
    out_.append(container.subspan(offset));
  }
  header_buf_ = ByteBuffer();
  return {};
}

void PayloadStream::take_body(const SharedBytes& piece) {
  if (decoder_.compressed()) {
    decoder_.hold(piece);
  } else {
    out_.append(piece.view());
  }
}

SinkPoll PayloadStream::hand_out_raw(ChunkSink& sink) {
  std::uint64_t n = 0;
  if (local_bytes_ >= chunk_size_) {
    n = chunk_size_;
  } else if (finished_ && local_bytes_ > 0) {
    n = local_bytes_;
  } else if (finished_) {
    done_ = true;
    return StreamEnd{};
  } else {
    return StreamPending{};
  }
  std::uint8_t* at = sink.allocate(n);
  // Whole chunks while they fit; a longer front chunk is split by moving
  // front_offset_, its rest staying in place.
  for (std::uint64_t left = n; left > 0;) {
    const SharedBytes& front = local_chunks_.front();
    const std::size_t available = front.size() - front_offset_;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(available, left));
    std::memcpy(at, front.data() + front_offset_, take);
    at += take;
    left -= take;
    if (take == available) {
      local_chunks_.pop_front();
      front_offset_ = 0;
    } else {
      front_offset_ += take;
    }
  }
  local_bytes_ -= n;
  return ChunkWritten{static_cast<std::size_t>(n)};
}

SinkPoll PayloadStream::hand_out_inner(ChunkSink& sink) {
  std::size_t n = ready();
  if (n >= chunk_size_) {
    n = static_cast<std::size_t>(chunk_size_);
  } else if (!finished_) {
    return StreamPending{};
  } else if (decoder_.compressed() && !decoder_.frame_complete()) {
    done_ = true;  // a source ended inside a frame
    return PayloadError::stream_ended();
  } else if (n == 0) {
    done_ = true;
    // A source that ended inside the container header is cut short; one
    // that produced nothing at all is simply empty.
    if (!header_parsed_ && !header_buf_.empty()) return PayloadError::stream_ended();
    return StreamEnd{};
  }
  std::uint8_t* at = sink.allocate(n);
  // The older bytes first: what is queued, then the last step's output.
  const std::size_t queued = std::min(out_.size(), n);
  if (queued != 0) std::memcpy(at, out_.view().data(), queued);
  out_.consume(queued);
  if (n != queued) std::memcpy(at + queued, pending_.data(), n - queued);
  pending_ = pending_.subspan(n - queued);
  return ChunkWritten{n};
}

}  // namespace qx
