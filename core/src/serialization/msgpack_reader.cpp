#include "qx/serialization/msgpack_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qx/serialization/msgpack.hpp"

namespace qx {
namespace {

// Builds a Value (owned payload copies) or a ValueRef (payload slices of the
// input) from the reader's events. It never refuses an event.
template <class Storage>
class TreeBuilder {
 public:
  using V = BasicValue<Storage>;
  using Array = typename V::Array;
  using Map = typename V::Map;
  using Str = typename V::Str;
  using BinBytes = typename V::BinBytes;
  static constexpr bool kOwned = std::is_same_v<Storage, OwnedStorage>;

  bool nil() { return put(std::in_place_type<typename V::Nil>); }
  bool boolean(bool b) { return put(std::in_place_type<bool>, b); }
  bool int64(std::int64_t i) { return put(std::in_place_type<std::int64_t>, i); }
  bool uint64(std::uint64_t u) { return put(std::in_place_type<std::uint64_t>, u); }
  bool float64(double d) { return put(std::in_place_type<double>, d); }
  bool str(ByteView text, const Utf8Scan& /*scan*/) {
    return put(std::in_place_type<Str>, reinterpret_cast<const char*>(text.data()), text.size());
  }
  bool bin(ByteView bytes) { return put(std::in_place_type<BinBytes>, bytes.begin(), bytes.end()); }
  bool timestamp(std::int64_t seconds, std::uint32_t nanoseconds) {
    return put(std::in_place_type<Timestamp>, Timestamp{seconds, nanoseconds});
  }
  bool ext(std::uint8_t type, ByteView bytes) {
    return put(std::in_place_type<typename V::Ext>, typename V::Ext{type, BinBytes(bytes.begin(), bytes.end())});
  }
  bool bigint(ByteView bytes) {
    return put(std::in_place_type<typename V::BigInt>, typename V::BigInt{BinBytes(bytes.begin(), bytes.end())});
  }
  bool u256(ByteView bytes) {
    if constexpr (kOwned) {
      OwnedStorage::U256 word;
      std::memcpy(word.data(), bytes.data(), word.size());
      return put(std::in_place_type<typename V::U256>, typename V::U256{word});
    } else {
      return put(std::in_place_type<typename V::U256>, typename V::U256{bytes});
    }
  }

  bool empty_array() { return put(std::in_place_type<Array>); }
  bool empty_map() { return put(std::in_place_type<Map>); }
  bool begin_array(std::uint32_t count) {
    push(Kind::Array).items.reserve(std::min<std::size_t>(count, kMsgpackPreallocLimit));
    return true;
  }
  bool begin_map(std::uint32_t count) {
    push(Kind::Map).pairs.reserve(std::min<std::size_t>(count, kMsgpackPreallocLimit));
    return true;
  }
  bool begin_nested() {
    push(Kind::Nested);
    return true;
  }
  bool end_array() {
    V done(std::in_place_type<Array>, std::move(stack_.back().items));
    stack_.pop_back();
    return put(std::move(done));
  }
  bool end_map() {
    V done(std::in_place_type<Map>, std::move(stack_.back().pairs));
    stack_.pop_back();
    return put(std::move(done));
  }
  bool end_nested() {
    V done = V::nested(std::move(stack_.back().inner));
    stack_.pop_back();
    return put(std::move(done));
  }
  void abandon() noexcept {
    stack_.clear();
    root_ = V();
  }

  V take() { return std::move(root_); }

 private:
  enum class Kind : std::uint8_t { Array, Map, Nested };
  struct Frame {
    explicit Frame(Kind k) noexcept : kind(k) {}
    Kind kind;
    bool key_placed = false;  // Map: the last pair still waits for its value
    Array items;
    Map pairs;
    V inner;
  };

  Frame& push(Kind kind) {
    if (stack_.capacity() == 0) stack_.reserve(8);  // small enough for the allocator's fast path
    return stack_.emplace_back(kind);
  }

  // Builds one complete value from `args` (V's constructor arguments) where
  // it belongs: straight into the open array or map when there is one.
  template <class... A>
  bool put(A&&... args) {
    if (stack_.empty()) [[unlikely]] {
      root_ = V(std::forward<A>(args)...);
      return true;
    }
    Frame& top = stack_.back();
    switch (top.kind) {
      case Kind::Array: top.items.emplace_back(std::forward<A>(args)...); break;
      case Kind::Map:
        if (top.key_placed) {
          top.pairs.back().second = V(std::forward<A>(args)...);
        } else {
          top.pairs.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<A>(args)...),
                                 std::forward_as_tuple());
        }
        top.key_placed = !top.key_placed;
        break;
      case Kind::Nested: top.inner = V(std::forward<A>(args)...); break;
    }
    return true;
  }

  std::vector<Frame> stack_;
  V root_;
};

