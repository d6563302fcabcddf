#pragma once
// The encode sink: MessagePack written straight from PyWalker's events, for
// py_to_msgpack and py_dict_to_fdmap.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <qx/base/bytes.hpp>
#include <qx/base/scratch.hpp>
#include <qx/serialization/msgpack.hpp>
#include <qx/serialization/msgpack_error.hpp>
#include <qx/serialization/msgpack_writer.hpp>
#include <qx/serialization/value.hpp>

#include "bind/errors.hpp"
#include "bind/ref.hpp"

namespace qx::py {

/// The buffer a sink writes into: the thread's, leased for one call (a
/// nested call, from a __str__ that encodes, gets a buffer of its own). One
/// larger than 1 MiB is kept only while the thread's calls need it.
struct SinkScratchSlot;
using SinkScratch = ScratchLease<SinkScratchSlot, std::size_t{1} << 20>;

// Internal to each file that includes it (msgpack_codec.cpp and
// fdmap_bridge.cpp each have their own copy), so that the inliner weighs the
// walk's steps as local to that file, as it did when one file held the whole
// codec. The scratch slot above stays one per thread for both.
namespace {

/// Writes the walk's events as MessagePack. Writer errors do not stop the
/// walk: the conversion must finish first, so that its errors (which the
/// conversion would raise before the writer runs) win; the first writer
/// error in pre-order is raised only when the walk succeeded.
class MsgpackSink {
 public:
  struct Token {
    std::size_t at;          // header position
    std::size_t declared;    // count the header was written for
    std::uint8_t header_len;
    bool map;
    bool overrides;          // a count error here precedes the items' errors
  };

  explicit MsgpackSink(ByteBuffer& out) noexcept : out_(out) {}
  MsgpackSink(const MsgpackSink&) = delete;
  MsgpackSink& operator=(const MsgpackSink&) = delete;
  ~MsgpackSink() {
    for (const Segment& s : segments_) Py_DECREF(s.owner);
  }

  void nil() { msgpack::write_nil(out_); }
  void boolean(bool b) { msgpack::write_bool(out_, b); }
  [[gnu::always_inline]] void int64(std::int64_t i) { msgpack::write_int(out_, i); }
  [[gnu::always_inline]] void uint64(std::uint64_t u) { msgpack::write_uint(out_, u); }
  void float64(double d) { msgpack::write_float64(out_, d); }
  void bigint(ByteView payload) {
    if (payload.size() > msgpack::kMaxLength) [[unlikely]] return defer(MsgpackError::InvalidValue);
    msgpack::write_ext_header(out_, static_cast<std::uint32_t>(payload.size()), msgpack::kBigIntType);
    out_.append(payload);
  }
  void str(const char* data, std::size_t size, PyObject* owner) {
    if (size < 32) [[likely]] {
      // fixstr: one header byte and the text in one step.
      std::uint8_t* at = out_.extend(size + 1);
      at[0] = static_cast<std::uint8_t>(0xa0 | size);
      copy_short(at + 1, reinterpret_cast<const std::uint8_t*>(data), size);
      return;
    }
    long_str(data, size, owner);
  }
  void bin(const std::uint8_t* data, std::size_t size, PyObject* owner) {
    if (size > msgpack::kMaxLength) [[unlikely]] return defer(MsgpackError::InvalidValue);
    msgpack::write_bin_header(out_, static_cast<std::uint32_t>(size));
    payload(data, size, owner);
  }
  void bin_copy(const std::uint8_t* data, std::size_t size) { bin(data, size, nullptr); }
  void timestamp(std::int64_t seconds, std::uint32_t nanoseconds) {
    if (nanoseconds >= msgpack::kNanosPerSecond) [[unlikely]] return defer(MsgpackError::InvalidValue);
    msgpack::write_timestamp(out_, seconds, nanoseconds);
  }
  void typed(const Value& value, std::uint32_t depth, PyObject* owner) {
    if (value.is(ValueKind::Ext)) {
      // A large payload is written once, straight into the result, like a
      // bin value's (the TypedValue is immutable and held to the end).
      const Value::Ext& ext = value.as_ext();
      if (ext.payload.size() >= kDirectPayload && ext.payload.size() <= msgpack::kMaxLength && ext.type <= 127) {
        msgpack::write_ext_header(out_, static_cast<std::uint32_t>(ext.payload.size()), ext.type);
        payload(ext.payload.data(), ext.payload.size(), owner);
        return;
      }
    }
    if (auto status = encode_value(value, out_, depth); !status) defer(status.error());
  }

  Token begin_array(std::size_t n, std::uint32_t depth) { return begin(n, depth, false); }
  void end_array(const Token& token, std::size_t count) { end(token, count); }
  Token begin_map(std::size_t n, std::uint32_t depth) { return begin(n, depth, true); }
  void end_map(const Token& token, std::size_t count) { end(token, count); }

