#pragma once
// MessagePack marker writers: the smallest form of every integer, length and
// header, 64-bit floats only, and the three timestamp forms. encode_value is
// built from these; other writers (fdmap, the module's direct encoder) use
// them too, so every producer in the system picks the same forms.
//
// The *_len functions give the size of what the matching writer appends and
// accept any length (they apply no 2^32 limit); the header writers take
// 32-bit lengths, so callers test against kMaxLength first and report
// MsgpackError::InvalidValue themselves.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "qx/base/bytes.hpp"
#include "qx/base/endian.hpp"

namespace qx::msgpack {

/// Longest str, bin or extension payload and largest array or map count.
inline constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();
/// Timestamp type code (-1) and the system's extension types.
inline constexpr std::uint8_t kTimestampType = 0xff;
inline constexpr std::uint8_t kBigIntType = 35;
inline constexpr std::uint8_t kU256Type = 36;
inline constexpr std::uint8_t kNestedType = 37;
inline constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

namespace detail {
template <class T>
inline void put(std::uint8_t* at, std::uint8_t marker, T value) noexcept {
  at[0] = marker;
  store_be(at + 1, value);
}
}  // namespace detail

// ---- sizes -----------------------------------------------------------------

[[nodiscard]] constexpr std::size_t uint_len(std::uint64_t v) noexcept {
  return v < 0x80 ? 1 : v <= 0xff ? 2 : v <= 0xffff ? 3 : v <= 0xffffffff ? 5 : 9;
}
[[nodiscard]] constexpr std::size_t int_len(std::int64_t v) noexcept {
  if (v >= 0) return uint_len(static_cast<std::uint64_t>(v));
  return v >= -32 ? 1 : v >= INT8_MIN ? 2 : v >= INT16_MIN ? 3 : v >= INT32_MIN ? 5 : 9;
}
[[nodiscard]] constexpr std::size_t str_header_len(std::uint64_t n) noexcept {
  return n < 32 ? 1 : n <= 0xff ? 2 : n <= 0xffff ? 3 : 5;
}
[[nodiscard]] constexpr std::size_t bin_header_len(std::uint64_t n) noexcept {
  return n <= 0xff ? 2 : n <= 0xffff ? 3 : 5;
}
/// Array and map headers share their sizes.
[[nodiscard]] constexpr std::size_t container_header_len(std::uint64_t count) noexcept {
  return count < 16 ? 1 : count <= 0xffff ? 3 : 5;
}
[[nodiscard]] constexpr std::size_t ext_header_len(std::uint64_t n) noexcept {
  if (n == 1 || n == 2 || n == 4 || n == 8 || n == 16) return 2;
  return n <= 0xff ? 3 : n <= 0xffff ? 4 : 6;
}
[[nodiscard]] constexpr std::size_t timestamp_len(std::int64_t seconds, std::uint32_t nanoseconds) noexcept {
  if (seconds < 0 || seconds >= (std::int64_t{1} << 34)) return 15;
  return nanoseconds == 0 && seconds <= 0xffffffff ? 6 : 10;
}
inline constexpr std::size_t kFloat64Len = 9;
inline constexpr std::size_t kU256Len = 35;

// ---- writers ---------------------------------------------------------------

inline void write_nil(ByteBuffer& out) { out.push_back(0xc0); }
inline void write_bool(ByteBuffer& out, bool b) { out.push_back(b ? 0xc3 : 0xc2); }

[[gnu::always_inline]] inline void write_uint(ByteBuffer& out, std::uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xff) {
    detail::put(out.extend(2), 0xcc, static_cast<std::uint8_t>(v));
  } else if (v <= 0xffff) {
    detail::put(out.extend(3), 0xcd, static_cast<std::uint16_t>(v));
  } else if (v <= 0xffffffff) {
    detail::put(out.extend(5), 0xce, static_cast<std::uint32_t>(v));
  } else {
    detail::put(out.extend(9), 0xcf, v);
  }
}

/// Non-negative values take the unsigned forms.
[[gnu::always_inline]] inline void write_int(ByteBuffer& out, std::int64_t v) {
  if (v >= 0) {
    write_uint(out, static_cast<std::uint64_t>(v));
  } else if (v >= -32) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v >= INT8_MIN) {
    detail::put(out.extend(2), 0xd0, static_cast<std::uint8_t>(v));
  } else if (v >= INT16_MIN) {
    detail::put(out.extend(3), 0xd1, static_cast<std::uint16_t>(v));
  } else if (v >= INT32_MIN) {
    detail::put(out.extend(5), 0xd2, static_cast<std::uint32_t>(v));
  } else {
    detail::put(out.extend(9), 0xd3, static_cast<std::uint64_t>(v));
  }
}

