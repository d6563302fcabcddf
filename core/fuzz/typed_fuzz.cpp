// Typed extension readers: the first byte picks the reader, the rest is the
// payload. Every item is read with the sequential readers and, for small
// counts, with the per-index accessors, which must give the same slices.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "qx/typed/typed.hpp"

namespace {

using namespace qx;

std::uint8_t sink;

void check(std::optional<ByteView> sequential, std::optional<ByteView> indexed) {
  if (sequential.has_value() != indexed.has_value()) std::abort();
  if (!sequential) return;
  if (sequential->data() != indexed->data() || sequential->size() != indexed->size()) std::abort();
  for (std::uint8_t b : *sequential) sink ^= b;  // out-of-range slices fault here
}

// Rebuilding from the items read gives them back in both layouts.
void round_trip(const std::vector<ByteView>& items, VarKind kind) {
  auto seq = var_array_seq(kind, items);
  auto dir = var_array_dir(kind, items);
  if (!seq || !dir) std::abort();
  auto seq_view = parse_var_array_seq(seq->as_ext().payload);
  auto dir_view = parse_var_array(dir->as_ext().payload);
  if (!seq_view || !dir_view) std::abort();
  VarArrayItems a(*seq_view), b(*dir_view);
  for (ByteView item : items) {
    auto x = a.next(), y = b.next();
    if (!x || !y || !std::ranges::equal(*x, item) || !std::ranges::equal(*y, item)) std::abort();
  }
}

void walk(const VarArrayView& view) {
  VarArrayItems items(view);
  std::vector<ByteView> found;
  for (std::uint64_t i = 0; i < view.count; ++i) {
    auto item = items.next();
    check(item, view.count <= 64 ? var_array_get(view, i) : item);
    if (!item) return;  // a seq item is missing: so are all after it
    found.push_back(*item);
  }
  if (items.next()) std::abort();
  round_trip(found, view.kind);
}

void walk(const RegionView& view) {
  RegionItems items(view);
  for (std::uint64_t i = 0; i < view.count; ++i) {
    auto item = items.next();
    std::optional<ByteView> indexed = item;
    if (view.count <= 64 && !view.fixed()) {
      auto range = region_item_range(view.offsets, view.count, view.data.size(), i);
      indexed = std::nullopt;
      if (range && range->start <= range->end && range->end <= view.data.size()) {
        indexed = view.data.subspan(range->start, range->end - range->start);
      }
    }
    if (!item) std::abort();  // parsed columns hold every item
    check(item, indexed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView payload(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto map = parse_typed_map(payload)) {
        walk(map->keys);
        walk(map->values);
      }
      break;
    case 1:
      if (auto view = parse_var_array_seq(payload)) walk(*view);
      break;
    case 2:
      if (auto view = parse_var_array(payload)) walk(*view);
      break;
    case 3:
      if (auto view = parse_num_array(payload)) {
        for (std::uint64_t i = 0; i < view->count; ++i) sink ^= view->elements[(i + 1) * dtype_width(view->dtype) - 1];
      }
      break;
    default:
      // dtype byte, count byte, then the region bytes
      if (payload.size() >= 2) {
        if (auto view = parse_region(payload[0], payload.subspan(2), payload[1])) walk(*view);
      }
  }
  return 0;
}
