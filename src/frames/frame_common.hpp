#pragma once
// What QXRequest and _QXResponse share: the body arguments, the frame bytes,
// and the members that read or decode the body.

#include <Python.h>

#include <cstdint>
#include <optional>

#include <qx/base/bytes.hpp>
#include <qx/base/result.hpp>
#include <qx/base/scratch.hpp>
#include <qx/base/wire_error.hpp>
#include <qx/payload/payload.hpp>

#include "bind/bind.hpp"
#include "frames/frame_objects.hpp"

namespace qx::py::frames {

/// What serialize() and iter raise for an object holding a stream source.
inline constexpr const char* kStreamSourceRefusal =
    "streaming payload: send it via the transport (app.request / streaming response); direct "
    "serialize()/serializeHeader()/iter is not supported by the object layer";

/// The body of a constructor's payload argument (left out: nullptr): an
/// async-iterable object becomes the stream source (with payloadSize when
/// given; a negative one is ValueError "payloadSize must be >= 0 for a
/// streaming (async-iterable) payload, got {}") and the body stays Empty;
/// anything else goes through py_to_payload and payloadSize is dropped.
struct Body {
  Payload payload;
  std::optional<StreamSource> stream;
};
[[nodiscard]] std::optional<Body> py_to_body(PyObject* payload, std::optional<std::int64_t> payload_size);

/// A bytes object holding the frame that `write` produces into a scratch:
/// its appended bytes, then the bytes it lends (copied once, straight into
/// place). A WireError becomes ValueError.
template <class Write>
[[nodiscard]] bind::Ref frame_bytes(Write&& write);

/// The same for a header writer that lends nothing.
template <class Write>
[[nodiscard]] bind::Ref header_bytes(Write&& write);

/// try_deserialize_header's tuple: (object, header length, payload length:
/// the declared one, 0 for None, None for Unknown).
[[nodiscard]] bind::Ref header_tuple(bind::Ref object, PayloadMode mode, std::uint64_t payload_length,
                                     std::uint64_t header_length);

/// The members both classes share, over their core body and stream source.
[[nodiscard]] bool has_payload(const Payload& payload);
[[nodiscard]] bind::Ref payload_size(const Payload& payload, const std::optional<StreamSource>& stream);
[[nodiscard]] bind::Ref stream_source(const std::optional<StreamSource>& stream);
/// A ready awaitable of a new TempDataObject over a copy of the body, or of
/// None for the Empty body.
[[nodiscard]] bind::Ref tdo(const Payload& payload);
/// The decoded body (decoded once, kept decoded) as Python sees it, or None
/// for an Empty body or one still streaming. A decode error is ValueError.
/// A read that fails leaves a received body undecoded, as it came.
[[nodiscard]] bind::Ref payload_now(Payload& payload);
/// payload_now in a ready awaitable (the same when making it fails).
[[nodiscard]] bind::Ref payload_awaitable(Payload& payload);
/// A new PayloadIter over a copy of the body; refused with a stream source.
[[nodiscard]] bind::Ref payload_iter(const Payload& payload, const std::optional<StreamSource>& stream);

// ---- the frame bytes ----------------------------------------------------------------

namespace detail {
struct FrameOutScratch;
[[nodiscard]] bind::Ref join(ByteView head, ByteView tail);
}  // namespace detail

template <class Write>
bind::Ref frame_bytes(Write&& write) {
  ScratchLease<detail::FrameOutScratch> head;
  Result<ByteView, WireError> lent = std::forward<Write>(write)(head.buffer());
  if (!lent) return bind::wire_error_to_pyerr(lent.error());
  return detail::join(head.buffer().view(), *lent);
}

template <class Write>
bind::Ref header_bytes(Write&& write) {
  ScratchLease<detail::FrameOutScratch> head;
  Status<WireError> status = std::forward<Write>(write)(head.buffer());
  if (!status) return bind::wire_error_to_pyerr(status.error());
  return detail::join(head.buffer().view(), {});
}

}  // namespace qx::py::frames
