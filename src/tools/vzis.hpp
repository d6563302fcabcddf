#pragma once
// VZISObject: one VZIS identity (a 64-bit vzisid) with its object ids and
// its two byte forms.

#include <Python.h>

#include <qx/tools/vzis.hpp>

#include "bind/bind.hpp"

namespace qx::py {

/// objectId fills the per-type cache, so it borrows exclusively.
struct PyVZISObject {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.vzis.objects.VZISObject"};
  static const bind::ClassDecl& decl();
  tools::VzisObject object;
};

}  // namespace qx::py
