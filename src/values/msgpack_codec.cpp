/*
 * Converts between MessagePack bytes and Python objects with no intermediate tree. Decoding runs
 * msgpack::read from cursor 0 with a builder that uses per-call string caches. It then checks that
 * the whole input was consumed and picks among the reader's error, trailing bytes and the
 * builder's held exception, in that order. Encoding walks the object into a sink over a leased
 * scratch buffer, and finish raises any deferred writer error only after the walk succeeded.
 */
#include "values/msgpack_codec.hpp"

#include <cstddef>

#include <qx/base/result.hpp>
#include <qx/serialization/msgpack_error.hpp>
#include <qx/serialization/msgpack_markers.hpp>
#include <qx/serialization/msgpack_reader.hpp>

#include "bind/errors.hpp"
#include "values/msgpack_sink.hpp"
#include "values/py_builder.hpp"
#include "values/py_walk.hpp"
#include "values/str_cache.hpp"

namespace qx::py {

using bind::Ref;

Ref msgpack_to_py(ByteView data, bool raw_str) {
  CallStrCaches caches;
  PyBuilder builder(caches.keys(), caches.values());
  std::size_t cursor = 0;
  const auto status = msgpack::read(data, cursor, msgpack::ReadFlags{.raw_str = raw_str, .ext_as_bytes = true}, builder);
  if (!status) {
    // The input's own errors come first, then trailing bytes, then the
    // conversion's error.
    if (!status.error().builder_failed) return bind::msgpack_error_to_pyerr(status.error().error);
    // The reader keeps validating after a builder failure, so the cursor is meaningful here and
    // trailing bytes outrank the conversion error.
    if (cursor != data.size()) return bind::msgpack_error_to_pyerr(MsgpackError::TrailingBytes);
    builder.raise_failure();
    return {};
  }
  if (cursor != data.size()) return bind::msgpack_error_to_pyerr(MsgpackError::TrailingBytes);
  return builder.take();
}

// ---- first-wins dicts straight from the bytes ----------------------------------------

Result<Ref, MsgpackError> msgpack_map_to_dict(ByteView data) {
  // Precondition: callers check the map marker first; anything else is an internal error, not a
  // data error.
  if (data.empty() || !msgpack::is_map_marker(data[0])) {
    throw InternalError("msgpack_map_to_dict given no map");
  }
  CallStrCaches caches;
  FirstWinsBuilder builder(caches.keys(), caches.values(), true);
  std::size_t cursor = 0;
  const auto status = msgpack::read(data, cursor, msgpack::ReadFlags{.raw_str = false, .ext_as_bytes = true}, builder);
  // Reader errors and trailing bytes come back as Result errors with no Python exception set; only
  // a conversion failure raises.
  if (!status && !status.error().builder_failed) return fail(status.error().error);
  if (cursor != data.size()) return fail(MsgpackError::TrailingBytes);
  if (!status) {
    builder.raise_failure();
    return Ref();
  }
  return builder.take();
}

// ---- Python objects straight to bytes ------------------------------------------------

Ref py_to_msgpack(PyObject* obj) {
  SinkScratch scratch;
  MsgpackSink sink(scratch.buffer());
  PyWalker<MsgpackSink> walker(sink);
  // A failed walk returns null before finish, so deferred writer errors are never raised over the
  // walk's own error.
  if (!walker.walk(obj, 0)) return {};
  return sink.finish();
}

}  // namespace qx::py
