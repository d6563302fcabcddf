#pragma once
// The worked example of the recipe at the top of bind/bind.hpp, compiled and
// tested as it stands there.

#include <Python.h>

#include <cstdint>
#include <string>

#include "bind/bind.hpp"

namespace qx::py {

struct PyLabel {
  static constexpr bind::ClassInfo kClass{"qxpyobjects._qxobjects_testing.Label"};
  static const bind::ClassDecl& decl();
  std::string text;  // the core value, owned by value
  std::uint64_t width = 0;
};

PyMethodDef* shout_all_def() noexcept;

}  // namespace qx::py
