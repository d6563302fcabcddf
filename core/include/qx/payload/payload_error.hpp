#pragma once
// PayloadError: the error of payload streaming. Either a WireError passed on
// unchanged, or one of the stream's own failures with a fixed text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qx/base/wire_error.hpp"

namespace qx {

class PayloadError {
 public:
  enum class Kind : std::uint8_t {
    Wire = 0,             // the WireError's own text
    StreamEnded = 1,      // "payload stream ended before completion"
    ExceedsDeclared = 2,  // producer side only
    AlreadyConsumed = 3,  // "payload source already consumed"
    TeeAttached = 4,      // producer side only
  };

  constexpr PayloadError(WireError error) noexcept : kind_(Kind::Wire), wire_(error) {}  // NOLINT: implicit on purpose
  static constexpr PayloadError stream_ended() noexcept { return PayloadError(Kind::StreamEnded); }
  static constexpr PayloadError exceeds_declared() noexcept { return PayloadError(Kind::ExceedsDeclared); }
  static constexpr PayloadError already_consumed() noexcept { return PayloadError(Kind::AlreadyConsumed); }
  static constexpr PayloadError tee_attached() noexcept { return PayloadError(Kind::TeeAttached); }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  /// The carried WireError; meaningful for Kind::Wire only.
  [[nodiscard]] constexpr WireError wire() const noexcept { return wire_; }

  /// The text Python shows: the WireError's text, or the stream kind's.
  [[nodiscard]] std::string display() const;

  friend constexpr bool operator==(const PayloadError& a, const PayloadError& b) noexcept {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::Wire || a.wire_ == b.wire_);
  }

 private:
  explicit constexpr PayloadError(Kind kind) noexcept : kind_(kind), wire_(WireError::truncated()) {}

  Kind kind_;
  WireError wire_;
};

/// Texts of the stream kinds, indexed by Kind (Wire has none of its own).
inline constexpr std::array<std::string_view, 5> kPayloadErrorMessages = {
    "",
    "payload stream ended before completion",
    "payload exceeds declared length",
    "payload source already consumed",
    "payload tee observer already attached",
};
static_assert(static_cast<std::size_t>(PayloadError::Kind::TeeAttached) + 1 == kPayloadErrorMessages.size());

}  // namespace qx
