#pragma once
// The MessagePack reading engine, shared by every decoder of the system: the
// owned and borrowed value trees (decode_value, decode_value_ref) and the
// module's direct decoder into Python objects. The engine owns every rule of
// the format (markers, limits, UTF-8, timestamps, extension types, nesting);
// a Builder only turns the events it receives into output objects. So every
// decoder accepts the same inputs and reports the same errors, in the same
// order, whatever it builds.
//
// No recursion: an explicit stack of at most kMsgpackReadDepthLimit open
// non-empty containers (arrays, maps and ext 37 count together; empty
// containers open nothing). Every length is compared with the bytes left
// before it is used, and the element counts of all open containers together
// with the bytes left before a builder sees one, so a forged length or
// count never sizes an allocation beyond what the input could fill.

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "qx/base/bytes.hpp"
#include "qx/base/endian.hpp"
#include "qx/base/result.hpp"
#include "qx/serialization/msgpack.hpp"
#include "qx/serialization/msgpack_error.hpp"
#include "qx/serialization/msgpack_writer.hpp"
#include "qx/serialization/utf8.hpp"

namespace qx::msgpack {

struct ReadFlags {
  /// Str payloads go to Builder::bin unchanged and without the UTF-8 test.
  bool raw_str = false;
  /// Extensions 17..27 and 29 go to Builder::bin as their bare payload.
  bool ext_as_bytes = true;
};

/// Why read() did not give a value.
struct ReadFailure {
  /// The input's own error (meaningful when builder_failed is false).
  MsgpackError error = MsgpackError::InvalidValue;
  /// The builder refused an event (it keeps its own error) and the input
  /// was valid through the end of the value; the cursor stands after it.
  bool builder_failed = false;
  friend bool operator==(const ReadFailure&, const ReadFailure&) = default;
};

/// The events a Builder receives, in wire order. Every event returns true,
/// or false when the builder itself failed (out of memory, a Python error
/// it has recorded): the engine then calls abandon() once, sends no more
/// events and goes on validating the input only, so that an error of the
/// input that lies further on still wins over the builder's failure.
///
/// Values: every leaf event, empty_array, empty_map, end_array, end_map and
/// end_nested completes one value. A completed value belongs to the
/// innermost open container: the next element of an array, alternately the
/// key and the value of a map pair, the single inner value of a nested
/// extension; with nothing open it is the result.
///
/// Leaves:
///   nil(), boolean(b)
///   int64(i)            every integer of the signed 64-bit range
///   uint64(u)           only 2^63 .. 2^64-1
///   float64(d)          float 32 widened, float 64
///   str(text, scan)     valid UTF-8 with what validating it measured
///                       (Utf8Scan: ASCII or not, code points, widest)
///   bin(bytes)          bin payloads; str payloads under raw_str; payloads
///                       of extensions 17..27 and 29 under ext_as_bytes
///   timestamp(s, ns)    extension -1, carries applied, ns < 1e9
///   ext(type, payload)  any other extension type 0..127 except 35..37
///   bigint(payload)     extension 35, big-endian two's complement, any length
///   u256(bytes)         extension 36, exactly 32 bytes
/// Containers:
///   empty_array(), empty_map()
///   begin_array(count), begin_map(count)  count >= 1 elements or pairs; the
///       engine guarantees that the elements not yet begun of every open
///       container, this one's included (2 per pair of a map), number no
///       more than the bytes left, so a builder may allocate each container
///       for its full count up front and all of them together stay within
///       the input; followed by the elements (keys and values alternating),
///       then
///   end_array(), end_map()
///   begin_nested(), then exactly one value, then end_nested()  (ext 37)
/// Payload views point into the input; they live as long as the input.
///
///   abandon()  drop everything built so far (open containers, the result)
///
/// Optionally, a builder that keeps the strings it made may take a str
/// payload before it is validated:
///   known_str(text) -> KnownStr  Placed: `text` is, byte for byte, the
///       payload of an earlier str event (so valid UTF-8) and its value was
///       placed; Failed: that, but placing it failed; Unknown: nothing was
///       done, the payload is validated and goes to str().
enum class KnownStr : std::uint8_t { Unknown, Placed, Failed };

template <class B>
concept Builder = requires(B& b, ByteView bytes, std::uint32_t count) {
  { b.nil() } -> std::same_as<bool>;
  { b.boolean(true) } -> std::same_as<bool>;
  { b.int64(std::int64_t{}) } -> std::same_as<bool>;
  { b.uint64(std::uint64_t{}) } -> std::same_as<bool>;
  { b.float64(double{}) } -> std::same_as<bool>;
  { b.str(bytes, Utf8Scan{}) } -> std::same_as<bool>;
  { b.bin(bytes) } -> std::same_as<bool>;
  { b.timestamp(std::int64_t{}, std::uint32_t{}) } -> std::same_as<bool>;
  { b.ext(std::uint8_t{}, bytes) } -> std::same_as<bool>;
  { b.bigint(bytes) } -> std::same_as<bool>;
  { b.u256(bytes) } -> std::same_as<bool>;
  { b.empty_array() } -> std::same_as<bool>;
  { b.empty_map() } -> std::same_as<bool>;
  { b.begin_array(count) } -> std::same_as<bool>;
  { b.begin_map(count) } -> std::same_as<bool>;
  { b.end_array() } -> std::same_as<bool>;
  { b.end_map() } -> std::same_as<bool>;
  { b.begin_nested() } -> std::same_as<bool>;
  { b.end_nested() } -> std::same_as<bool>;
  { b.abandon() } noexcept;
};

/// Events that build nothing: the engine alone checks the input.
struct CheckOnly {
  bool nil() { return true; }
  bool boolean(bool) { return true; }
  bool int64(std::int64_t) { return true; }
  bool uint64(std::uint64_t) { return true; }
  bool float64(double) { return true; }
  bool str(ByteView, const Utf8Scan&) { return true; }
  bool bin(ByteView) { return true; }
  bool timestamp(std::int64_t, std::uint32_t) { return true; }
  bool ext(std::uint8_t, ByteView) { return true; }
  bool bigint(ByteView) { return true; }
  bool u256(ByteView) { return true; }
  bool empty_array() { return true; }
  bool empty_map() { return true; }
  bool begin_array(std::uint32_t) { return true; }
  bool begin_map(std::uint32_t) { return true; }
  bool end_array() { return true; }
  bool end_map() { return true; }
  bool begin_nested() { return true; }
  bool end_nested() { return true; }
  void abandon() noexcept {}
};
static_assert(Builder<CheckOnly>);

namespace detail {

enum class FrameKind : std::uint8_t { Array, Map, Nested };

struct Frame {
  // Array: elements left. Map: keys and values left. Nested: input offset
  // at which the payload ends.
  std::uint64_t n;
  FrameKind kind;
};

enum class Step : std::uint8_t { Complete, Opened, Error };

// Timestamp payload (type byte already read) of 4, 8 or 12 bytes.
//   4:  seconds u32
//   8:  nanoseconds (30 bits) << 34 | seconds (34 bits)
//   12: nanoseconds u32, seconds i64
// Nanoseconds of 1e9 or more carry into the seconds.
struct TimestampParts {
  std::int64_t seconds;
  std::uint32_t nanoseconds;
};
[[nodiscard]] inline bool parse_timestamp(const std::uint8_t* p, std::size_t n, TimestampParts& out) noexcept {
  if (n == 4) {
    out = {static_cast<std::int64_t>(load_be<std::uint32_t>(p)), 0};
  } else if (n == 8) {
    const std::uint64_t word = load_be<std::uint64_t>(p);
    auto ns = static_cast<std::uint32_t>(word >> 34);  // below 2^30
    auto s = static_cast<std::int64_t>(word & ((std::uint64_t{1} << 34) - 1));
    if (ns >= kNanosPerSecond) {
      ns -= kNanosPerSecond;
      s += 1;
    }
    out = {s, ns};
  } else if (n == 12) {
    std::uint32_t ns = load_be<std::uint32_t>(p);
    auto s = static_cast<std::int64_t>(load_be<std::uint64_t>(p + 4));
    if (ns >= kNanosPerSecond) {
      const std::int64_t carry = ns / kNanosPerSecond;
      ns %= kNanosPerSecond;
      s = s > std::numeric_limits<std::int64_t>::max() - carry ? std::numeric_limits<std::int64_t>::max() : s + carry;
    }
    out = {s, ns};
  } else {
    return false;
  }
  return true;
}

template <Builder B>
class Engine {
 public:
  Engine(ByteView input, std::size_t cursor, ReadFlags flags, B& builder) noexcept
      : base_(input.data()), p_(input.data() + cursor), end_(input.data() + input.size()), flags_(flags), b_(builder) {}

