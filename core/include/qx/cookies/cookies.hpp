#pragma once
// The cookie set of a request or response, held as its wire bytes (the
// cookie blob):
//
//   form        bytes
//   none        the empty string
//   fdmap       exactly one ext-30 value (qx/fdmap/fdmap.hpp), nothing after it
//   plain map   exactly one MessagePack map, nothing after it
//
// The first byte tells the form: an extension marker announces an fdmap, a
// map marker a plain map. Top-level keys are the cookie names: str keys
// compared by their UTF-8 bytes, first match wins; entries with keys of other
// types are carried along and never found. Blobs written here are always
// fdmaps; plain maps are accepted on input and become fdmaps at their first
// edit.
//
// A Cookies never changes its bytes in place: every edit builds a new blob and
// swaps it in, so copies, DictViews and requests that share the old blob keep
// seeing the old bytes. A failed edit leaves the Cookies as it was.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/shared_bytes.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/serialization/value.hpp"

namespace qx {

class Cookies {
 public:
  /// No cookies: the empty blob.
  Cookies() noexcept = default;
  /// Takes `blob` as it is. Received blobs are checked with
  /// validate_cookie_bytes first; readers and edits cope with any bytes.
  explicit Cookies(SharedBytes blob) noexcept : blob_(std::move(blob)) {}

  [[nodiscard]] const SharedBytes& blob() const noexcept { return blob_; }
  [[nodiscard]] ByteView bytes() const noexcept { return blob_.view(); }
  [[nodiscard]] bool empty() const noexcept { return blob_.empty(); }

  /// The decoded top level, duplicates kept; an empty map when the blob is
  /// empty or does not decode.
  [[nodiscard]] Value::Map entries() const;

  /// The decoded top level: an empty map for the empty blob, otherwise
  /// decode_cookie_map with its errors. Edits and whole-set conversions use
  /// this, so that a blob that cannot be read is reported, never taken for
  /// an empty set.
  [[nodiscard]] Result<Value::Map, WireError> decoded_entries() const;

  /// The value of the first entry named `key` (a nested plain map comes back
  /// as Value::Map, a nested fdmap as Value::Ext of type 30), or nothing.
  /// Errors: those of DictView::from_wire and DictView::get_raw,
  /// "bad msgpack payload" for a value that does not decode.
  [[nodiscard]] Result<std::optional<Value>, WireError> field(std::string_view key) const;

  /// The distinct top-level str keys in the order of their first occurrence
  /// (slices of blob(), valid while it is held). Never fails: an empty or
  /// unreadable blob gives no keys, and broken data ends the list there.
  [[nodiscard]] std::vector<std::string_view> keys() const;

  /// Sets the first entry named `key`, or appends it. An fdmap blob is
  /// spliced (every other entry copied byte for byte); the empty blob and a
  /// plain map are decoded, edited and written as an fdmap.
  /// Errors: Truncated, "fdmap msgpack value", "not an fdmap ext",
  /// "fdmap count exceeds payload", TooLarge (fdmap); "bad msgpack payload",
  /// "cookies must be a map" (a plain-route blob that does not decode), and
  /// the encoder's errors.
  [[nodiscard]] Status<WireError> set(std::string_view key, Value value);

  /// Sets `value` at `path`; one segment is set(). On the empty blob and an
  /// fdmap the levels on the path are edited in place (fdmap_set_path); on a
  /// plain map the top level is decoded, missing levels and non-map values
  /// become maps, and a nested fdmap on the path is edited as an fdmap and
  /// stays one. Errors: "set_path: empty path", those of set(), and the
  /// editor's (qx/fdmap/fdmap_edit.hpp).
  [[nodiscard]] Status<WireError> set_path(std::span<const std::string_view> path, Value value);

  friend bool operator==(const Cookies& a, const Cookies& b) noexcept { return a.blob_ == b.blob_; }

 private:
  SharedBytes blob_;
};

/// What a blob's first byte announces.
enum class CookieForm : std::uint8_t {
  Empty,
  Fdmap,     // an extension marker
  PlainMap,  // a map marker
  Other,
};
[[nodiscard]] CookieForm cookie_form(ByteView blob) noexcept;

/// The payload of a blob in fdmap form: exactly one ext-30 value. Errors:
/// Truncated, "fdmap msgpack value" (unreadable, or bytes after it),
/// "not an fdmap ext".
[[nodiscard]] Result<ByteView, WireError> cookie_fdmap_payload(ByteView blob);

/// Checks a received blob. Errors: "cookies must be a map" (empty, or neither
/// an extension nor a map marker first); for an extension: Truncated,
/// "fdmap msgpack value" (unreadable, or bytes after it), "not an fdmap ext",
/// then fdmap_validate's errors; for a plain map (structure only):
/// "bad msgpack payload", "trailing cookie bytes".
[[nodiscard]] Status<WireError> validate_cookie_bytes(ByteView blob);

/// The pairs of the top-level map. Errors: an fdmap as in
/// validate_cookie_bytes (without the payload checks), then fdmap_to_value's
/// errors; anything else (the empty blob included) "bad msgpack payload"
/// unless it decodes as exactly one value, "cookies must be a map" unless
/// that value is a map.
[[nodiscard]] Result<Value::Map, WireError> decode_cookie_map(ByteView blob);

/// The decoded value at `path` (two or more segments), first match at each
/// level, through plain maps and fdmaps. Every failure gives nothing.
[[nodiscard]] std::optional<Value> cookie_path_value(ByteView blob, std::span<const std::string_view> path);

/// The map stored under the first str key `key` of `map`: a value of another
/// kind is replaced by an empty map, a missing key appended with one. The
/// reference is valid until `map` changes.
[[nodiscard]] Value::Map& map_child_map(Value::Map& map, std::string_view key);

/// Gives the first str key `key` of `map` the value `value`, or appends the
/// pair. Later pairs with the same key are left alone.
void map_insert(Value::Map& map, std::string_view key, Value value);

/// The cookie set of `map` in fdmap form; the empty map gives the empty blob.
/// Errors: those of fdmap_encode_ext ("fdmap msgpack value" for a value the
/// MessagePack writer refuses, such as nesting of 512 levels or more;
/// TooLarge).
[[nodiscard]] Result<Cookies, WireError> encode_cookie_map(const Value::Map& map);

}  // namespace qx
