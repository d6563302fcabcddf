/*
 * Holds the body helpers that QXRequest and _QXResponse share. A constructor's payload argument
 * becomes either a stream source or an eager Payload. The body is then described (presence, size,
 * stream tuple) and handed to Python as a TempDataObject, a decoded value or an iterator. Decoding
 * always runs through read_payload: it materializes the body, decodes it under
 * python_decode_limits, and commits the decoded state only after the finisher returns. join builds
 * the one bytes object that frame_bytes and header_bytes return.
 */
#include "frames/frame_common.hpp"

#include <cstring>
#include <utility>

#include "container/containers.hpp"
#include "payload/payload_args.hpp"
#include "payload/payload_iter.hpp"

namespace qx::py::frames {

using bind::Ref;

namespace detail {

// Allocates an uninitialized bytes object of the combined size and fills it with head, then tail.
// For example, 12 header bytes and 100 lent bytes give 112. Empty views are skipped, so memcpy
// never receives their data pointers.
Ref join(ByteView head, ByteView tail) {
  const std::size_t total = head.size() + tail.size();
  Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
  if (!out) return out;
  char* at = PyBytes_AS_STRING(out.get());
  if (!head.empty()) std::memcpy(at, head.data(), head.size());
  if (!tail.empty()) std::memcpy(at + head.size(), tail.data(), tail.size());
  return out;
}

}  // namespace detail

// The outer nullopt means an error is set. An empty inner optional means the payload is not
// async-iterable, and the eager conversion then runs instead.
std::optional<Body> py_to_body(PyObject* payload, std::optional<std::int64_t> payload_size) {
  auto source = py_to_stream_source(payload, payload_size);
  if (!source) return std::nullopt;
  Body body;
  if (*source) {
    body.stream = std::move(*source);
    return body;
  }
  auto eager = py_to_payload(payload);
  if (!eager) return std::nullopt;
  body.payload = Payload(std::move(*eager));
  return body;
}

Ref header_tuple(Ref object, PayloadMode mode, std::uint64_t payload_length, std::uint64_t header_length) {
  std::optional<std::uint64_t> length;
  // Declared keeps payload_length, None maps to 0, and Unknown leaves the slot as None. For
  // example, Declared with 42 yields (object, header_length, 42).
  if (mode != PayloadMode::Unknown) length = mode == PayloadMode::Declared ? payload_length : 0;
  return bind::to_py(std::tuple{std::move(object), header_length, length});
}

bool has_payload(const Payload& payload) {
  const TempDataObject* body = payload.eager();
  // A body that is not held eagerly counts as present; an eager body counts only when it is not
  // empty.
  return body == nullptr || !body->is_empty();
}

Ref payload_size(const Payload& payload, const std::optional<StreamSource>& stream) {
  if (stream) return bind::to_py(stream->declared_size);
  const TempDataObject* body = payload.eager();
  // A body that is neither eager nor backed by a stream source has no size to report, so a
  // ValueError is raised.
  if (body == nullptr) return bind::raise_value_error(kStreamPayloadRefusal);
  // Counted as written, effectively empty bodies included (5 for STP nil).
  auto bytes = body->serialize();
  if (!bytes) return bind::wire_error_to_pyerr(bytes.error());
  // A serialization that produced no bytes reports None instead of 0.
  if (!bytes->has_value()) return Ref::borrow(Py_None);
  return bind::to_py(bytes->view().size());
}

Ref stream_source(const std::optional<StreamSource>& stream) {
  if (!stream) return Ref::borrow(Py_None);
  return bind::to_py(std::forward_as_tuple(stream->declared_size, stream->object));
}

Ref tdo(const Payload& payload) {
  const TempDataObject* body = payload.eager();
  // An empty eager body yields an awaitable of None. Otherwise the TempDataObject wraps a clone,
  // so changes to it never reach this body.
  if (body != nullptr && body->is_empty()) return new_payload_awaitable(Ref::borrow(Py_None));
  Ref object = bind::new_instance(PyTempDataObject{payload.clone().into_tdo()});
  if (!object) return {};
  return new_payload_awaitable(std::move(object));
}

namespace {

// The decoded body as Python sees it, handed to `finish`. A received body
// stays decoded only when both succeed, so that a proxy that failed to read
// it still forwards the bytes it came as (RawBodyRollback).
template <class Finish>
Ref read_payload(Payload& payload, Finish finish) {
  // Materializing first makes the body eager where possible. A body still not eager afterwards is
  // finished as None.
  payload.materialize();
  TempDataObject* body = payload.eager();
  if (body == nullptr) return finish(Ref::borrow(Py_None));
  RawBodyRollback rollback(*body);
  auto container = body->container(python_decode_limits());
  if (!container) return bind::wire_error_to_pyerr(container.error());
  // A decoded container that is null is reported to Python as None.
  Ref value = *container == nullptr ? Ref::borrow(Py_None) : payload_to_py(**container);
  if (!value) return value;
  // finish runs before commit, so a failing awaitable is still covered by the rollback.
  return rollback.commit(finish(std::move(value)));
}

}  // namespace

Ref payload_now(Payload& payload) {
  return read_payload(payload, [](Ref value) { return value; });
}

Ref payload_awaitable(Payload& payload) { return read_payload(payload, &new_payload_awaitable); }

Ref payload_iter(const Payload& payload, const std::optional<StreamSource>& stream) {
  // A stream source cannot be iterated here. Any other body gets an iterator over its own clone.
  if (stream) return bind::raise_value_error(kStreamSourceRefusal);
  return new_payload_iter(payload.clone());
}

}  // namespace qx::py::frames
