#pragma once
// The MessagePack reader and writer.
//
// Readers start at `cursor` and on success leave it just after the value;
// they never look at the bytes after it (callers that need the value to fill
// the input test the cursor themselves). After an error the cursor is
// unspecified.

#include <cstddef>
#include <cstdint>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/serialization/msgpack_error.hpp"
#include "qx/serialization/value.hpp"

namespace qx {

/// Most non-empty containers (arrays, maps, ext 37) a reader keeps open.
inline constexpr std::size_t kMsgpackReadDepthLimit = 1024;
/// Most elements a count read from the wire preallocates.
inline constexpr std::size_t kMsgpackPreallocLimit = 4096;
/// Depth at which the writer refuses an array, map or nested value.
inline constexpr std::uint32_t kMsgpackWriteDepthLimit = 512;

/// One value with owned payloads. `raw_str`: str payloads come back as Bin,
/// unchecked. `ext_as_bytes`: extensions 17..27 and 29 come back as Bin.
[[nodiscard]] Result<Value, MsgpackError> decode_value(ByteView input, std::size_t& cursor, bool raw_str,
                                                       bool ext_as_bytes);

/// One value whose str, bin, ext, bigint and u256 payloads are slices of
/// `input`. Behaves as decode_value with ext_as_bytes set.
[[nodiscard]] Result<ValueRef, MsgpackError> decode_value_ref(ByteView input, std::size_t& cursor, bool raw_str);

/// Steps over `count` complete values without allocating. Errors: Truncated,
/// ReservedMarker.
[[nodiscard]] Status<MsgpackError> skip_values(ByteView input, std::size_t& cursor, std::uint64_t count);

/// Appends the encoding of `value` (smallest forms) to `out`. Errors:
/// RecursionLimit, InvalidValue; bytes written before the error stay in `out`.
[[nodiscard]] Status<MsgpackError> encode_value(const Value& value, ByteBuffer& out, std::uint32_t depth);

/// Adds to `total` exactly the number of bytes encode_value would append.
[[nodiscard]] Status<MsgpackError> encoded_len(const Value& value, std::uint32_t depth, std::size_t& total);

/// Encodes through this thread's scratch buffer and returns an exact-size copy.
[[nodiscard]] Result<Bytes, MsgpackError> encode_to_vec(const Value& value);

}  // namespace qx
