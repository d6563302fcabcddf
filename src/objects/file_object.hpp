#pragma once
// FileObject: a file as the source of an ITP body, over the core
// RsFileObject. Built complete by its constructors and never changed.

#include <Python.h>

#include <qx/objects/file_object.hpp>

#include "bind/bind.hpp"

namespace qx::py {

struct PyFileObject {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.FileObject"};
  static const bind::ClassDecl& decl();
  RsFileObject file;
};

}  // namespace qx::py
