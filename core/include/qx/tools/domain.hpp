#pragma once
// Domain names: the protocol's zones and the wildcard patterns servers use to
// pick rules by name.

#include <array>
#include <string_view>

namespace qx::tools {

/// The core zones: a name is a core name when it is one of these words or
/// ends with a dot followed by one.
inline constexpr std::array<std::string_view, 4> kCoreDomainZones = {"core", "vz", "vzis", "abs"};
/// The system zones: a name ends with a dot followed by one of these.
inline constexpr std::array<std::string_view, 2> kSysDomainZones = {"qx", "sys"};
/// The public zones of the protocol's own names.
inline constexpr std::array<std::string_view, 3> kQxDomainZones = {"com", "net", "gov"};

/// True for "core", "vz", "vzis", "abs" and names ending in "." + one of
/// them. Byte-wise and case-sensitive: "score" and "CORE" are not core names.
[[nodiscard]] bool is_core_domain(std::string_view name) noexcept;

/// True for names ending in ".qx" or ".sys"; the dot is required, so the bare
/// words are not system names while ".qx" is.
[[nodiscard]] bool is_sys_domain(std::string_view name) noexcept;

}  // namespace qx::tools
