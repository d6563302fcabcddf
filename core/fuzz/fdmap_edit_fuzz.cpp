// The map editor on arbitrary blobs and paths. Input: one control byte (path
// length and value), four segment selectors, then the blob. Whatever it
// accepts comes out as one fdmap value; from a valid blob it comes out valid
// with the new value readable at the path; the in-place splice and the
// rebuild accept and refuse the same blobs with the same errors, and from a
// canonical one give the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "qx/fdmap/dict_view.hpp"
#include "qx/fdmap/fdmap.hpp"
#include "qx/fdmap/fdmap_edit.hpp"

namespace {

constexpr std::string_view kSegments[] = {"a", "b", "1", "k0"};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

qx::ByteView payload_of(qx::ByteView fdmap) {
  auto view = qx::DictView::from_wire(fdmap);
  check(view.has_value() && view->kind() == qx::DictView::Kind::Fdmap);
  return view->bytes();
}

bool reads_back(qx::ByteView fdmap, std::span<const std::string_view> path, const qx::Value& value) {
  auto view = qx::DictView::from_wire(fdmap);
  if (!view) return false;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    auto next = view->get_opt<qx::DictView>(path[i]);
    if (!next || !*next) return false;
    view = **next;
  }
  auto leaf = view->get_opt<qx::Value>(path.back());
  return leaf && *leaf && **leaf == value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint8_t control = data[0];
  std::vector<std::string_view> path;
  for (std::size_t i = 0; i < 2 + (control & 3u) % 3; ++i) path.push_back(kSegments[data[1 + i] & 3u]);
  const qx::Value value = qx::Value::integer(control >> 2);
  const qx::ByteView blob(data + 5, size - 5);

  // Only a whole, valid fdmap promises a valid result.
  std::optional<qx::ByteView> payload;
  if (auto view = qx::DictView::from_wire(blob); view && view->kind() == qx::DictView::Kind::Fdmap) {
    payload = view->bytes();
  }
  const bool valid = payload && qx::fdmap_validate(*payload, 0).has_value();

  auto edited = qx::fdmap_set_path(blob, path, value);
  // An extension blob is spliced in place or rebuilt, whichever fits its
  // shape; both must judge it alike.
  if (!blob.empty() && ((blob[0] >= 0xc7 && blob[0] <= 0xc9) || (blob[0] >= 0xd4 && blob[0] <= 0xd8))) {
    auto rebuilt = qx::set_path_fdmap_level(blob, path, value);
    check(edited.has_value() == rebuilt.has_value());
    if (!edited) check(edited.error() == rebuilt.error());
  }
  if (edited) {
    const qx::ByteView out = edited->view();
    check(qx::is_fdmap_ext(out) == qx::MapForm::Fdmap);
    if (valid) {
      check(qx::fdmap_validate(payload_of(out), 0).has_value());
      check(reads_back(out, path, value));
      // Canonical input: rewriting it unchanged gives the same bytes.
      auto same = qx::fdmap_splice_set(*payload, qx::FdmapUpdates());
      if (same && same->size() == blob.size() && std::equal(blob.begin(), blob.end(), same->data())) {
        auto rebuilt = qx::set_path_fdmap_level(blob, path, value);
        check(rebuilt.has_value() && rebuilt->size() == out.size() &&
              std::equal(out.begin(), out.end(), rebuilt->data()));
      }
    }
  }

  (void)qx::set_path_map_level(blob, std::span(path).subspan(1), value);

  if (payload) {
    qx::FdmapUpdates updates;
    updates.set(path[0], value);
    updates.set(path[1], qx::Value::str("v"));
    auto spliced = qx::fdmap_splice_set(*payload, updates);
    if (spliced) {
      check(qx::is_fdmap_ext(spliced->view()) == qx::MapForm::Fdmap);
      if (valid) {
        check(qx::fdmap_validate(payload_of(spliced->view()), 0).has_value());
        const std::string_view key[] = {path[0]};
        check(path[0] == path[1] || reads_back(spliced->view(), key, value));
      }
    }
  }
  return 0;
}
