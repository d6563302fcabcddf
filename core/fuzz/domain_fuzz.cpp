// Domain patterns on arbitrary bytes. Layout: byte 0 = pattern length
// (clamped), then the pattern, then the name. Short inputs must agree with
// the full-table matcher; a one-entry list and dict must agree with the pattern.
#include <algorithm>
#include <string_view>

#include "../tests/domain_reference.hpp"
#include "qx/tools/domain.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qx::tools;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view pattern = rest.substr(0, std::min<std::size_t>(data[0], rest.size()));
  const std::string_view name = rest.substr(pattern.size());
  const bool got = CompiledDomainPattern::compile(pattern).matches(name);
  if (name.size() <= 512 && got != reference::matches(pattern, name)) __builtin_trap();
  const std::string_view one[] = {pattern};
  if (DomainMatcherList(one).match_any(name) != got) __builtin_trap();
  DomainMatcherDict dict;
  dict.add(pattern, 1);
  if (dict.match(name).has_value() != got) __builtin_trap();
  (void)is_core_domain(name);
  (void)is_sys_domain(name);
  return 0;
}
