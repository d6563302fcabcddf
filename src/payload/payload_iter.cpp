/*
 * Python classes for reading a body chunk by chunk without waiting. A PayloadIter holds a Payload:
 * raw, tdo and payload each start a new _ChunkAsyncIter over a PayloadStream, in raw or inner
 * mode, and the header property polls the header future once. Each __anext__ polls its stream once
 * into a fresh bytes object and wraps the outcome in a _PayloadAwaitable. That awaitable is its
 * own iterator and finishes on its first step, raising StopIteration carrying the value, or
 * StopAsyncIteration at the end of the stream. A ContainerInfo exposes one header's metadata as
 * read-only properties.
 */
#include "payload/payload_iter.hpp"

#include <cstdint>
#include <format>
#include <new>
#include <optional>
#include <variant>

#include "container/containers.hpp"

namespace qx::py {

using bind::Ref;

namespace {

// Used when raw(), tdo() or payload() is called without chunk_size.
constexpr std::uint64_t kDefaultChunkSize = 65536;

// ---- _PayloadAwaitable ---------------------------------------------------------

// StopIteration(value) made here, not by PyErr_SetObject, which would unpack
// a tuple value into the exception's arguments.
void raise_stop_iteration(PyObject* value) {
  // If building the exception fails, that call's own exception stays set and is what the caller
  // sees.
  Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value));
  if (stop) PyErr_SetRaisedException(stop.release());
}

// Serves as both __await__ and __iter__, so `await x` drives awaitable_next on this same object.
Ref awaitable_self(const bind::Shared<PyPayloadAwaitable>& self) { return Ref::borrow(self.object()); }

// Every call raises: StopIteration with the value (what `await` evaluates
// to), StopAsyncIteration for the end marker, StopIteration(None) once the
// slot has been taken.
PyObject* awaitable_next(PyPayloadAwaitable& self) {
  // The state becomes kTaken before anything is raised, so only the first step gives the value or
  // the end marker. Every later step gives StopIteration(None), including one after an end marker.
  const auto state = std::exchange(self.state, PyPayloadAwaitable::State::kTaken);
  switch (state) {
    case PyPayloadAwaitable::State::kValue: {
      // Moved out so the awaitable no longer holds the value once it has been handed to the
      // StopIteration.
      Ref value = std::move(self.value);
      raise_stop_iteration(value.get());
      break;
    }
    case PyPayloadAwaitable::State::kEnd: PyErr_SetNone(PyExc_StopAsyncIteration); break;
    case PyPayloadAwaitable::State::kTaken: raise_stop_iteration(Py_None); break;
  }
  // Null is always returned, because the outcome travels in the exception just set.
  return nullptr;
}

// No value, only the end state, so the first await ends an async for.
Ref new_end_awaitable() { return bind::new_instance(PyPayloadAwaitable{{}, PyPayloadAwaitable::State::kEnd}); }

constexpr char kAwaitableDoc[] =
    "Готовый результат одного асинхронного шага: ожидание не приостанавливает корутину. Первое await "
    "даёт значение, следующие дают None; маркер конца завершает async for.";

// ---- ContainerInfo ---------------------------------------------------------------

std::string_view info_kind(const PyContainerInfo& self) { return self.info.kind(); }
std::uint16_t info_type_code(const PyContainerInfo& self) { return self.info.type_code; }
std::uint64_t info_version(const PyContainerInfo& self) { return self.info.version; }
std::uint64_t info_payload_offset(const PyContainerInfo& self) { return self.info.payload_offset; }
CompressionInfo info_compression(const PyContainerInfo& self) { return self.info.compression; }
std::string info_repr(const PyContainerInfo& self) {
  return std::format("ContainerInfo(kind={}, version={}, payload_offset={})", self.info.kind(), self.info.version,
                     self.info.payload_offset);
}

