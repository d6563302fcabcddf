// Arbitrary bytes through every MessagePack reader: no crash, no read out of
// bounds, no allocation from an unchecked count; owned and borrowed decoding
// agree; skip_values ends where decoding does; whatever decodes re-encodes
// (when the writer takes it) to bytes that decode and encode the same again;
// a builder that refuses an event never changes which input error is found.
#include <cstdlib>

#include "qx/serialization/msgpack.hpp"
#include "qx/serialization/msgpack_reader.hpp"
#include "qx/serialization/value_dump.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Accepts events until the `refuse_at`-th, which it refuses.
struct RefusingBuilder {
  std::size_t refuse_at;
  std::size_t seen = 0;
  bool abandoned = false;
  bool step() {
    check(!abandoned);
    return seen++ != refuse_at;
  }
  bool nil() { return step(); }
  bool boolean(bool) { return step(); }
  bool int64(std::int64_t) { return step(); }
  bool uint64(std::uint64_t) { return step(); }
  bool float64(double) { return step(); }
  bool str(qx::ByteView, const qx::Utf8Scan&) { return step(); }
  bool bin(qx::ByteView) { return step(); }
  bool timestamp(std::int64_t, std::uint32_t ns) { return ns < 1000000000 && step(); }
  bool ext(std::uint8_t type, qx::ByteView) { return type < 128 && step(); }
  bool bigint(qx::ByteView) { return step(); }
  bool u256(qx::ByteView bytes) { return bytes.size() == 32 && step(); }
  bool empty_array() { return step(); }
  bool empty_map() { return step(); }
  bool begin_array(std::uint32_t) { return step(); }
  bool begin_map(std::uint32_t) { return step(); }
  bool end_array() { return step(); }
  bool end_map() { return step(); }
  bool begin_nested() { return step(); }
  bool end_nested() { return step(); }
  void abandon() noexcept { abandoned = true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qx::ByteView input(data, size);
  std::size_t ref_end = 0;
  auto borrowed = qx::decode_value_ref(input, ref_end, false);
  std::size_t skip_end = 0;
  const bool skipped = qx::skip_values(input, skip_end, 1).has_value();

  RefusingBuilder refusing{size % 7};
  std::size_t refused_end = 0;
  auto refused = qx::msgpack::read(input, refused_end, {}, refusing);
  if (borrowed) check(refused ? refused_end == ref_end : refused.error().builder_failed && refused_end == ref_end);
  if (!borrowed) check(!refused && !refused.error().builder_failed && refused.error().error == borrowed.error());

  for (bool raw_str : {false, true}) {
    for (bool ext_as_bytes : {true, false}) {
      std::size_t end = 0;
      auto value = qx::decode_value(input, end, raw_str, ext_as_bytes);
      if (!raw_str && ext_as_bytes) {
        check(value.has_value() == borrowed.has_value());
        if (value) check(end == ref_end && qx::dump(*value) == qx::dump(*borrowed));
        if (!value) check(value.error() == borrowed.error());
      }
      if (!value) continue;
      check(skipped && skip_end == end);

      auto bytes = qx::encode_to_vec(*value);
      if (!bytes) {
        check(bytes.error() == qx::MsgpackError::RecursionLimit);
        continue;
      }
      std::size_t total = 0;
      check(qx::encoded_len(*value, 0, total).has_value() && total == bytes->size());
      std::size_t again_end = 0;
      auto again = qx::decode_value(*bytes, again_end, raw_str, ext_as_bytes);
      check(again.has_value() && again_end == bytes->size());
      auto rebytes = qx::encode_to_vec(*again);
      check(rebytes.has_value() && *rebytes == *bytes);
    }
  }
  return 0;
}
