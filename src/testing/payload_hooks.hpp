#pragma once
// Test-only members over the payload classes: a streaming source filled from
// Python (the transport's part, played by the tests), PayloadIter over any
// payload argument, and the two argument conversions one at a time.

#include <Python.h>

#include <qx/payload/test_producer.hpp>

#include "bind/bind.hpp"

namespace qx::py::testing {

/// A streaming source and its producer. The handle never changes (every
/// method acts on the source behind its lock), so the class is frozen.
struct PyPayloadSource {
  static constexpr bind::ClassInfo kClass{"qxpyobjects._qxobjects_testing.PayloadSource", bind::kFrozen};
  static const bind::ClassDecl& decl();
  TestProducer producer;
};

PyMethodDef* payload_source_def() noexcept;
PyMethodDef* payload_iter_def() noexcept;
PyMethodDef* to_payload_def() noexcept;
PyMethodDef* to_stream_source_def() noexcept;

}  // namespace qx::py::testing