constexpr char kInfoDoc[] = "Метаданные заголовка контейнера: вид, код типа, версия, сжатие и смещение тела.";
constexpr char kKindDoc[] = "Вид контейнера: \"itp\", \"stp\", \"vfsd\", \"fat\", \"dmp\" или \"unknown\".";
constexpr char kTypeCodeDoc[] = "Код типа контейнера: первые два байта, big-endian.";
constexpr char kVersionDoc[] = "Версия из заголовка (для ITP — interpretatorVersion).";
constexpr char kCompressionDoc[] = "Сжатие из заголовка: кортеж (on, use_map, alg, level).";
constexpr char kPayloadOffsetDoc[] = "Длина заголовка в байтах: смещение, с которого начинается тело.";

// ---- _ChunkAsyncIter ---------------------------------------------------------------

// Each chunk is written straight into the bytes object handed to Python.
class BytesSink final : public ChunkSink {
 public:
  // Each call makes a new, uninitialised bytes object of n bytes for the stream to fill, replacing
  // any earlier one.
  std::uint8_t* allocate(std::size_t n) override {
    bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
    if (!bytes) throw std::bad_alloc();
    return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get()));
  }
  // The object is still ours alone, so it may be resized in place.
  void shrink(std::size_t n) override {
    // Released first because _PyBytes_Resize may move the object and writes the new pointer back.
    // On failure it has already freed the object, so the Ref must not own it then.
    PyObject* object = bytes.release();
    if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(n)) != 0) {  // frees the object
      // The Python error is dropped and bad_alloc thrown instead, matching allocate's failure
      // path.
      PyErr_Clear();
      throw std::bad_alloc();
    }
    bytes = Ref::steal(object);
  }
  Ref bytes;
};

Ref chunks_aiter(const bind::Shared<PyChunkAsyncIter>& self) { return Ref::borrow(self.object()); }

Ref chunks_anext(PyChunkAsyncIter& self) {
  // A fresh sink per step, so each chunk ends up in its own bytes object that nothing here keeps.
  BytesSink sink;
  const SinkPoll poll = self.stream->poll_next(sink);
  if (std::holds_alternative<ChunkWritten>(poll)) return new_payload_awaitable(std::move(sink.bytes));
  if (const auto* error = std::get_if<PayloadError>(&poll)) return bind::payload_error_to_pyerr(*error);
  if (std::holds_alternative<StreamEnd>(poll)) return new_end_awaitable();
  // Any other outcome of the poll raises ValueError, since nothing here waits for data.
  return bind::raise_value_error("streaming payload requires the qxpyserver transport reactor");
}

constexpr char kChunksDoc[] =
    "Асинхронный итератор по кусочкам тела; привязан к создавшему его потоку. Каждый шаг возвращает "
    "готовый _PayloadAwaitable.";

// ---- PayloadIter ---------------------------------------------------------------------

Ref new_stream(const PyPayloadIter& self, std::optional<std::uint64_t> chunk_size, StreamMode mode) {
  // Each call starts an independent stream over this iterator's payload; an absent chunk_size
  // becomes 65536.
  return bind::new_instance(
      PyChunkAsyncIter{std::make_unique<PayloadStream>(self.payload, chunk_size.value_or(kDefaultChunkSize), mode)});
}

Ref iter_raw(const PyPayloadIter& self, std::optional<std::uint64_t> chunk_size) {
  return new_stream(self, chunk_size, StreamMode::Raw);
}
Ref iter_tdo(const PyPayloadIter& self, std::optional<std::uint64_t> chunk_size) {
  // Raw mode, the same as iter_raw, which kDdoDoc states for tdo().
  return new_stream(self, chunk_size, StreamMode::Raw);
}
Ref iter_payload(const PyPayloadIter& self, std::optional<std::uint64_t> chunk_size) {
  // Inner mode yields the body without its header, decompressed.
  return new_stream(self, chunk_size, StreamMode::Inner);
}

