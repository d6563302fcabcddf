// Arbitrary bytes through every MessagePack reader: no crash, no read out of
// bounds, no allocation from an unchecked count; owned and borrowed decoding
// agree; skip_values ends where decoding does; whatever decodes re-encodes
// (when the writer takes it) to bytes that decode and encode the same again.
#include <cstdlib>

#include "qx/serialization/msgpack.hpp"
#include "qx/serialization/value_dump.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qx::ByteView input(data, size);
  std::size_t ref_end = 0;
  auto borrowed = qx::decode_value_ref(input, ref_end, false);
  std::size_t skip_end = 0;
  const bool skipped = qx::skip_values(input, skip_end, 1).has_value();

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