  Status<ReadFailure> run(std::size_t& cursor) {
    for (;;) {
      if (p_ == end_) return fail(ReadFailure{MsgpackError::Truncated});
      const Step step = read_one();
      if (step == Step::Opened) continue;
      if (step == Step::Error) return fail(ReadFailure{error_});
      // A value is complete: hand it up, closing every frame it completes.
      for (;;) {
        if (depth_ == 0) {
          cursor = offset();
          if (!building_) return fail(ReadFailure{MsgpackError::InvalidValue, true});
          return {};
        }
        Frame& top = stack_[depth_ - 1];
        if (top.kind == FrameKind::Nested) {
          if (offset() != top.n) return fail(ReadFailure{MsgpackError::InvalidValue});
          --depth_;
          if (building_ && !b_.end_nested()) [[unlikely]] abandon();
          continue;
        }
        if (--top.n != 0) break;
        --depth_;
        if (building_ && !(top.kind == FrameKind::Array ? b_.end_array() : b_.end_map())) [[unlikely]] abandon();
      }
    }
  }

 private:
  [[nodiscard]] std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - base_); }
  [[nodiscard]] std::size_t left() const noexcept { return static_cast<std::size_t>(end_ - p_); }

  void abandon() noexcept {
    building_ = false;
    b_.abandon();
  }
  // Elements not yet begun of all open arrays and maps, while the top frame's
  // element (or a nested payload's value) is being read.
  [[nodiscard]] std::uint64_t not_begun() const noexcept {
    if (depth_ == 0) return 0;
    const Frame& top = stack_[depth_ - 1];
    return below_[depth_ - 1] + (top.kind == FrameKind::Nested ? 0 : top.n - 1);
  }
  // Applies the result of an event (already sent only while building).
  void check(bool ok) noexcept {
    if (!ok) [[unlikely]] abandon();
  }
  Step error(MsgpackError e) noexcept {
    error_ = e;
    return Step::Error;
  }
  // Reads a big-endian field of sizeof(T) bytes.
  template <class T>
  [[nodiscard]] bool take(T& out) noexcept {
    if (left() < sizeof(T)) return false;
    out = load_be<T>(p_);
    p_ += sizeof(T);
    return true;
  }