/// Always the 64-bit form.
inline void write_float64(ByteBuffer& out, double d) {
  detail::put(out.extend(kFloat64Len), 0xcb, std::bit_cast<std::uint64_t>(d));
}

inline void write_str_header(ByteBuffer& out, std::uint32_t n) {
  if (n < 32) {
    out.push_back(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    detail::put(out.extend(2), 0xd9, static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    detail::put(out.extend(3), 0xda, static_cast<std::uint16_t>(n));
  } else {
    detail::put(out.extend(5), 0xdb, n);
  }
}

/// An empty byte string is 0xc4 0x00.
inline void write_bin_header(ByteBuffer& out, std::uint32_t n) {
  if (n <= 0xff) {
    detail::put(out.extend(2), 0xc4, static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    detail::put(out.extend(3), 0xc5, static_cast<std::uint16_t>(n));
  } else {
    detail::put(out.extend(5), 0xc6, n);
  }
}

namespace detail {
inline void write_container_header(ByteBuffer& out, std::uint32_t count, std::uint8_t fix, std::uint8_t m16,
                                   std::uint8_t m32) {
  if (count < 16) {
    out.push_back(static_cast<std::uint8_t>(fix | count));
  } else if (count <= 0xffff) {
    put(out.extend(3), m16, static_cast<std::uint16_t>(count));
  } else {
    put(out.extend(5), m32, count);
  }
}
}  // namespace detail

inline void write_array_header(ByteBuffer& out, std::uint32_t count) {
  detail::write_container_header(out, count, 0x90, 0xdc, 0xdd);
}
inline void write_map_header(ByteBuffer& out, std::uint32_t count) {
  detail::write_container_header(out, count, 0x80, 0xde, 0xdf);
}

/// Writes the extension header for a payload of `n` bytes of type `type` at
/// `at` (ext_header_len(n) bytes of room) and returns its length. Payload
/// lengths 1, 2, 4, 8 and 16 take the fixext forms; every other length (0
/// included) the ext 8/16/32 forms.
inline std::size_t put_ext_header(std::uint8_t* at, std::uint32_t n, std::uint8_t type) noexcept {
  std::uint8_t fixext = 0;
  switch (n) {
    case 1: fixext = 0xd4; break;
    case 2: fixext = 0xd5; break;
    case 4: fixext = 0xd6; break;
    case 8: fixext = 0xd7; break;
    case 16: fixext = 0xd8; break;
    default: break;
  }
  if (fixext != 0) {
    at[0] = fixext;
    at[1] = type;
    return 2;
  }
  if (n <= 0xff) {
    detail::put(at, 0xc7, static_cast<std::uint8_t>(n));
    at[2] = type;
    return 3;
  }
  if (n <= 0xffff) {
    detail::put(at, 0xc8, static_cast<std::uint16_t>(n));
    at[3] = type;
    return 4;
  }
  detail::put(at, 0xc9, n);
  at[5] = type;
  return 6;
}

inline void write_ext_header(ByteBuffer& out, std::uint32_t n, std::uint8_t type) {
  (void)put_ext_header(out.extend(ext_header_len(n)), n, type);
}

/// Timestamp extension (-1) in the smallest of its three forms. The caller
/// ensures nanoseconds < 1e9 (encode_value reports InvalidValue otherwise).
inline void write_timestamp(ByteBuffer& out, std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < 0 || seconds >= (std::int64_t{1} << 34)) {
    std::uint8_t* at = out.extend(15);
    at[0] = 0xc7;
    at[1] = 12;
    at[2] = kTimestampType;
    store_be(at + 3, nanoseconds);
    store_be(at + 7, static_cast<std::uint64_t>(seconds));
  } else if (nanoseconds == 0 && seconds <= 0xffffffff) {
    std::uint8_t* at = out.extend(6);
    at[0] = 0xd6;
    at[1] = kTimestampType;
    store_be(at + 2, static_cast<std::uint32_t>(seconds));
  } else {
    std::uint8_t* at = out.extend(10);
    at[0] = 0xd7;
    at[1] = kTimestampType;
    store_be(at + 2, std::uint64_t{nanoseconds} << 34 | static_cast<std::uint64_t>(seconds));
  }
}

}  // namespace qx::msgpack
