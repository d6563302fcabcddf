#include "values/fdmap_bridge.hpp"

#include <cstddef>
#include <cstdint>

#include <qx/base/inline_entries.hpp>
#include <qx/base/result.hpp>
#include <qx/fdmap/fdmap.hpp>
#include <qx/serialization/msgpack.hpp>
#include <qx/serialization/msgpack_error.hpp>
#include <qx/serialization/msgpack_reader.hpp>
#include <qx/serialization/msgpack_writer.hpp>
#include <qx/typed/varint.hpp>

#include "bind/readers.hpp"
#include "values/msgpack_sink.hpp"
#include "values/py_builder.hpp"
#include "values/py_walk.hpp"
#include "values/str_cache.hpp"

namespace qx::py {

using bind::Ref;

namespace {

// A key or value that the MessagePack reader or writer refuses.
constexpr const char* kFdmapValueText = "fdmap msgpack value";

// Where fdmap_to_dict finds an entry: its key, and its value's offset.
struct FdmapIndexEntry {
  std::size_t key;
  std::uint64_t offset;
};

// The index of up to 16 entries without allocating.
using FdmapIndex = InlineEntries<FdmapIndexEntry>;

}  // namespace

// ---- fdmaps straight to dicts ------------------------------------------------------

Result<Ref, WireError> fdmap_to_dict(ByteView payload) {
  constexpr msgpack::ReadFlags kFlags{.raw_str = false, .ext_as_bytes = true};
  // The index, read and checked whole first, as fdmap_to_value reads it.
  if (payload.empty()) return fail(WireError::truncated());
  auto n = read_varint(payload);
  if (!n) return fail(n.error());
  if (n->value > payload.size()) return fail(WireError::invalid("fdmap count exceeds payload"));
  FdmapIndex index(n->value, kMsgpackPreallocLimit);
  msgpack::CheckOnly check;
  std::size_t cursor = n->length;
  for (std::uint64_t i = 0; i < n->value; ++i) {
    const std::size_t key = cursor;
    if (auto st = msgpack::read(payload, cursor, kFlags, check); !st) {
      return fail(from_msgpack(st.error().error, kFdmapValueText));
    }
    if (cursor >= payload.size()) return fail(WireError::truncated());
    auto offset = read_varint(payload.subspan(cursor));
    if (!offset) return fail(offset.error());
    cursor += offset->length;
    index.push({key, offset->value});
  }

  // Then each key and its value in turn, as pairs_to_dict converts them; a
  // conversion error is kept while the values left are still checked, since
  // any error of the input comes first.
  const std::size_t region = cursor;
  CallStrCaches caches;
  FirstWinsBuilder builder(caches.keys(), caches.values());
  bool building = builder.open_dict();
  std::size_t previous_end = region;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (index[i].offset >= payload.size() - region) return fail(WireError::truncated());
    std::size_t at = region + static_cast<std::size_t>(index[i].offset);
    if (at < previous_end) return fail(WireError::invalid("fdmap value overlaps previous value"));
    if (building) {
      std::size_t key = index[i].key;
      // The key's bytes were checked above: only the builder can fail here.
      if (auto st = msgpack::read(payload, key, kFlags, builder); !st) building = false;
    }
    if (building) {
      if (auto st = msgpack::read(payload, at, kFlags, builder); !st) {
        if (!st.error().builder_failed) return fail(from_msgpack(st.error().error, kFdmapValueText));
        building = false;
      }
    } else if (auto st = msgpack::read(payload, at, kFlags, check); !st) {
      return fail(from_msgpack(st.error().error, kFdmapValueText));
    }
    previous_end = at;
  }
  if (!building) {
    builder.raise_failure();
    return Ref();
  }
  builder.close_dict();
  return builder.take();
}

// ---- dicts straight to fdmaps ------------------------------------------------------

bool py_dict_to_fdmap(PyObject* dict, ByteBuffer& out, std::optional<WireError>& writer_error) {
  // Keys go to the index, each followed by its value's offset; values go to
  // the value region. Each key and value is walked at depth 0, as
  // dict_to_pairs converts them, and every writer error waits until the
  // whole dict has converted.
  ByteBuffer index;
  SinkScratch region;
  MsgpackSink keys(index);
  MsgpackSink values(region.buffer());
  PyWalker<MsgpackSink> key_walker(keys);
  PyWalker<MsgpackSink> value_walker(values);
  bind::DictReader reader(dict);
  const auto count = static_cast<std::uint64_t>(reader.start_size());
  Ref key;
  Ref value;
  while (reader.next(key, value)) {
    if (!key_walker.walk(key.get(), 0)) return false;
    const std::uint64_t offset = values.size();
    if (!value_walker.walk(value.get(), 0)) return false;
    if (offset > kVarintMax) {
      writer_error = WireError::too_large();
      return true;
    }
    (void)write_varint(offset, index);
  }
  // Values are checked before keys, as the writer checks them.
  if (values.error() || keys.error()) {
    writer_error = WireError::invalid(kFdmapValueText);
    return true;
  }
  const std::uint64_t length = varint_length(count) + keys.size() + values.size();
  if (length > msgpack::kMaxLength) {
    writer_error = WireError::too_large();
    return true;
  }
  out.reserve(out.size() + msgpack::ext_header_len(length) + length);
  msgpack::write_ext_header(out, static_cast<std::uint32_t>(length), kFdmapExtType);
  (void)write_varint(count, out);
  keys.copy_to(out.extend(keys.size()));
  values.copy_to(out.extend(values.size()));
  return true;
}

}  // namespace qx::py
