#pragma once
// The value tree of every codec: Value owns its bytes, ValueRef borrows them
// from the input it was decoded from. The variant index is the tag number.

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qx/base/bytes.hpp"

namespace qx {

enum class ValueKind : std::uint8_t {
  Nil,        // 0
  Bool,       // 1
  Int,        // 2  every integer in the signed 64-bit range
  UInt,       // 3  only 2^63 .. 2^64-1
  Float,      // 4
  Str,        // 5  UTF-8
  Bin,        // 6
  Array,      // 7
  Map,        // 8  ordered pairs; wire order and duplicate keys kept
  Timestamp,  // 9
  Ext,        // 10 type 0..127 and payload
  BigInt,     // 11 ext 35: big-endian two's complement
  U256,       // 12 ext 36: exactly 32 bytes
  Nested,     // 13 ext 37: one boxed value
};

struct Timestamp {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1e9 in every decoded value
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

/// A heap-allocated value with value semantics (copying copies the pointee).
template <class T>
class Box {
 public:
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() noexcept { return *ptr_; }
  const T& operator*() const noexcept { return *ptr_; }
  T* operator->() noexcept { return ptr_.get(); }
  const T* operator->() const noexcept { return ptr_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.ptr_ == *b.ptr_; }

 private:
  std::unique_ptr<T> ptr_;
};

struct OwnedStorage {
  using Str = std::string;
  using Bytes = qx::Bytes;
  using U256 = std::array<std::uint8_t, 32>;
};

struct BorrowedStorage {
  using Str = std::string_view;
  using Bytes = ByteView;
  using U256 = ByteView;  // always 32 bytes
};

template <class Storage>
class BasicValue {
 public:
  using Str = typename Storage::Str;
  using BinBytes = typename Storage::Bytes;
  using Array = std::vector<BasicValue>;
  using Pair = std::pair<BasicValue, BasicValue>;
  using Map = std::vector<Pair>;
  struct Nil {
    friend bool operator==(Nil, Nil) noexcept { return true; }
  };
  struct Ext {
    std::uint8_t type = 0;
    BinBytes payload{};
    friend bool operator==(const Ext& a, const Ext& b) {
      return a.type == b.type && std::ranges::equal(a.payload, b.payload);
    }
  };
  struct BigInt {
    BinBytes payload{};
    friend bool operator==(const BigInt& a, const BigInt& b) { return std::ranges::equal(a.payload, b.payload); }
  };
  struct U256 {
    typename Storage::U256 bytes{};
    friend bool operator==(const U256& a, const U256& b) { return std::ranges::equal(a.bytes, b.bytes); }
  };
  using Nested = Box<BasicValue>;

  using Variant = std::variant<Nil, bool, std::int64_t, std::uint64_t, double, Str, BinBytes, Array, Map,
                               Timestamp, Ext, BigInt, U256, Nested>;

  BasicValue() noexcept = default;
  /// Constructs alternative T in place (the factories and the decoders use
  /// it to build elements straight into their containers).
  template <class T, class... A>
  explicit BasicValue(std::in_place_type_t<T> tag, A&&... args) : v_(tag, std::forward<A>(args)...) {}

  static BasicValue nil() noexcept { return BasicValue(); }
  static BasicValue boolean(bool b) { return make<bool>(b); }
  static BasicValue integer(std::int64_t i) { return make<std::int64_t>(i); }
  /// Only for values above the signed range (2^63 .. 2^64-1).
  static BasicValue uinteger(std::uint64_t u) { return make<std::uint64_t>(u); }
  static BasicValue float64(double d) { return make<double>(d); }
  static BasicValue str(Str s) { return make<Str>(std::move(s)); }
  static BasicValue bin(BinBytes b) { return make<BinBytes>(std::move(b)); }
  static BasicValue array(Array a) { return make<Array>(std::move(a)); }
  static BasicValue map(Map m) { return make<Map>(std::move(m)); }
  static BasicValue timestamp(std::int64_t seconds, std::uint32_t nanoseconds) {
    return make<Timestamp>(Timestamp{seconds, nanoseconds});
  }
  static BasicValue ext(std::uint8_t type, BinBytes payload) { return make<Ext>(Ext{type, std::move(payload)}); }
  static BasicValue bigint(BinBytes payload) { return make<BigInt>(BigInt{std::move(payload)}); }
  static BasicValue u256(typename Storage::U256 bytes) { return make<U256>(U256{std::move(bytes)}); }
  static BasicValue nested(BasicValue inner) { return make<Nested>(Nested(std::move(inner))); }

  [[nodiscard]] ValueKind kind() const noexcept { return static_cast<ValueKind>(v_.index()); }
  [[nodiscard]] bool is(ValueKind k) const noexcept { return kind() == k; }

  // Typed access; the kind must match (checked by std::get).
  [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
  [[nodiscard]] std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  [[nodiscard]] std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  [[nodiscard]] double as_float() const { return std::get<double>(v_); }
  [[nodiscard]] const Str& as_str() const { return std::get<Str>(v_); }
  [[nodiscard]] const BinBytes& as_bin() const { return std::get<BinBytes>(v_); }
  [[nodiscard]] const Array& as_array() const { return std::get<Array>(v_); }
  [[nodiscard]] Array& as_array() { return std::get<Array>(v_); }
  [[nodiscard]] const Map& as_map() const { return std::get<Map>(v_); }
  [[nodiscard]] Map& as_map() { return std::get<Map>(v_); }
  [[nodiscard]] const Timestamp& as_timestamp() const { return std::get<Timestamp>(v_); }
  [[nodiscard]] const Ext& as_ext() const { return std::get<Ext>(v_); }
  [[nodiscard]] const BigInt& as_bigint() const { return std::get<BigInt>(v_); }
  [[nodiscard]] const U256& as_u256() const { return std::get<U256>(v_); }
  [[nodiscard]] const BasicValue& as_nested() const { return *std::get<Nested>(v_); }

  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  [[nodiscard]] Variant& variant() noexcept { return v_; }

  /// Deep, structural equality (floats compare as doubles: NaN != NaN).
  /// Only Value has it; spans have no equality.
  friend bool operator==(const BasicValue& a, const BasicValue& b) { return a.v_ == b.v_; }

 private:
  template <class T, class... A>
  static BasicValue make(A&&... args) {
    return BasicValue(std::in_place_type<T>, std::forward<A>(args)...);
  }

  Variant v_;
};

using Value = BasicValue<OwnedStorage>;
using ValueRef = BasicValue<BorrowedStorage>;

}  // namespace qx