  /// Bytes written so far, direct payloads included.
  [[nodiscard]] std::size_t size() const noexcept { return out_.size() + direct_bytes_; }
  /// The first writer error, if any.
  [[nodiscard]] std::optional<MsgpackError> error() const noexcept { return deferred_; }

  /// Copies the bytes written (scratch and direct payloads in order) to `to`,
  /// which has room for size() bytes.
  void copy_to(std::uint8_t* to) const noexcept {
    std::size_t from = 0;
    for (const Segment& s : segments_) {
      std::memcpy(to, out_.data() + from, s.at - from);
      to += s.at - from;
      std::memcpy(to, s.data, s.size);
      to += s.size;
      from = s.at;
    }
    if (out_.size() != from) std::memcpy(to, out_.data() + from, out_.size() - from);
  }

  /// The result bytes (scratch and direct payloads in order), or the first
  /// writer error.
  bind::Ref finish() {
    if (deferred_) return bind::msgpack_error_to_pyerr(*deferred_);
    bind::Ref result = bind::Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size())));
    if (!result) return result;
    copy_to(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(result.get())));
    return result;
  }

 private:
  struct Segment {
    std::size_t at;  // where in the scratch bytes the payload belongs
    PyObject* owner;
    const void* data;
    std::size_t size;
  };

  // Payloads this long are not copied into the scratch buffer: they are
  // copied once, straight from their bytes or str object into the result.
  static constexpr std::size_t kDirectPayload = 4096;

  // Copies n < 32 bytes with a few fixed-size moves instead of a call.
  [[gnu::always_inline]] static void copy_short(std::uint8_t* to, const std::uint8_t* from, std::size_t n) noexcept {
    if (n >= 16) {
      std::memcpy(to, from, 16);
      std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n != 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }

  [[gnu::noinline]] void long_str(const char* data, std::size_t size, PyObject* owner) {
    if (size > msgpack::kMaxLength) [[unlikely]] return defer(MsgpackError::InvalidValue);
    msgpack::write_str_header(out_, static_cast<std::uint32_t>(size));
    payload(data, size, owner);
  }

  void defer(MsgpackError error) noexcept {
    if (!deferred_) deferred_ = error;
  }

  void payload(const void* data, std::size_t size, PyObject* owner) {
    if (size >= kDirectPayload && owner != nullptr) {
      // The reference is taken once the list has room for it.
      segments_.push_back(Segment{out_.size(), owner, data, size});
      Py_INCREF(owner);
      direct_bytes_ += size;
      return;
    }
    out_.append(data, size);
  }

  Token begin(std::size_t n, std::uint32_t depth, bool map) {
    Token token{out_.size(), n, 0, map, !deferred_ && depth < kMsgpackWriteDepthLimit};
    if (depth >= kMsgpackWriteDepthLimit) defer(MsgpackError::RecursionLimit);
    const auto count = static_cast<std::uint32_t>(n > msgpack::kMaxLength ? msgpack::kMaxLength : n);
    if (map) {
      msgpack::write_map_header(out_, count);
    } else {
      msgpack::write_array_header(out_, count);
    }
    token.header_len = static_cast<std::uint8_t>(out_.size() - token.at);
    return token;
  }

  void end(const Token& token, std::size_t count) {
    if (count > msgpack::kMaxLength) [[unlikely]] {
      if (token.overrides) deferred_ = MsgpackError::InvalidValue;
      return;
    }
    if (count != token.declared) [[unlikely]] rewrite_header(token, static_cast<std::uint32_t>(count));
  }

  // The container held fewer items than at its start: its header becomes
  // the smallest form for the real count, moving what follows if needed.
  void rewrite_header(const Token& token, std::uint32_t count) {
    ByteBuffer header;
    if (token.map) {
      msgpack::write_map_header(header, count);
    } else {
      msgpack::write_array_header(header, count);
    }
    const std::size_t body = token.at + token.header_len;
    const std::size_t tail = out_.size() - body;
    if (header.size() > token.header_len) {
      (void)out_.extend(header.size() - token.header_len);
    }
    std::memmove(out_.data() + token.at + header.size(), out_.data() + body, tail);
    out_.truncate(token.at + header.size() + tail);
    std::memcpy(out_.data() + token.at, header.data(), header.size());
    for (Segment& s : segments_) {
      if (s.at >= body) s.at = s.at - token.header_len + header.size();
    }
  }

  ByteBuffer& out_;
  std::vector<Segment> segments_;
  std::size_t direct_bytes_ = 0;
  std::optional<MsgpackError> deferred_;
};

}  // namespace

}  // namespace qx::py
