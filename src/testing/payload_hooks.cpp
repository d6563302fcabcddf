/*
 * Wraps a test producer as the Python class PayloadSource. Its methods feed, finish, fail or
 * poison the stream from Python, and read it back either as a new PayloadIter or as a materialized
 * TempDataObject. Every PayloadSource method works on the instance's single producer member. The
 * module-level functions run the payload argument conversions one at a time: payload_iter and
 * to_payload go through py_to_payload, and to_stream_source goes through py_to_stream_source. Each
 * returns an empty Ref when its conversion fails, leaving the conversion's error set.
 */
#include "testing/payload_hooks.hpp"

#include <cstdint>
#include <optional>

#include "bind/shared_bytes.hpp"
#include "container/containers.hpp"
#include "payload/payload_args.hpp"
#include "payload/payload_iter.hpp"

namespace qx::py::testing {
namespace {

using bind::Ref;

// ---- PayloadSource -----------------------------------------------------------------

void source_push(const PyPayloadSource& self, SharedBytes chunk) { self.producer.push(std::move(chunk)); }
void source_finish(const PyPayloadSource& self) { self.producer.finish(); }
void source_fail(const PyPayloadSource& self, std::optional<std::uint8_t> state) {
  // When no state is passed, the failure state falls back to kSourceFailed.
  self.producer.fail(state.value_or(kSourceFailed));
}
void source_poison(const PyPayloadSource& self) { self.producer.poison(); }
// Each call makes a new PayloadIter from the producer's payload handle.
Ref source_iter(const PyPayloadSource& self) { return new_payload_iter(self.producer.payload()); }
// What a request built over the source would keep: the body once the source
// has finished (and nobody claimed it), else the empty one.
Ref source_materialize(const PyPayloadSource& self) {
  return bind::new_instance(PyTempDataObject{self.producer.payload().into_tdo()});
}

constexpr char kSourceDoc[] = "Потоковый источник тела, наполняемый из Python (создаётся payload_source()).";
// Each "name(...)\n--\n\n" prefix is the text signature that Python's inspect reads, followed here
// by an empty description.
constexpr char kPushDoc[] = "push($self, chunk)\n--\n\n";
constexpr char kFinishDoc[] = "finish($self)\n--\n\n";
constexpr char kFailDoc[] = "fail($self, state=2)\n--\n\n";
constexpr char kPoisonDoc[] = "poison($self)\n--\n\n";
constexpr char kMaterializeDoc[] =
    "materialize($self)\n--\n\nTempDataObject из тела источника (Payload::into_tdo).";
constexpr char kIterDoc[] = "iter($self)\n--\n\nНовый PayloadIter над источником.";

// ---- functions -----------------------------------------------------------------------

Ref payload_source() { return bind::new_instance(PyPayloadSource{}); }

Ref payload_iter(std::optional<PyObject*> payload) {
  // An omitted argument reaches py_to_payload as nullptr. An empty result means the conversion
  // failed and its Python error is already set.
  auto body = py_to_payload(payload.value_or(nullptr));
  if (!body) return {};
  return new_payload_iter(Payload(std::move(*body)));
}

// The body as (state, wire bytes): ("empty", None), ("raw", bytes) or
// ("decoded", its container's bytes as written).
Ref body_parts(const TempDataObject& body) {
  // An empty body is answered before serialize is tried, with None in place of bytes.
  if (body.is_empty()) return Ref::steal(Py_BuildValue("(sO)", "empty", Py_None));
  auto wire = body.serialize();
  // A serialize failure is turned into a Python exception by wire_error_to_pyerr.
  if (!wire) return bind::wire_error_to_pyerr(wire.error());
  const ByteView bytes = wire->view();
  // The label comes from whether the body still holds raw bytes: a non-null raw_bytes() gives
  // "raw", anything else "decoded". The y# format copies the serialized bytes into a new bytes
  // object.
  return Ref::steal(Py_BuildValue("(sy#)", body.raw_bytes() != nullptr ? "raw" : "decoded",
                                  reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

Ref to_payload(std::optional<PyObject*> payload) {
  auto body = py_to_payload(payload.value_or(nullptr));
  if (!body) return {};
  return body_parts(*body);
}

Ref to_stream_source(std::optional<PyObject*> payload, bind::OrNone<std::int64_t> payload_size) {
  auto source = py_to_stream_source(payload.value_or(nullptr), payload_size);
  if (!source) return {};
  // An empty outer result signals a failed conversion with its error set. An engaged but null
  // inner source means the argument gives no stream source, and that case is answered with None.
  if (!*source) return Ref::borrow(Py_None);
  // Otherwise the result is the tuple (object, declared_size) taken from the converted source.
  return bind::to_py(std::forward_as_tuple((*source)->object, (*source)->declared_size));
}

constexpr char kPayloadSourceDoc[] = "payload_source()\n--\n\nНовый открытый PayloadSource.";
constexpr char kPayloadIterDoc[] = "payload_iter(payload=...)\n--\n\nPayloadIter над py_to_payload(payload).";
constexpr char kToPayloadDoc[] = "to_payload(payload=...)\n--\n\n(состояние, байты) тела из py_to_payload.";
constexpr char kToStreamSourceDoc[] =
    "to_stream_source(payload=..., payloadSize=None)\n--\n\nNone или (объект, payloadSize) из py_to_stream_source.";

}  // namespace

// This is the declaration the binding layer reads: each Install entry puts one method on
// PayloadSource, and the class is frozen through its ClassInfo.
const bind::ClassDecl& PyPayloadSource::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::method<&source_push, kPushDoc>,
      bind::method<&source_finish, kFinishDoc>,
      bind::method<&source_fail, kFailDoc>,
      bind::method<&source_poison, kPoisonDoc>,
      bind::method<&source_iter, kIterDoc>,
      bind::method<&source_materialize, kMaterializeDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kSourceDoc, kMembers};
  return kDecl;
}

// Each accessor hands the binding layer's PyMethodDef for one module-level function to the
// registration table.
PyMethodDef* payload_source_def() noexcept { return bind::function<&payload_source, kPayloadSourceDoc>(); }
PyMethodDef* payload_iter_def() noexcept { return bind::function<&payload_iter, kPayloadIterDoc>(); }
PyMethodDef* to_payload_def() noexcept { return bind::function<&to_payload, kToPayloadDoc>(); }
PyMethodDef* to_stream_source_def() noexcept { return bind::function<&to_stream_source, kToStreamSourceDoc>(); }

}  // namespace qx::py::testing