Ref iter_header(const PyPayloadIter& self) {
  // An eager, empty body answers None at once, without polling the header future.
  if (const TempDataObject* body = self.payload.eager(); body != nullptr && body->is_empty()) {
    return new_payload_awaitable(Ref::borrow(Py_None));
  }
  PayloadHeaderFuture future = self.payload.header();
  HeaderPoll poll = future.poll();
  // An empty poll means the header is not there yet, and with no waiting that becomes ValueError.
  if (!poll) return bind::raise_value_error("streaming payload header requires the qxpyserver transport reactor");
  if (!*poll) return bind::wire_error_to_pyerr(poll->error());
  Ref info = bind::new_instance(PyContainerInfo{**poll});
  // The exception from failing to create the instance is left set.
  if (!info) return {};
  return new_payload_awaitable(std::move(info));
}

constexpr char kIterDoc[] =
    "Асинхронный доступ к телу запроса или ответа по кусочкам; привязан к создавшему его потоку. "
    "Держит копию тела, сделанную при создании.";
constexpr char kRawDoc[] =
    "raw($self, chunk_size=...)\n--\n\n"
    "Итератор по байтам контейнера (заголовок и тело как на проводе), кусочками по chunk_size байт "
    "(по умолчанию 65536; 0 считается за 1, больше 16 MiB — за 16 MiB).";
constexpr char kTdoDoc[] = "tdo($self, chunk_size=...)\n--\n\nТо же, что raw().";
constexpr char kPayloadDoc[] =
    "payload($self, chunk_size=...)\n--\n\n"
    "Итератор по внутренней полезной нагрузке: без заголовка, тело распаковано.";
constexpr char kHeaderDoc[] =
    "Ожидаемый ContainerInfo заголовка контейнера, или None для пустого тела.";

}  // namespace

// State kValue, so the first await yields `value`.
Ref new_payload_awaitable(Ref value) {
  return bind::new_instance(PyPayloadAwaitable{std::move(value), PyPayloadAwaitable::State::kValue});
}

Ref new_payload_iter(Payload payload) { return bind::new_instance(PyPayloadIter{std::move(payload)}); }

const bind::ClassDecl& PyPayloadAwaitable::decl() {
  // Built once; iteration goes through tp_iternext, so awaiting works through the generator
  // protocol.
  static constexpr bind::Install kMembers[] = {
      bind::slot<Py_am_await, &awaitable_self>,
      bind::slot<Py_tp_iter, &awaitable_self>,
      bind::slot<Py_tp_iternext, &awaitable_next>,
  };
  static constexpr bind::ClassDecl kDecl{kAwaitableDoc, kMembers};
  return kDecl;
}

const bind::ClassDecl& PyContainerInfo::decl() {
  // All five getters read the copied ContainerInfo; nothing is writable.
  static constexpr bind::Install kMembers[] = {
      bind::getter<&info_kind, "kind", kKindDoc>,
      bind::getter<&info_type_code, "type_code", kTypeCodeDoc>,
      bind::getter<&info_version, "version", kVersionDoc>,
      bind::getter<&info_compression, "compression", kCompressionDoc>,
      bind::getter<&info_payload_offset, "payload_offset", kPayloadOffsetDoc>,
      bind::slot<Py_tp_repr, &info_repr>,
  };
  static constexpr bind::ClassDecl kDecl{kInfoDoc, kMembers};
  return kDecl;
}

const bind::ClassDecl& PyChunkAsyncIter::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::slot<Py_am_aiter, &chunks_aiter>,
      bind::slot<Py_am_anext, &chunks_anext>,
  };
  static constexpr bind::ClassDecl kDecl{kChunksDoc, kMembers};
  return kDecl;
}

const bind::ClassDecl& PyPayloadIter::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::method<&iter_raw, kRawDoc, bind::Order::kBorrowFirst>,
      bind::method<&iter_tdo, kTdoDoc, bind::Order::kBorrowFirst>,
      bind::method<&iter_payload, kPayloadDoc, bind::Order::kBorrowFirst>,
      bind::getter<&iter_header, "header", kHeaderDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kIterDoc, kMembers};
  return kDecl;
}

}  // namespace qx::py
