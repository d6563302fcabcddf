#pragma once
// OsError: a failed system call, kept as its errno value.

#include <string>

namespace qx {

struct OsError {
  int code = 0;

  /// The system's description, then " (os error N)":
  /// "No such file or directory (os error 2)".
  [[nodiscard]] std::string display() const;

  friend constexpr bool operator==(OsError, OsError) noexcept = default;
};

}  // namespace qx
