// Cookie blobs as a frame would deliver them. Input: one control byte (path
// length and value), three segment selectors, then the blob. Every reader,
// the identity readers included, runs; then the classifier and one edit: a
// failed edit leaves the blob as it was, a successful one from a blob that
// would validate as an fdmap leaves a blob that validates and reads the new
// value back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qx/cookies/cookies.hpp"
#include "qx/cookies/identity.hpp"

namespace {

constexpr std::string_view kSegments[] = {"a", "b", "client", "1"};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Whether the blob, once in fdmap form, would pass the check that received
// blobs pass: edits promise a valid result only then.
bool valid_as_fdmap(const qx::Cookies& cookies) {
  if (cookies.empty()) return true;
  if (!qx::validate_cookie_bytes(cookies.bytes())) return false;
  auto map = cookies.decoded_entries();
  if (!map) return false;
  auto encoded = qx::encode_cookie_map(*map);
  return encoded && (encoded->empty() || qx::validate_cookie_bytes(encoded->bytes()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t control = data[0];
  std::vector<std::string_view> path;
  for (std::size_t i = 0; i < 1 + (control & 3u) % 3; ++i) path.push_back(kSegments[data[1 + i] & 3u]);
  const qx::Value value = qx::Value::integer(control >> 2);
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
  auto st = cookies.set_path(path, value);
  if (!st) {
    check(cookies.blob().shares_block_with(before.blob()) && cookies == before);
    return 0;
  }
  if (!promise) return 0;
  check(qx::validate_cookie_bytes(cookies.bytes()).has_value());
  if (path.size() == 1) {
    auto field = cookies.field(path[0]);
    check(field && *field && **field == value);
  } else {
    auto read = qx::cookie_path_value(cookies.bytes(), path);
    check(read && *read == value);
  }
  return 0;
}
