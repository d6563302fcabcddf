#pragma once
// TempDataObject: the body of a request or response. Empty, Raw (a
// container's wire bytes, kept undecoded and unchecked) or Decoded (one
// Container). A received body stays Raw until its content is asked for, and
// a Raw body that is forwarded goes back out byte for byte.
//
// State moves Raw -> Decoded (container(), or deserialize with
// unpack_container); a caller whose later step fails may put the Raw bytes
// back by assignment, so that the body still goes out as it came. Reading members (serialize, write_to,
// is_effectively_empty, type_code) may run on several threads at once;
// container() changes the object and needs exclusive access.

#include <cstdint>
#include <optional>
#include <variant>

#include "qx/base/bytes.hpp"
#include "qx/base/result.hpp"
#include "qx/base/shared_bytes.hpp"
#include "qx/base/wire_error.hpp"
#include "qx/compress/compress.hpp"
#include "qx/container/container.hpp"

namespace qx {

/// What TempDataObject::serialize gives: nothing (Empty), the stored raw
/// bytes (shared, not copied) or a new buffer from the container's writer.
class BodyBytes {
 public:
  BodyBytes() noexcept = default;
  explicit BodyBytes(SharedBytes raw) noexcept : v_(std::move(raw)) {}
  explicit BodyBytes(ByteBuffer written) noexcept : v_(std::move(written)) {}

  /// False only for the Empty body.
  [[nodiscard]] bool has_value() const noexcept { return v_.index() != 0; }
  [[nodiscard]] ByteView view() const noexcept {
    if (const auto* raw = std::get_if<SharedBytes>(&v_)) return raw->view();
    if (const auto* written = std::get_if<ByteBuffer>(&v_)) return written->view();
    return {};
  }
  /// The raw bytes when they were lent, else null.
  [[nodiscard]] const SharedBytes* shared() const noexcept { return std::get_if<SharedBytes>(&v_); }

 private:
  std::variant<std::monostate, SharedBytes, ByteBuffer> v_;
};

class TempDataObject {
 public:
  enum class State : std::uint8_t { Empty, Raw, Decoded };

  /// Empty.
  TempDataObject() noexcept = default;
  [[nodiscard]] static TempDataObject empty() noexcept { return {}; }
  [[nodiscard]] static TempDataObject raw(SharedBytes bytes) noexcept;
  [[nodiscard]] static TempDataObject decoded(Container container) noexcept;

  /// The bytes become a Raw body; with `unpack_container` they are decoded
  /// at once (Container::deserialize) and the raw bytes released, and a
  /// decoding error is the result.
  [[nodiscard]] static Result<TempDataObject, WireError> deserialize(SharedBytes bytes, bool unpack_container,
                                                                     const DecompressLimits& limits = {});

  [[nodiscard]] State state() const noexcept { return static_cast<State>(v_.index()); }
  [[nodiscard]] bool is_empty() const noexcept { return state() == State::Empty; }
  /// The stored bytes of a Raw body, else null.
  [[nodiscard]] const SharedBytes* raw_bytes() const noexcept { return std::get_if<SharedBytes>(&v_); }
  /// The container of a Decoded body, else null (nothing is decoded).
  [[nodiscard]] const Container* decoded_container() const noexcept { return std::get_if<Container>(&v_); }

  /// Empty: no bytes. Raw: the stored bytes, valid or not, lent without a
  /// copy. Decoded: the kind's writer output or its error.
  [[nodiscard]] Result<BodyBytes, WireError> serialize() const;
  /// Appends what serialize() gives to `out` (nothing for Empty); on error
  /// `out` is as it was.
  [[nodiscard]] Status<WireError> write_to(ByteBuffer& out) const;

  /// Empty: null. Decoded: its container. Raw: decodes the stored bytes in
  /// place (Container::deserialize, sharing them where it can); on success
  /// the body becomes Decoded, on failure the error is returned and the body
  /// stays Raw. Needs exclusive access.
  [[nodiscard]] Result<Container*, WireError> container(const DecompressLimits& limits = {});

  /// The container's type code without decoding: none for Empty; a Raw
  /// body's first two bytes (any value; Truncated when fewer); a Decoded
  /// container's code.
  [[nodiscard]] Result<std::optional<std::uint16_t>, WireError> type_code() const noexcept;

  /// True for an uncompressed STP holding nil, an empty array or an empty
  /// map: a Decoded one (in any form it arrived), or Raw bytes 00 02,
  /// version varint, a flags byte with bit 7 clear, then exactly one byte
  /// c0, 90 or 80 (inspected, never decoded). False otherwise, Empty included.
  [[nodiscard]] bool is_effectively_empty() const noexcept;

 private:
  explicit TempDataObject(SharedBytes bytes) noexcept;
  explicit TempDataObject(Container container) noexcept;

  std::variant<std::monostate, SharedBytes, Container> v_;
};

}  // namespace qx
