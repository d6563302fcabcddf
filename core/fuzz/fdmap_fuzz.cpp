// Arbitrary bytes as an fdmap payload (validator, conversion with nested
// expansion) and as a whole value or ext-30 payload behind a DictView.
#include <cstddef>
#include <cstdint>

#include "qx/fdmap/dict_view.hpp"
#include "qx/fdmap/fdmap.hpp"

namespace {

// Expands nested ext-30 values as the value bridge does. Values of one level
// never share bytes, so the number of maps stays below the input size.
void expand(qx::ByteView payload, std::uint32_t depth, std::size_t& maps) {
  auto value = qx::fdmap_to_value(payload, depth);
  if (!value) return;
  ++maps;
  for (const auto& [key, v] : value->as_map()) {
    if (v.is(qx::ValueKind::Ext) && v.as_ext().type == qx::kFdmapExtType) expand(v.as_ext().payload, depth + 1, maps);
  }
}

void look(const qx::DictView& view) {
  qx::DictIter it = view.iter();
  for (int i = 0; i < 8; ++i) {
    auto key = it.next_key();
    if (!key) break;
    auto raw = view.get_raw(*key);
    if (raw && !*raw) __builtin_trap();  // an iterated str key is always found
    (void)view.get_opt<qx::Value>(*key);
    (void)view.get_opt<qx::DictView>(*key);
  }
  (void)view.get_raw("a");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qx::ByteView input(data, size);
  (void)qx::fdmap_validate(input, 0);
  std::size_t maps = 0;
  expand(input, 0, maps);
  if (maps > size + 1) __builtin_trap();

  if (auto view = qx::DictView::from_wire(input)) look(*view);
  qx::Bytes blob = {0xc9, static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                    static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), qx::kFdmapExtType};
  blob.insert(blob.end(), data, data + size);
  if (auto view = qx::DictView::from_wire(blob)) look(*view);
  return 0;
}
