/*
 * Turns a payload argument from Python into what a frame carries. `py_to_stream_source` treats any
 * object that has `__aiter__` as a stream, together with its optional declared size.
 * `py_to_payload` turns None, a TempDataObject or any other convertible value into a
 * TempDataObject body, and it wraps plain values in an STP container. Every failure comes back as
 * `bind::Raised`, with the Python exception already set.
 */
#include "payload/payload_args.hpp"

#include <string>

#include <qx/container/container.hpp>

#include "container/containers.hpp"
#include "values/value_bridge.hpp"

namespace qx::py {
namespace {

bind::OncePtr name_aiter;

// Wraps a value in an STP container and marks the body as already decoded, so reading it needs no
// parse.
TempDataObject stp_body(Value value) {
  Stp stp;
  stp.value = std::move(value);
  return TempDataObject::decoded(Container(std::move(stp)));
}

}  // namespace

Result<std::optional<StreamSource>, bind::Raised> py_to_stream_source(PyObject* payload,
                                                                       std::optional<std::int64_t> payload_size) {
  // A missing payload or None means "no stream" and is not an error, so the caller then builds an
  // ordinary body instead.
  if (payload == nullptr || payload == Py_None) return std::nullopt;
  PyObject* aiter = bind::interned(name_aiter, "__aiter__");
  if (aiter == nullptr) return fail(bind::Raised{});
  // The result is -1 when the attribute lookup itself raised, 0 when the attribute is absent and 1
  // when it is present.
  const int has = PyObject_HasAttrWithError(payload, aiter);
  if (has < 0) return fail(bind::Raised{});
  // Resolves the Python `__aiter__` name once and keeps it for every later call. Each helper below
  // returns `bind::Raised` when it fails, and it does so only after the failing call has set a
  // Python exception.
  if (has == 0) return std::nullopt;
  // The size is checked only once the payload is known to be a stream. An async iterable with
  // payloadSize -1 raises ValueError ending "got -1", and a negative size given with a plain
  // payload is not looked at here.
  if (payload_size && *payload_size < 0) {
    return fail(bind::raise_value_error("payloadSize must be >= 0 for a streaming (async-iterable) payload, got " +
                                        std::to_string(*payload_size)));
  }
  return StreamSource{bind::Ref::borrow(payload), payload_size};
}

Result<TempDataObject, bind::Raised> py_to_payload(PyObject* payload) {
  // A missing payload or None still yields a body: an STP container that holds a nil value.
  if (payload == nullptr || payload == Py_None) return stp_body(Value::nil());
  if (bind::instance<PyTempDataObject>(payload)) {
    // Another object's borrow taken on the way: it cannot be refused.
    bind::Shared<PyTempDataObject> body;
    // A TempDataObject reuses its core directly instead of being converted, and it is read under a
    // shared borrow of that object.
    body.take_or_panic(payload);
    return body->core;
  }
  // Any other object goes through the general value conversion, starting at depth 0.
  std::optional<Value> value = py_to_value(payload, 0);
  if (!value) return fail(bind::Raised{});
  return stp_body(std::move(*value));
}

}  // namespace qx::py
