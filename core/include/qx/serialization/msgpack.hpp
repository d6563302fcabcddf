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

/// One value with owned payloads (each str and bin payload copied once).
/// `raw_str`: str payloads come back as Bin, unchecked. `ext_as_bytes`:
/// extensions 17..27 and 29 come back as Bin holding the payload.
/// Errors: RecursionLimit "msgpack recursion limit exceeded" (a non-empty
/// array or map, or an ext 37, opening while 1,024 are open), Truncated
/// "truncated msgpack data", ReservedMarker "reserved msgpack marker 0xc1",
/// InvalidUtf8 "invalid utf-8 in msgpack str", InvalidTimestamp "invalid
/// msgpack timestamp payload" (ext -1 not of 4, 8 or 12 bytes), ExtCode
/// "msgpack ext code must be 0..=127" (type bytes 0x80..0xfe), InvalidValue
/// "invalid value for msgpack encoding" (ext 36 not of 32 bytes, ext 37 not
/// holding exactly one value). Never TrailingBytes: callers test the cursor.
/// The engine behind it is msgpack::read (msgpack_reader.hpp).
[[nodiscard]] Result<Value, MsgpackError> decode_value(ByteView input, std::size_t& cursor, bool raw_str,
                                                       bool ext_as_bytes);

/// One value whose str, bin, ext, bigint and u256 payloads are slices of
/// `input` (nothing copied). Same rules, limits and errors as decode_value
/// with ext_as_bytes set.
[[nodiscard]] Result<ValueRef, MsgpackError> decode_value_ref(ByteView input, std::size_t& cursor, bool raw_str);

/// Steps over `count` complete values without allocating and without a
/// depth limit; payloads are not checked (UTF-8, extension types, timestamp
/// lengths). Errors: Truncated "truncated msgpack data", ReservedMarker
/// "reserved msgpack marker 0xc1".
[[nodiscard]] Status<MsgpackError> skip_values(ByteView input, std::size_t& cursor, std::uint64_t count);

/// Appends the encoding of `value` (smallest forms; msgpack_writer.hpp has
/// the marker writers) to `out`. Errors: RecursionLimit "msgpack recursion
/// limit exceeded" (an array, map or nested value at depth 512 or more,
/// empty ones included), InvalidValue "invalid value for msgpack encoding"
/// (a str, bin, ext or bigint payload or nested encoding of 2^32 bytes or
/// more, 2^32 elements or more, timestamp nanoseconds of 1e9 or more, an
/// ext type above 127). Bytes written before the error stay in `out`.
[[nodiscard]] Status<MsgpackError> encode_value(const Value& value, ByteBuffer& out, std::uint32_t depth);

/// Adds to `total` exactly the number of bytes encode_value appends. Same
/// depth, timestamp and ext type errors; the 2^32 limits are not applied.
[[nodiscard]] Status<MsgpackError> encoded_len(const Value& value, std::uint32_t depth, std::size_t& total);

/// Encodes through this thread's scratch buffer (kept warm between calls,
/// usable again after a failure) and returns an exact-size copy. Errors as
/// encode_value. Throws InternalError when called while the thread's
/// storage is being torn down.
[[nodiscard]] Result<Bytes, MsgpackError> encode_to_vec(const Value& value);

}  // namespace qx
