#pragma once
// The texts a frame header carries without spelling them out: the default
// transport, method and route (no byte at all) and the coded ones (a nibble
// or a byte). These tables are the single source for both frame headers and
// for the protocol tables handed to Python, which number the same rows from 0
// (the header keeps code 0 for "not coded").

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qx {

struct FrameCode {
  std::string_view name;
  std::uint8_t code;  // as written in the frame header, 1 and up
};

inline constexpr std::string_view kDefaultTransport = "qx:quik:real";
inline constexpr std::string_view kDefaultMethod = "get";
inline constexpr std::string_view kDefaultRoute = "api";

/// High nibble of the codes byte.
inline constexpr std::array<FrameCode, 3> TRANSPORT_CODES{{
    {"qx:quik:dev", 1},
    {"qx:raw:dev", 2},
    {"qx:quik:net", 3},
}};

/// Low nibble of the codes byte; 6 and 7 are unassigned. The writer never
/// codes "get" (the default) but readers accept code 1.
inline constexpr std::array<FrameCode, 7> METHOD_CODES{{
    {"get", 1},
    {"post", 2},
    {"put", 3},
    {"delete", 4},
    {"patch", 5},
    {"qx:sys", 8},
    {"del", 9},
}};

/// The route code byte.
inline constexpr std::array<FrameCode, 1> ROUTE_CODES{{
    {"qx:net", 1},
}};

/// The name of `code` in `table`, if it has one.
[[nodiscard]] constexpr std::optional<std::string_view> frame_code_name(std::span<const FrameCode> table,
                                                                        std::uint8_t code) noexcept {
  for (const FrameCode& row : table) {
    if (row.code == code) return row.name;
  }
  return std::nullopt;
}

/// The code of `name` in `table` (exact bytes), or 0 when it is not coded.
[[nodiscard]] constexpr std::uint8_t frame_code_of(std::span<const FrameCode> table, std::string_view name) noexcept {
  for (const FrameCode& row : table) {
    if (row.name == name) return row.code;
  }
  return 0;
}

}  // namespace qx
