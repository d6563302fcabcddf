#pragma once
// The payload argument of the request and response constructors: an
// asynchronous stream source is told apart first (py_to_stream_source) and
// kept opaque for the transport; anything else becomes a body
// (py_to_payload).

#include <Python.h>

#include <cstdint>
#include <optional>

#include <qx/base/result.hpp>
#include <qx/container/temp_data_object.hpp>

#include "bind/bind.hpp"

namespace qx::py {

/// An async-iterable payload and the size declared for it (absent when none
/// was). The system never reads it; the transport does.
struct StreamSource {
  bind::Ref object;
  std::optional<std::int64_t> declared_size;

  int traverse(visitproc visit, void* arg) const { return object.visit(visit, arg); }
};

/// `payload` (null when the argument was left out) as a stream source: one
/// when the object has `__aiter__`, nullopt when it has not (or is None or
/// absent). Errors (exception set): the attribute test's own; ValueError
/// "payloadSize must be >= 0 for a streaming (async-iterable) payload, got
/// {}" for a stream with a negative payload_size.
[[nodiscard]] Result<std::optional<StreamSource>, bind::Raised> py_to_stream_source(
    PyObject* payload, std::optional<std::int64_t> payload_size);

/// `payload` (null when left out) as a body: None or absent gives an STP
/// container holding nil (version 0, no compression info); a TempDataObject
/// a copy of its body, taken under a shared borrow (a conflict is
/// PanicException "Already mutably borrowed: PyBorrowError"); anything else
/// an STP container holding py_to_value(payload), whose errors pass through
/// (a container object is refused there as an unsupported type, and bytes
/// become a Bin value, not container bytes).
[[nodiscard]] Result<TempDataObject, bind::Raised> py_to_payload(PyObject* payload);

}  // namespace qx::py
