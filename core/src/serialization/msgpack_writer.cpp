/*
 * Turns a Value tree into MessagePack bytes, and separately predicts how many bytes that encoding
 * will take. encode appends to a ByteBuffer while measure only adds to a running count, and both
 * walk the tree the same way, one case per ValueKind. Each container or Nested step adds one to
 * depth, so the depth limit bounds how far either walk recurses. encode_to_vec starts at depth 0
 * in a leased scratch buffer and copies the result out.
 */
#include <cstring>
#include <variant>

#include "qx/base/scratch.hpp"
#include "qx/serialization/msgpack.hpp"
#include "qx/serialization/msgpack_writer.hpp"

namespace qx {
namespace {

using msgpack::kMaxLength;

// Precondition: v.kind() must name the alternative T that the variant holds, since get_if returns
// null on a mismatch and the result is dereferenced unchecked.
template <class T>
const T& get(const Value& v) noexcept {
  return *std::get_if<T>(&v.variant());
}

// Appends v's encoding to out. Length, range and depth checks run before that value's header is
// written, so a value that fails its own check adds nothing.
Status<MsgpackError> encode(const Value& v, ByteBuffer& out, std::uint32_t depth) {
  switch (v.kind()) {
    case ValueKind::Nil: msgpack::write_nil(out); return {};
    case ValueKind::Bool: msgpack::write_bool(out, get<bool>(v)); return {};
    case ValueKind::Int: msgpack::write_int(out, get<std::int64_t>(v)); return {};
    case ValueKind::UInt: msgpack::write_uint(out, get<std::uint64_t>(v)); return {};
    case ValueKind::Float: msgpack::write_float64(out, get<double>(v)); return {};
    case ValueKind::Str: {
      const auto& s = get<Value::Str>(v);
      // The length is checked before the cast, so the 32-bit header never carries a truncated
      // size.
      if (s.size() > kMaxLength) return fail(MsgpackError::InvalidValue);
      msgpack::write_str_header(out, static_cast<std::uint32_t>(s.size()));
      out.append(std::string_view(s));
      return {};
    }
    case ValueKind::Bin: {
      const auto& b = get<Value::BinBytes>(v);
      if (b.size() > kMaxLength) return fail(MsgpackError::InvalidValue);
      msgpack::write_bin_header(out, static_cast<std::uint32_t>(b.size()));
      out.append(b);
      return {};
    }
    case ValueKind::Array: {
      // Only Array, Map and Nested check depth, because only they recurse.
      if (depth >= kMsgpackWriteDepthLimit) return fail(MsgpackError::RecursionLimit);
      const auto& items = get<Value::Array>(v);
      if (items.size() > kMaxLength) return fail(MsgpackError::InvalidValue);
      msgpack::write_array_header(out, static_cast<std::uint32_t>(items.size()));
      for (const Value& item : items) {
        // If an element fails, the header and the earlier elements stay in out. Only the Nested
        // case cuts out back.
        if (auto s = encode(item, out, depth + 1); !s) return s;
      }
      return {};
    }
    case ValueKind::Map: {
      if (depth >= kMsgpackWriteDepthLimit) return fail(MsgpackError::RecursionLimit);
      const auto& pairs = get<Value::Map>(v);
      if (pairs.size() > kMaxLength) return fail(MsgpackError::InvalidValue);
      msgpack::write_map_header(out, static_cast<std::uint32_t>(pairs.size()));
      for (const auto& [key, value] : pairs) {
        if (auto s = encode(key, out, depth + 1); !s) return s;
        if (auto s = encode(value, out, depth + 1); !s) return s;
      }
      return {};
    }
    case ValueKind::Timestamp: {
      const Timestamp& ts = get<Timestamp>(v);
      // nanoseconds must lie below kNanosPerSecond, and seconds are passed through unchecked.
      if (ts.nanoseconds >= msgpack::kNanosPerSecond) return fail(MsgpackError::InvalidValue);
      msgpack::write_timestamp(out, ts.seconds, ts.nanoseconds);
      return {};
    }
    case ValueKind::Ext: {
      const auto& ext = get<Value::Ext>(v);
      // Ext types above 127 are rejected before any header byte is written.
      if (ext.type > 127 || ext.payload.size() > kMaxLength) return fail(MsgpackError::InvalidValue);
      msgpack::write_ext_header(out, static_cast<std::uint32_t>(ext.payload.size()), ext.type);
      out.append(ext.payload);
      return {};
    }
    case ValueKind::BigInt: {
      const auto& payload = get<Value::BigInt>(v).payload;
      if (payload.size() > kMaxLength) return fail(MsgpackError::InvalidValue);
      msgpack::write_ext_header(out, static_cast<std::uint32_t>(payload.size()), msgpack::kBigIntType);
      out.append(payload);
      return {};
    }
    // The payload always has exactly 32 bytes, so the header takes the fixed size and no length
    // check is needed.
    case ValueKind::U256: {
      msgpack::write_ext_header(out, 32, msgpack::kU256Type);
      out.append(get<Value::U256>(v).bytes.data(), 32);
      return {};
    }
    case ValueKind::Nested: {
      if (depth >= kMsgpackWriteDepthLimit) return fail(MsgpackError::RecursionLimit);
      // The inner encoding goes straight into `out` and then moves up to
      // make room for its header. On failure `out` is cut back, so it holds
      // what it would after encoding into a separate buffer.
      const std::size_t start = out.size();
      if (auto s = encode(*get<Value::Nested>(v), out, depth + 1); !s) {
        out.truncate(start);
        return s;
      }
      const std::size_t inner = out.size() - start;
      if (inner > kMaxLength) {
        out.truncate(start);
        return fail(MsgpackError::InvalidValue);
      }
      // extend may move the storage, so `at` is read only after it. The inner bytes and their
      // destination overlap, which is why memmove is used. For example, with start 4, inner 10 and
      // a 3-byte header, bytes 4..13 move to 7..16 and the header fills 4..6.
      const std::size_t header = msgpack::ext_header_len(inner);
      (void)out.extend(header);
      std::uint8_t* at = out.data() + start;
      std::memmove(at + header, at, inner);
      (void)msgpack::put_ext_header(at, static_cast<std::uint32_t>(inner), msgpack::kNestedType);
      return {};
    }
  }
  // This is reached only for a kind outside the listed enumerators, and it writes nothing.
  return {};
}

// Adds v's encoded size to total without writing anything. total is not reset, so the caller must
// start it at zero or at a running sum.
Status<MsgpackError> measure(const Value& v, std::uint32_t depth, std::size_t& total) {
  switch (v.kind()) {
    case ValueKind::Nil:
    // Nil and Bool take one byte each.
    case ValueKind::Bool: total += 1; return {};
    case ValueKind::Int: total += msgpack::int_len(get<std::int64_t>(v)); return {};
    case ValueKind::UInt: total += msgpack::uint_len(get<std::uint64_t>(v)); return {};
    case ValueKind::Float: total += msgpack::kFloat64Len; return {};
    case ValueKind::Str: {
      const std::size_t n = get<Value::Str>(v).size();
      total += msgpack::str_header_len(n) + n;
      return {};
    }
    case ValueKind::Bin: {
      const std::size_t n = get<Value::BinBytes>(v).size();
      total += msgpack::bin_header_len(n) + n;
      return {};
    }
    case ValueKind::Array: {
      if (depth >= kMsgpackWriteDepthLimit) return fail(MsgpackError::RecursionLimit);
      const auto& items = get<Value::Array>(v);
      total += msgpack::container_header_len(items.size());
      for (const Value& item : items) {
        if (auto s = measure(item, depth + 1, total); !s) return s;
      }
      return {};
    }
    case ValueKind::Map: {
      if (depth >= kMsgpackWriteDepthLimit) return fail(MsgpackError::RecursionLimit);
      const auto& pairs = get<Value::Map>(v);
      total += msgpack::container_header_len(pairs.size());
      for (const auto& [key, value] : pairs) {
        if (auto s = measure(key, depth + 1, total); !s) return s;
        if (auto s = measure(value, depth + 1, total); !s) return s;
      }
      return {};
    }
    case ValueKind::Timestamp: {
      const Timestamp& ts = get<Timestamp>(v);
      if (ts.nanoseconds >= msgpack::kNanosPerSecond) return fail(MsgpackError::InvalidValue);
      total += msgpack::timestamp_len(ts.seconds, ts.nanoseconds);
      return {};
    }
    case ValueKind::Ext: {
      const auto& ext = get<Value::Ext>(v);
      if (ext.type > 127) return fail(MsgpackError::InvalidValue);
      total += msgpack::ext_header_len(ext.payload.size()) + ext.payload.size();
      return {};
    }
    case ValueKind::BigInt: {
      const std::size_t n = get<Value::BigInt>(v).payload.size();
      total += msgpack::ext_header_len(n) + n;
      return {};
    }
    case ValueKind::U256: total += msgpack::kU256Len; return {};
    case ValueKind::Nested: {
      if (depth >= kMsgpackWriteDepthLimit) return fail(MsgpackError::RecursionLimit);
      std::size_t inner = 0;
      // The inner size is counted apart from total because the ext header's own length depends on
      // it.
      if (auto s = measure(*get<Value::Nested>(v), depth + 1, inner); !s) return s;
      total += msgpack::ext_header_len(inner) + inner;
      return {};
    }
  }
  return {};
}

// This type is never defined here and only names the scratch lease used by encode_to_vec.
struct EncodeScratch;

}  // namespace

// Takes depth from the caller, so a value encoded inside another encoding keeps counting toward
// the same limit.
Status<MsgpackError> encode_value(const Value& value, ByteBuffer& out, std::uint32_t depth) {
  return encode(value, out, depth);
}

// Adds to total, like measure. It fails where encode would fail on depth, Timestamp or Ext type
// checks.
Status<MsgpackError> encoded_len(const Value& value, std::uint32_t depth, std::size_t& total) {
  return measure(value, depth, total);
}

// On success the buffer's contents are copied into a new Bytes before the lease ends. On failure
// only the error is returned.
Result<Bytes, MsgpackError> encode_to_vec(const Value& value) {
  ScratchLease<EncodeScratch> lease;
  ByteBuffer& buffer = lease.buffer();
  if (auto s = encode(value, buffer, 0); !s) return fail(s.error());
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

}  // namespace qx