  Step read_one() {
    const std::uint8_t m = *p_++;
    std::uint8_t u8;
    std::uint16_t u16;
    std::uint32_t u32;
    std::uint64_t u64;
    // One indirect jump per marker: the fix families share an entry each.
    switch (kMarkerOp[m]) {
      case kPositiveFixint:
        if (building_) check(b_.int64(m));
        return Step::Complete;
      case kNegativeFixint:
        if (building_) check(b_.int64(static_cast<std::int8_t>(m)));
        return Step::Complete;
      case kFixmap: return open(m & 0x0f, FrameKind::Map);
      case kFixarray: return open(m & 0x0f, FrameKind::Array);
      case kFixstr: return read_str(m & 0x1f);
      case 0xc0:
        if (building_) check(b_.nil());
        return Step::Complete;
      case 0xc1: return error(MsgpackError::ReservedMarker);
      case 0xc2:
      case 0xc3:
        if (building_) check(b_.boolean(m == 0xc3));
        return Step::Complete;
      case 0xc4: return take(u8) ? read_bin(u8) : error(MsgpackError::Truncated);
      case 0xc5: return take(u16) ? read_bin(u16) : error(MsgpackError::Truncated);
      case 0xc6: return take(u32) ? read_bin(u32) : error(MsgpackError::Truncated);
      case 0xc7: return take(u8) ? read_ext(u8) : error(MsgpackError::Truncated);
      case 0xc8: return take(u16) ? read_ext(u16) : error(MsgpackError::Truncated);
      case 0xc9: return take(u32) ? read_ext(u32) : error(MsgpackError::Truncated);
      case 0xca:
        if (!take(u32)) return error(MsgpackError::Truncated);
        if (building_) check(b_.float64(static_cast<double>(std::bit_cast<float>(u32))));
        return Step::Complete;
      case 0xcb:
        if (!take(u64)) return error(MsgpackError::Truncated);
        if (building_) check(b_.float64(std::bit_cast<double>(u64)));
        return Step::Complete;
      case 0xcc:
        if (!take(u8)) return error(MsgpackError::Truncated);
        return integer(u8);
      case 0xcd:
        if (!take(u16)) return error(MsgpackError::Truncated);
        return integer(u16);
      case 0xce:
        if (!take(u32)) return error(MsgpackError::Truncated);
        return integer(u32);
      case 0xcf:
        if (!take(u64)) return error(MsgpackError::Truncated);
        if (u64 >> 63) {
          if (building_) check(b_.uint64(u64));
          return Step::Complete;
        }
        return integer(static_cast<std::int64_t>(u64));
      case 0xd0:
        if (!take(u8)) return error(MsgpackError::Truncated);
        return integer(static_cast<std::int8_t>(u8));
      case 0xd1:
        if (!take(u16)) return error(MsgpackError::Truncated);
        return integer(static_cast<std::int16_t>(u16));
      case 0xd2:
        if (!take(u32)) return error(MsgpackError::Truncated);
        return integer(static_cast<std::int32_t>(u32));
      case 0xd3:
        if (!take(u64)) return error(MsgpackError::Truncated);
        return integer(static_cast<std::int64_t>(u64));
      case 0xd4: return read_ext(1);
      case 0xd5: return read_ext(2);
      case 0xd6: return read_ext(4);
      case 0xd7: return read_ext(8);
      case 0xd8: return read_ext(16);
      case 0xd9: return take(u8) ? read_str(u8) : error(MsgpackError::Truncated);
      case 0xda: return take(u16) ? read_str(u16) : error(MsgpackError::Truncated);
      case 0xdb: return take(u32) ? read_str(u32) : error(MsgpackError::Truncated);
      case 0xdc: return take(u16) ? open(u16, FrameKind::Array) : error(MsgpackError::Truncated);
      case 0xdd: return take(u32) ? open(u32, FrameKind::Array) : error(MsgpackError::Truncated);
      case 0xde: return take(u16) ? open(u16, FrameKind::Map) : error(MsgpackError::Truncated);
      case 0xdf: return take(u32) ? open(u32, FrameKind::Map) : error(MsgpackError::Truncated);
      default: break;
    }
    return error(MsgpackError::ReservedMarker);  // not reached: every marker is handled above
  }

