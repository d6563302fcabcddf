#include "qx/tools/domain.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qx::tools {
namespace {

TEST(DomainZones, CoreDomain) {
  struct Case {
    std::string_view name;
    bool expect;
  };
  const Case cases[] = {
      {"core", true},   {"vz", true},      {"vzis", true},     {"abs", true},    {"x.core", true},
      {"a.b.vzis", true}, {".vz", true},   {"x.y.abs", true},  {"a.core", true}, {"score", false},
      {"vzs", false},   {"abs.x", false},  {"", false},        {"xvz", false},   {"CORE", false},
      {"x.Core", false}, {"core.", false}, {".", false},      {"core ", false}, {"x..vzis", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(is_core_domain(c.name), c.expect);
  }
}

TEST(DomainZones, SysDomain) {
  struct Case {
    std::string_view name;
    bool expect;
  };
  const Case cases[] = {
      {"a.qx", true}, {".sys", true}, {".qx", true}, {"x.y.sys", true}, {"qx", false},  {"sys", false},
      {"asys", false}, {"aqx", false}, {"", false},  {"a.QX", false},   {"a.qx.", false}, {"sys.x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(is_sys_domain(c.name), c.expect);
  }
}

}  // namespace
}  // namespace qx::tools
