#include "qx/tools/domain.hpp"

namespace qx::tools {
namespace {

// name == zone or name ends with "." + zone.
constexpr bool in_zone(std::string_view name, std::string_view zone, bool bare_word) noexcept {
  if (!name.ends_with(zone)) return false;
  if (name.size() == zone.size()) return bare_word;
  return name[name.size() - zone.size() - 1] == '.';
}

}  // namespace

bool is_core_domain(std::string_view name) noexcept {
  for (std::string_view zone : kCoreDomainZones) {
    if (in_zone(name, zone, true)) return true;
  }
  return false;
}

bool is_sys_domain(std::string_view name) noexcept {
  for (std::string_view zone : kSysDomainZones) {
    if (in_zone(name, zone, false)) return true;
  }
  return false;
}

}  // namespace qx::tools
