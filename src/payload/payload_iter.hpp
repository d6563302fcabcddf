#pragma once
// Chunked, asynchronous access to a body: PayloadIter (what the `iter`
// properties of requests and responses return), the _ChunkAsyncIter its
// methods make, the _PayloadAwaitable every step returns and ContainerInfo.
//
// Nothing here waits: each step polls the core stream or header future once
// and answers with what is there. An awaitable's value is ready when it is
// made, so awaiting it never suspends; data that is not there yet raises
// (waiting for a streaming body is the transport reactor's business).

#include <Python.h>

#include <memory>

#include <qx/payload/payload.hpp>
#include <qx/payload/payload_stream.hpp>

#include "bind/bind.hpp"

namespace qx::py {

/// A ready value: an object (what `await` gives), or the end of an `async
/// for`; empty once taken.
struct PyPayloadAwaitable {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects._PayloadAwaitable"};
  static const bind::ClassDecl& decl();

  enum class State : std::uint8_t { kValue, kEnd, kTaken };
  bind::Ref value;
  State state = State::kTaken;

  int traverse(visitproc visit, void* arg) const { return value.visit(visit, arg); }
  void clear() noexcept { value.reset(); }
};

/// A container's header metadata.
struct PyContainerInfo {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.ContainerInfo"};
  static const bind::ClassDecl& decl();
  ContainerInfo info;
};

/// One stream over a body, handing it out chunk by chunk.
struct PyChunkAsyncIter {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects._ChunkAsyncIter", bind::kUnsendable,
                                          "_qxobjects::payload::ChunkAsyncIter"};
  static const bind::ClassDecl& decl();
  std::unique_ptr<PayloadStream> stream;  // never null; boxed to move without throwing
};

/// A body, copied when the iterator was made.
struct PyPayloadIter {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.PayloadIter", bind::kUnsendable,
                                          "_qxobjects::payload::PayloadIter"};
  static const bind::ClassDecl& decl();
  Payload payload;
};

/// A new PayloadIter over `payload` (the caller's copy), bound to the calling
/// thread. Null with MemoryError set when it cannot be allocated.
[[nodiscard]] bind::Ref new_payload_iter(Payload payload);

/// A new _PayloadAwaitable holding `value` (not null).
[[nodiscard]] bind::Ref new_payload_awaitable(bind::Ref value);

}  // namespace qx::py