template <class Storage>
Result<BasicValue<Storage>, MsgpackError> decode_tree(ByteView input, std::size_t& cursor, msgpack::ReadFlags flags) {
  TreeBuilder<Storage> builder;
  auto status = msgpack::read(input, cursor, flags, builder);
  if (!status) {
    if (status.error().builder_failed) throw InternalError("msgpack tree builder refused an event");
    return fail(status.error().error);
  }
  return builder.take();
}

// Saturating: a count that large already exceeds any input, so the walk
// ends in Truncated (or ReservedMarker) exactly as with exact arithmetic.
constexpr std::uint64_t add_count(std::uint64_t count, std::uint64_t more) noexcept {
  return count > std::numeric_limits<std::uint64_t>::max() - more ? std::numeric_limits<std::uint64_t>::max()
                                                                   : count + more;
}

}  // namespace

Result<Value, MsgpackError> decode_value(ByteView input, std::size_t& cursor, bool raw_str, bool ext_as_bytes) {
  return decode_tree<OwnedStorage>(input, cursor, {.raw_str = raw_str, .ext_as_bytes = ext_as_bytes});
}

Result<ValueRef, MsgpackError> decode_value_ref(ByteView input, std::size_t& cursor, bool raw_str) {
  return decode_tree<BorrowedStorage>(input, cursor, {.raw_str = raw_str, .ext_as_bytes = true});
}

Status<MsgpackError> skip_values(ByteView input, std::size_t& cursor, std::uint64_t count) {
  if (count == 0) return {};
  const std::uint8_t* const data = input.data();
  const std::size_t size = input.size();
  std::size_t pos = cursor;
  // Reads a big-endian length or count of `width` bytes at pos.
  auto field = [&](std::size_t width, std::uint64_t& out) {
    if (size - pos < width) return false;
    out = width == 1 ? data[pos] : width == 2 ? load_be<std::uint16_t>(data + pos) : load_be<std::uint32_t>(data + pos);
    pos += width;
    return true;
  };
  while (pos < size) {
    const std::uint8_t m = data[pos++];
    --count;
    std::uint64_t skip = 0;  // bytes after the marker (and its length field)
    std::uint64_t n = 0;
    if (m < 0x80 || m >= 0xe0) {
      // fixint
    } else if (m < 0x90) {
      count = add_count(count, std::uint64_t{m & 0x0fu} * 2);
    } else if (m < 0xa0) {
      count = add_count(count, m & 0x0fu);
    } else if (m < 0xc0) {
      skip = m & 0x1fu;
    } else {
      switch (m) {
        case 0xc0:
        case 0xc2:
        case 0xc3: break;
        case 0xc1: return fail(MsgpackError::ReservedMarker);
        case 0xc4:
        case 0xd9:
          if (!field(1, n)) return fail(MsgpackError::Truncated);
          skip = n;
          break;
        case 0xc5:
        case 0xda:
          if (!field(2, n)) return fail(MsgpackError::Truncated);
          skip = n;
          break;
        case 0xc6:
        case 0xdb:
          if (!field(4, n)) return fail(MsgpackError::Truncated);
          skip = n;
          break;
        case 0xc7:  // length, then the type byte counted with the payload
          if (!field(1, n)) return fail(MsgpackError::Truncated);
          skip = n + 1;
          break;
        case 0xc8:
          if (!field(2, n)) return fail(MsgpackError::Truncated);
          skip = n + 1;
          break;
        case 0xc9:
          if (!field(4, n)) return fail(MsgpackError::Truncated);
          skip = n + 1;
          break;
        case 0xcc:
        case 0xd0: skip = 1; break;
        case 0xcd:
        case 0xd1: skip = 2; break;
        case 0xca:
        case 0xce:
        case 0xd2: skip = 4; break;
        case 0xcb:
        case 0xcf:
        case 0xd3: skip = 8; break;
        case 0xd4: skip = 1 + 1; break;
        case 0xd5: skip = 1 + 2; break;
        case 0xd6: skip = 1 + 4; break;
        case 0xd7: skip = 1 + 8; break;
        case 0xd8: skip = 1 + 16; break;
        case 0xdc:
          if (!field(2, n)) return fail(MsgpackError::Truncated);
          count = add_count(count, n);
          break;
        case 0xdd:
          if (!field(4, n)) return fail(MsgpackError::Truncated);
          count = add_count(count, n);
          break;
        case 0xde:
          if (!field(2, n)) return fail(MsgpackError::Truncated);
          count = add_count(count, n * 2);
          break;
        case 0xdf:
          if (!field(4, n)) return fail(MsgpackError::Truncated);
          count = add_count(count, n * 2);
          break;
        default: break;
      }
    }
    if (skip > size - pos) return fail(MsgpackError::Truncated);
    pos += static_cast<std::size_t>(skip);
    if (count == 0) {
      cursor = pos;
      return {};
    }
  }
  return fail(MsgpackError::Truncated);
}

}  // namespace qx