  // The switch entry of each marker: the marker itself from 0xc0 to 0xdf,
  // one entry per fix family below.
  static constexpr std::uint8_t kPositiveFixint = 0, kNegativeFixint = 1, kFixmap = 2, kFixarray = 3, kFixstr = 4;
  static constexpr auto kMarkerOp = [] {
    std::array<std::uint8_t, 256> ops{};
    for (unsigned m = 0; m < 256; ++m) {
      ops[m] = m < 0x80    ? kPositiveFixint
               : m < 0x90  ? kFixmap
               : m < 0xa0  ? kFixarray
               : m < 0xc0  ? kFixstr
               : m < 0xe0  ? static_cast<std::uint8_t>(m)
                           : kNegativeFixint;
    }
    return ops;
  }();

  Step integer(std::int64_t v) {
    if (building_) check(b_.int64(v));
    return Step::Complete;
  }

  Step open(std::uint32_t count, FrameKind kind) {
    const bool map = kind == FrameKind::Map;
    if (count == 0) {
      if (building_) check(map ? b_.empty_map() : b_.empty_array());
      return Step::Complete;
    }
    if (depth_ == kMsgpackReadDepthLimit) return error(MsgpackError::RecursionLimit);
    const std::uint64_t items = map ? std::uint64_t{count} * 2 : count;
    // Every element takes at least one byte, and the elements still to come
    // of the open containers lie after this one's: more of them together
    // than bytes left can only end in an error, so stop building (nothing is
    // allocated for the counts) and just find that error.
    const std::uint64_t below = not_begun();
    if (items + below > left() && building_) abandon();
    below_[depth_] = below;
    stack_[depth_++] = Frame{items, kind};
    if (building_) check(map ? b_.begin_map(count) : b_.begin_array(count));
    return Step::Opened;
  }

