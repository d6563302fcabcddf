#pragma once
// WireError: the error of every wire format other than MessagePack itself.

#include <cstdint>
#include <string>
#include <string_view>

namespace qx {

class WireError {
 public:
  enum class Kind : std::uint8_t { Truncated, TooLarge, Invalid };

  static constexpr WireError truncated() noexcept { return WireError(Kind::Truncated, nullptr); }
  static constexpr WireError too_large() noexcept { return WireError(Kind::TooLarge, nullptr); }
  /// `message` must be a string with static storage (a literal).
  static constexpr WireError invalid(const char* message) noexcept { return WireError(Kind::Invalid, message); }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  /// The fixed message of an Invalid error; empty for the other kinds.
  [[nodiscard]] constexpr std::string_view message() const noexcept {
    return message_ != nullptr ? std::string_view(message_) : std::string_view();
  }

  /// "truncated wire buffer", "value too large for wire encoding", or the message.
  [[nodiscard]] std::string display() const;
  /// "Truncated", "TooLarge", or Invalid("message") with quotes, backslashes
  /// and control characters escaped.
  [[nodiscard]] std::string debug() const;

  friend constexpr bool operator==(const WireError& a, const WireError& b) noexcept {
    return a.kind_ == b.kind_ && a.message() == b.message();
  }

 private:
  constexpr WireError(Kind kind, const char* message) noexcept : kind_(kind), message_(message) {}

  Kind kind_;
  const char* message_;
};

}  // namespace qx
