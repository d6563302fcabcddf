// MessagePack decode (owned, borrowed, skip) and encode of three shapes:
// a ~200-byte map of mixed scalars, an array of 1,000 such maps, and a 1 MiB
// byte string (beside a plain memcpy of the same size for scale).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "qx/serialization/msgpack.hpp"
#include "qx/serialization/msgpack_reader.hpp"
#include "throughput.hpp"

namespace {

using qx::Value;

// Builds one 14-entry map. Its index i changes id, name suffix (i % 97), active, score, balance,
// created, token fill, level and uid, so the maps in an array are not all identical.
Value record(std::int64_t i) {
  Value::Map m;
  // Entries are appended in call order as str-key / value pairs.
  auto add = [&m](const char* key, Value v) { m.emplace_back(Value::str(key), std::move(v)); };
  add("id", Value::integer(123456789 + i));
  add("name", Value::str("Alice Example " + std::to_string(i % 97)));
  add("email", Value::str("alice@example.com"));
  add("active", Value::boolean(i % 2 == 0));
  add("score", Value::float64(98.625 + static_cast<double>(i)));
  add("balance", Value::integer(-12345 - i));
  add("ratio", Value::float64(0.333));
  add("created", Value::timestamp(1700000000 + i, 123000000));
  add("token", Value::bin(qx::Bytes(16, static_cast<std::uint8_t>(i))));
  // A non-ASCII string, so decoding meets multi-byte UTF-8 text.
  add("city", Value::str("Z\xc3\xbcrich"));
  add("count", Value::integer(42));
  add("flags", Value::nil());
  add("level", Value::integer(i % 7));
  // 2^63 + i is above the int64 maximum, so this entry needs the unsigned integer form.
  add("uid", Value::uinteger((std::uint64_t{1} << 63) + static_cast<std::uint64_t>(i)));
  return Value::map(std::move(m));
}

// 0 gives one map, 1 gives an array of 1,000 maps (i = 0..999), and any other value gives a 1 MiB
// bin of 0x5a bytes.
Value shape(int which) {
  switch (which) {
    case 0: return record(0);
    case 1: {
      Value::Array a;
      for (int i = 0; i < 1000; ++i) a.push_back(record(i));
      return Value::array(std::move(a));
    }
    default: return Value::bin(qx::Bytes(1 << 20, 0x5a));
  }
}

// Encoded once, on the first call, into a function-local static. The result of each encode is
// dereferenced, and `which` must be 0, 1 or 2.
const qx::Bytes& wire(int which) {
  static const qx::Bytes kWire[] = {*qx::encode_to_vec(shape(0)), *qx::encode_to_vec(shape(1)),
                                     *qx::encode_to_vec(shape(2))};
  return kWire[which];
}

const Value& tree(int which) {
  // Trees held for the encode benchmarks, built separately from the wire bytes by calling shape
  // again.
  static const Value kTrees[] = {shape(0), shape(1), shape(2)};
  return kTrees[which];
}

void DecodeOwned(benchmark::State& state, int which) {
  const qx::Bytes& input = wire(which);
  for (auto _ : state) {
    // The cursor is reset on every pass, so each decode starts at byte 0 of the same input.
    std::size_t cursor = 0;
    auto v = qx::decode_value(input, cursor, false, true);
    benchmark::DoNotOptimize(v);
  }
  // Decode throughput is measured against the encoded input size.
  qx::bench::set_bytes_per_iteration(state, input.size());
}

void DecodeBorrowed(benchmark::State& state, int which) {
  const qx::Bytes& input = wire(which);
  for (auto _ : state) {
    std::size_t cursor = 0;
    auto v = qx::decode_value_ref(input, cursor, false);
    benchmark::DoNotOptimize(v);
  }
  qx::bench::set_bytes_per_iteration(state, input.size());
}

// The engine alone: every check, nothing built.
void Validate(benchmark::State& state, int which) {
  const qx::Bytes& input = wire(which);
  // One CheckOnly builder serves every iteration.
  qx::msgpack::CheckOnly builder;
  for (auto _ : state) {
    std::size_t cursor = 0;
    auto s = qx::msgpack::read(input, cursor, {}, builder);
    benchmark::DoNotOptimize(s);
  }
  qx::bench::set_bytes_per_iteration(state, input.size());
}

void Skip(benchmark::State& state, int which) {
  const qx::Bytes& input = wire(which);
  for (auto _ : state) {
    std::size_t cursor = 0;
    // Skips a single top-level value, and the cursor is also kept alive so its advance is not
    // optimised away.
    auto s = qx::skip_values(input, cursor, 1);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(cursor);
  }
  qx::bench::set_bytes_per_iteration(state, input.size());
}

void EncodeToVec(benchmark::State& state, int which) {
  const Value& value = tree(which);
  for (auto _ : state) {
    auto bytes = qx::encode_to_vec(value);
    benchmark::DoNotOptimize(bytes);
  }
  // Encode throughput uses the size of the same value's wire bytes from encode_to_vec.
  qx::bench::set_bytes_per_iteration(state, wire(which).size());
}

void EncodeValue(benchmark::State& state, int which) {
  const Value& value = tree(which);
  qx::ByteBuffer out;
  for (auto _ : state) {
    // The buffer is cleared before each encode, so every iteration writes exactly one value into
    // the same ByteBuffer object.
    out.clear();
    auto s = qx::encode_value(value, out, 0);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(out.data());
  }
  qx::bench::set_bytes_per_iteration(state, wire(which).size());
}

void EncodedLen(benchmark::State& state, int which) {
  const Value& value = tree(which);
  for (auto _ : state) {
    // `total` is reset before each call so every pass starts its count from zero.
    std::size_t total = 0;
    auto s = qx::encoded_len(value, 0, total);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(total);
  }
  qx::bench::set_bytes_per_iteration(state, wire(which).size());
}

void Memcpy1MiB(benchmark::State& state) {
  const qx::Bytes& input = wire(2);
  qx::Bytes out(input.size());
  for (auto _ : state) {
    // Baseline: one copy of the 1 MiB wire into a buffer allocated outside the loop. ClobberMemory
    // makes the written bytes count as observed.
    std::memcpy(out.data(), input.data(), input.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  qx::bench::set_bytes_per_iteration(state, input.size());
}

void NewVectorCopy1MiB(benchmark::State& state) {
  const qx::Bytes& input = wire(2);
  for (auto _ : state) {
    // Unlike Memcpy1MiB, this allocates a new vector on every iteration.
    qx::Bytes out(input.begin(), input.end());
    benchmark::DoNotOptimize(out.data());
  }
  qx::bench::set_bytes_per_iteration(state, input.size());
}

}  // namespace

// Registers `fn` three times, named map200, array1000maps and bin1MiB, passing `which` as 0, 1 and
// 2.
#define QX_MSGPACK_BENCH(fn)                 \
  BENCHMARK_CAPTURE(fn, map200, 0);          \
  BENCHMARK_CAPTURE(fn, array1000maps, 1);   \
  BENCHMARK_CAPTURE(fn, bin1MiB, 2)

QX_MSGPACK_BENCH(DecodeOwned);
QX_MSGPACK_BENCH(DecodeBorrowed);
QX_MSGPACK_BENCH(Validate);
QX_MSGPACK_BENCH(Skip);
QX_MSGPACK_BENCH(EncodeToVec);
QX_MSGPACK_BENCH(EncodeValue);
QX_MSGPACK_BENCH(EncodedLen);
BENCHMARK(Memcpy1MiB);
BENCHMARK(NewVectorCopy1MiB);
