// The map editor on arbitrary blobs and paths. Input: one control byte (path
// length and value), four segment selectors, then the blob. Paths are 2 to 4
// segments, or 500 to 1,267 (around the writer's depth limit and past the
// reader's); values are integers or one-element arrays. Whatever it accepts
// comes out as one fdmap value; from a valid blob that reads back whole it
// comes out valid, reading back whole, with the new value readable at the
// path; the in-place splice and the rebuild accept and refuse the same blobs
// with the same errors, and from a canonical one give the same bytes; the
// single-key splice gives what the general one gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "qx/fdmap/dict_view.hpp"
#include "qx/fdmap/fdmap.hpp"
#include "qx/fdmap/fdmap_edit.hpp"
#include "reads_back.hpp"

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

bool reads_at(qx::ByteView fdmap, std::span<const std::string_view> path, const qx::Value& value) {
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
  const std::size_t segments =
      (control & 3u) == 3 ? 500 + data[1] + std::size_t{data[2] & 1u} * 512 : 2 + (control & 3u);
  std::vector<std::string_view> path;
  for (std::size_t i = 0; i < segments; ++i) path.push_back(kSegments[data[1 + i % 4] & 3u]);
  const qx::Value leaf = qx::Value::integer(control >> 3);
  const qx::Value value = (control & 4u) != 0 ? qx::Value::array({leaf}) : leaf;
  const qx::ByteView blob(data + 5, size - 5);

  // Only a whole, valid fdmap promises a valid result.
  std::optional<qx::ByteView> payload;
  if (auto view = qx::DictView::from_wire(blob); view && view->kind() == qx::DictView::Kind::Fdmap) {
    payload = view->bytes();
  }
  const bool valid = payload && qx::fdmap_validate(*payload, 0).has_value() && qx_fuzz::reads_back(*payload);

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
      check(qx_fuzz::reads_back(payload_of(out)));
      check(reads_at(out, path, value));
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
    // The single-key splice gives what the general one gives.
    qx::FdmapUpdates single;
    single.set(path[0], value);
    auto general = qx::fdmap_splice_set(*payload, single);
    auto one = qx::fdmap_splice_set_one(*payload, path[0], value);
    check(general.has_value() == one.has_value());
    if (!one) {
      check(general.error() == one.error());
    } else {
      check(general->size() == one->size() && std::equal(one->view().begin(), one->view().end(), general->data()));
    }

    qx::FdmapUpdates updates;
    updates.set(path[0], value);
    updates.set(path[1], qx::Value::str("v"));
    auto spliced = qx::fdmap_splice_set(*payload, updates);
    if (spliced) {
      check(qx::is_fdmap_ext(spliced->view()) == qx::MapForm::Fdmap);
      if (valid) {
        check(qx::fdmap_validate(payload_of(spliced->view()), 0).has_value());
        check(qx_fuzz::reads_back(payload_of(spliced->view())));
        const std::string_view key[] = {path[0]};
        check(path[0] == path[1] || reads_at(spliced->view(), key, value));
      }
    }
  }
  return 0;
}
