// Arbitrary bytes as a container body (small decompression limits, so the
// 256 MB malloc limit of the runs catches any allocation sized from input).
// What decodes must re-serialize, decode again and serialize to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "qx/container/temp_data_object.hpp"

namespace {
constexpr qx::DecompressLimits kLimits{1 << 20, 1 << 20};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qx::SharedBytes input = qx::SharedBytes::copy_of(qx::ByteView(data, size));
  qx::TempDataObject body = qx::TempDataObject::raw(input);
  const bool raw_empty = body.is_effectively_empty();
  (void)body.type_code();
  auto container = body.container(kLimits);
  if (!container) {
    if (body.state() != qx::TempDataObject::State::Raw) __builtin_trap();
    return 0;
  }
  if (raw_empty && !body.is_effectively_empty()) __builtin_trap();

  auto first = body.serialize();
  if (!first) {
    // What readers accept and writers refuse: a manifest of no parts, and
    // values nested deeper than the writer's 512 levels (readers take 1,024).
    const auto* fat = (*container)->get_if<qx::FatManifest>();
    const bool no_parts = fat != nullptr && fat->parts_count == 0;
    const bool deep = (*container)->kind() == "stp" || (*container)->kind() == "dmp";
    if (!no_parts && !(deep && first.error() == qx::WireError::invalid("bad msgpack payload"))) __builtin_trap();
    return 0;
  }
  auto again = qx::Container::deserialize(first->view(), kLimits);
  if (!again) __builtin_trap();
  auto second = again->serialize();
  if (!second || !std::ranges::equal(first->view(), second->view())) __builtin_trap();
  return 0;
}