  Step read_str(std::size_t n) {
    if (n > left()) return error(MsgpackError::Truncated);
    const ByteView text(p_, n);
    p_ += n;
    if (flags_.raw_str) {
      if (building_) check(b_.bin(text));
      return Step::Complete;
    }
    if constexpr (requires { { b_.known_str(text) } -> std::same_as<KnownStr>; }) {
      if (building_) {
        const KnownStr known = b_.known_str(text);
        if (known != KnownStr::Unknown) {
          check(known == KnownStr::Placed);
          return Step::Complete;
        }
      }
    }
    const Utf8Scan scan = utf8_scan(text);
    if (scan.kind == Utf8Kind::Invalid) return error(MsgpackError::InvalidUtf8);
    if (building_) check(b_.str(text, scan));
    return Step::Complete;
  }

  Step read_bin(std::size_t n) {
    if (n > left()) return error(MsgpackError::Truncated);
    const ByteView bytes(p_, n);
    p_ += n;
    if (building_) check(b_.bin(bytes));
    return Step::Complete;
  }

  // Extension of payload length n; the type byte is next.
  Step read_ext(std::size_t n) {
    if (left() < 1) return error(MsgpackError::Truncated);
    const std::uint8_t type = *p_++;
    if (n > left()) return error(MsgpackError::Truncated);
    if (type == kNestedType) {
      if (depth_ == kMsgpackReadDepthLimit) return error(MsgpackError::RecursionLimit);
      // The inner value follows at once; the frame checks that it ends
      // exactly where the payload does.
      below_[depth_] = not_begun();
      stack_[depth_++] = Frame{offset() + n, FrameKind::Nested};
      if (building_) check(b_.begin_nested());
      return Step::Opened;
    }
    const ByteView payload(p_, n);
    p_ += n;
    if (type == kTimestampType) {
      TimestampParts ts;
      if (!parse_timestamp(payload.data(), n, ts)) return error(MsgpackError::InvalidTimestamp);
      if (building_) check(b_.timestamp(ts.seconds, ts.nanoseconds));
      return Step::Complete;
    }
    if (type >= 0x80) return error(MsgpackError::ExtCode);
    if (type == kU256Type) {
      if (n != 32) return error(MsgpackError::InvalidValue);
      if (building_) check(b_.u256(payload));
    } else if (type == kBigIntType) {
      if (building_) check(b_.bigint(payload));
    } else if (flags_.ext_as_bytes && ((type >= 17 && type <= 27) || type == 29)) {
      if (building_) check(b_.bin(payload));
    } else {
      if (building_) check(b_.ext(type, payload));
    }
    return Step::Complete;
  }

  const std::uint8_t* const base_;
  const std::uint8_t* p_;
  const std::uint8_t* const end_;
  const ReadFlags flags_;
  B& b_;
  bool building_ = true;
  MsgpackError error_ = MsgpackError::InvalidValue;
  std::size_t depth_ = 0;
  Frame stack_[kMsgpackReadDepthLimit];  // left uninitialised: only [0, depth_) is read
  // Per frame: the elements not yet begun of the arrays and maps below it,
  // fixed while it is open (their element being read holds it). Kept apart
  // from the frames, which the loop over every element reads; left
  // uninitialised like them.
  std::uint64_t below_[kMsgpackReadDepthLimit];
};

}  // namespace detail

/// Reads one value at `cursor`, sending its events to `builder`. On success
/// the cursor stands after the value (later bytes are not looked at); on a
/// builder failure too; on an input error it is left unchanged.
/// Input errors: RecursionLimit, Truncated, ReservedMarker, InvalidUtf8,
/// InvalidTimestamp, ExtCode, InvalidValue (a U256 payload that is not 32
/// bytes, a nested payload that is not exactly one value).
template <Builder B>
[[nodiscard]] Status<ReadFailure> read(ByteView input, std::size_t& cursor, ReadFlags flags, B& builder) {
  if (cursor >= input.size()) return fail(ReadFailure{MsgpackError::Truncated});
  detail::Engine<B> engine(input, cursor, flags, builder);
  return engine.run(cursor);
}

}  // namespace qx::msgpack
