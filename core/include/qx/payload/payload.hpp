#pragma once
// Payload: the body of a request or response as held in memory. Eager: a
// TempDataObject. Streaming: a shared source (payload_shared.hpp) that a
// producer outside this library fills while one consumer reads it.
//
// Nothing here waits: streams (payload_stream.hpp) and header futures are
// polled and answer at once with a result, an error, the end, or Pending.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "qx/base/result.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/container/compression_info.hpp"
#include "qx/container/temp_data_object.hpp"
#include "qx/payload/payload_shared.hpp"

namespace qx {

/// Most bytes of a streaming source read to find a container header.
inline constexpr std::size_t kHeaderProbeCap = 65536;
/// Most decompressed bytes a stream buffers before handing them out.
inline constexpr std::size_t kStreamOutputCap = std::size_t{1} << 30;

/// Caps of streams and header futures (smaller ones for tests and fuzzing).
struct PayloadLimits {
  std::size_t output_cap = kStreamOutputCap;
  std::size_t probe_cap = kHeaderProbeCap;
};

/// The header metadata of one container.
struct ContainerInfo {
  std::uint64_t version = 0;         // for ITP its interpretatorVersion
  std::uint64_t payload_offset = 0;  // the header's length: where the body starts
  CompressionInfo compression;
  std::uint16_t type_code = 0;  // the first two wire bytes, big-endian

  /// "itp", "stp", "vfsd", "fat", "dmp", or "unknown" for any other code.
  [[nodiscard]] std::string_view kind() const noexcept;

  friend bool operator==(const ContainerInfo&, const ContainerInfo&) = default;
};

/// Ready with the info or an error, or Pending (nullopt).
using HeaderPoll = std::optional<Result<ContainerInfo, WireError>>;

/// Yields a container's header metadata without consuming the body.
class PayloadHeaderFuture {
 public:
  /// Ready: the one poll gives `result`, later polls are a broken invariant.
  explicit PayloadHeaderFuture(Result<ContainerInfo, WireError> result) : state_(std::move(result)) {}
  /// Probing a streaming source; every poll looks at the queue as it is then.
  PayloadHeaderFuture(PayloadSharedRef source, std::size_t probe_cap)
      : state_(Probing{std::move(source), probe_cap}) {}

  /// Ready: its result, once (then Done; polling Done throws InternalError
  /// "PayloadHeaderFuture polled after completion"). Probing: copies at most
  /// probe_cap queued bytes without taking any and reads the header from
  /// them. Truncated while the source is Open is Pending; a header still
  /// truncated after probe_cap bytes is Invalid "container header exceeds
  /// probe cap"; a poisoned source is Invalid "payload state mutex poisoned".
  [[nodiscard]] HeaderPoll poll();

 private:
  struct Done {};
  struct Probing {
    PayloadSharedRef source;
    std::size_t probe_cap;
  };

  std::variant<Result<ContainerInfo, WireError>, Done, Probing> state_;
};

class Payload {
 public:
  /// Eager, holding the empty body.
  Payload() noexcept = default;
  explicit Payload(TempDataObject body) noexcept : v_(std::move(body)) {}
  explicit Payload(PayloadSharedRef source) noexcept : v_(std::move(source)) {}

  [[nodiscard]] bool is_streaming() const noexcept { return v_.index() == 1; }
  /// The body of an Eager payload, else null.
  [[nodiscard]] const TempDataObject* eager() const noexcept { return std::get_if<TempDataObject>(&v_); }
  [[nodiscard]] TempDataObject* eager() noexcept { return std::get_if<TempDataObject>(&v_); }
  /// The source of a Streaming payload, else null.
  [[nodiscard]] const PayloadSharedRef* source() const noexcept { return std::get_if<PayloadSharedRef>(&v_); }

  /// Eager: a copy of the body (containers by value; raw bytes are immutable
  /// and shared). Streaming: the same source. Takes no lock.
  [[nodiscard]] Payload clone() const { return *this; }

  /// A Finished, unclaimed source becomes Eager: its queued chunks as raw
  /// bytes (the empty body when none were queued), and the source is marked
  /// consumed. Anything else (Eager, Open, Failed, claimed, poisoned) is
  /// left as it is.
  void materialize();

  /// Materialises, then gives the body; a payload still Streaming gives the
  /// empty body and drops its reference.
  [[nodiscard]] TempDataObject into_tdo() &&;

  /// Eager: answered now (Invalid "empty payload has no container header"
  /// for the empty body, Truncated below 2 bytes, the writer's or header
  /// reader's error). Streaming: a probe of the source.
  [[nodiscard]] PayloadHeaderFuture header(const PayloadLimits& limits = {}) const;

 private:
  std::variant<TempDataObject, PayloadSharedRef> v_;
};

/// Takes every queued chunk as one byte string (a single chunk as it is,
/// several concatenated into a buffer sized from the chunks themselves) and
/// sets queued_bytes to 0. Called with the source locked.
[[nodiscard]] SharedBytes drain(PayloadQueue& queue);

}  // namespace qx
