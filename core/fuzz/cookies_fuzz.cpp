// Cookie blobs as a frame would deliver them. Input: one control byte (path
// length and value), three segment selectors, then the blob. Paths are 1 to 3
// segments, or 500 to 1,267 (around the writer's depth limit and past the
// reader's); values are integers or one-element arrays. Every reader, the
// identity readers included, runs; then the classifier and one edit: a failed
// edit leaves the blob as it was, a successful one from a blob that would
// validate as an fdmap and reads back whole leaves a blob that validates,
// reads back whole and holds the new value; and what the writer could write
// again before the edit, it can after.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qx/cookies/cookies.hpp"
#include "qx/cookies/identity.hpp"
#include "qx/fdmap/dict_view.hpp"
#include "reads_back.hpp"

namespace {

constexpr std::string_view kSegments[] = {"a", "b", "client", "1"};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Every value of a blob in fdmap form decodes.
bool reads_back(const qx::Cookies& cookies) {
  if (cookies.empty()) return true;
  auto view = qx::DictView::from_wire(cookies.bytes());
  return view && view->kind() == qx::DictView::Kind::Fdmap && qx_fuzz::reads_back(view->bytes());
}

// Whether the blob, once in fdmap form, would pass the check that received
// blobs pass and read back whole: edits promise the same of their result
// only then. An fdmap is edited as it is; a plain map is written anew.
bool valid_as_fdmap(const qx::Cookies& cookies) {
  if (cookies.empty()) return true;
  if (!qx::validate_cookie_bytes(cookies.bytes())) return false;
  if (cookies.bytes()[0] != 0xde && cookies.bytes()[0] != 0xdf && (cookies.bytes()[0] & 0xf0) != 0x80) {
    return reads_back(cookies);
  }
  auto map = cookies.decoded_entries();
  if (!map) return false;
  auto encoded = qx::encode_cookie_map(*map);
  return encoded && (encoded->empty() || (qx::validate_cookie_bytes(encoded->bytes()) && reads_back(*encoded)));
}

// Whether the decoded top level can be written again.
bool rewritable(const qx::Cookies& cookies) {
  auto map = cookies.decoded_entries();
  return map && qx::encode_cookie_map(*map).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t control = data[0];
  const std::size_t segments =
      (control & 3u) == 3 ? 500 + data[1] + std::size_t{data[2] & 1u} * 512 : 1 + (control & 3u);
  std::vector<std::string_view> path;
  for (std::size_t i = 0; i < segments; ++i) path.push_back(kSegments[data[1 + i % 3] & 3u]);
  const qx::Value leaf = qx::Value::integer(control >> 3);
  const qx::Value value = (control & 4u) != 0 ? qx::Value::array({leaf}) : leaf;
  const qx::ByteView blob(data + 4, size - 4);

  qx::Cookies cookies(qx::SharedBytes::copy_of(blob));
  (void)qx::validate_cookie_bytes(blob);
  (void)qx::decode_cookie_map(blob);
  (void)cookies.entries();
  (void)cookies.keys();
  (void)cookies.field(path[0]);
  if (path.size() >= 2) (void)qx::cookie_path_value(blob, path);

  const std::optional<qx::PeerIdentity> no_peer;
  (void)qx::object_type_name(cookies);
  (void)qx::object_name(cookies);
  (void)qx::client_type_name(cookies, no_peer);
  (void)qx::client_port(cookies, no_peer);
  (void)qx::client_remote_addr(cookies, no_peer);
  {
    qx::Cookies classified = cookies;
    if (!qx::assembly_server(classified, no_peer)) check(classified == cookies);
  }

  const qx::Cookies before = cookies;
  const bool promise = valid_as_fdmap(cookies);
  // Checked first: the editor steps over the values of an fdmap, the decoder
  // follows its offsets, and only canonical offsets make them agree.
  const bool was_rewritable = (cookies.empty() || qx::validate_cookie_bytes(blob)) && rewritable(cookies);
  auto st = cookies.set_path(path, value);
  if (!st) {
    check(cookies.blob().shares_block_with(before.blob()) && cookies == before);
    return 0;
  }
  if (was_rewritable) check(rewritable(cookies));
  if (!promise) return 0;
  check(qx::validate_cookie_bytes(cookies.bytes()).has_value());
  check(reads_back(cookies));
  if (path.size() == 1) {
    auto field = cookies.field(path[0]);
    check(field && *field && **field == value);
  } else {
    auto read = qx::cookie_path_value(cookies.bytes(), path);
    check(read && *read == value);
  }
  return 0;
}
