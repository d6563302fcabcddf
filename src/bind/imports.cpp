/*
 * Imports a module from a str name, or reads the pointer in a capsule by importing its module,
 * reading the attribute and checking the capsule's name, raising errors shaped like
 * PyCapsule_Import's.
 */
#include "bind/imports.hpp"

#include <qx/base/result.hpp>

#include <string>

#include "bind/guard.hpp"

namespace qx::bind {

Ref import_module(PyObject* name) { return checked(PyImport_Import(name)); }

void* import_capsule(std::string_view capsule_name) {
  // The last dot splits the name, so the module part may itself be dotted: "a.b.c" gives module
  // "a.b" and attribute "c".
  const std::size_t dot = capsule_name.rfind('.');
  if (dot == std::string_view::npos) throw qx::InternalError("a capsule's name is module.attribute");
  // The C API takes NUL-terminated names.
  const std::string full(capsule_name);
  const std::string module_name(capsule_name.substr(0, dot));
  const std::string attribute(capsule_name.substr(dot + 1));

  Ref name = Ref::steal(PyUnicode_FromStringAndSize(module_name.data(), static_cast<Py_ssize_t>(module_name.size())));
  if (!name) return nullptr;
  Ref module = import_module(name.get());
  if (!module) {
    // PyCapsule_Import would put its ImportError in the place of anything,
    // Ctrl-C included.
    if (!replaceable_error_set()) return nullptr;
    // The import's exception becomes the cause of the new ImportError, and PyException_SetCause
    // takes over the reference to it.
    Ref cause = Ref::steal(PyErr_GetRaisedException());
    PyErr_Format(PyExc_ImportError, "PyCapsule_Import could not import module \"%s\"", module_name.c_str());
    Ref error = Ref::steal(PyErr_GetRaisedException());
    PyException_SetCause(error.get(), cause.release());
    PyErr_SetRaisedException(error.release());
    return nullptr;
  }
  Ref capsule = checked(PyObject_GetAttrString(module.get(), attribute.c_str()));
  if (!capsule) return nullptr;
  // The capsule's own name must equal the full dotted name.
  if (!PyCapsule_IsValid(capsule.get(), full.c_str())) {
    PyErr_Format(PyExc_AttributeError, "PyCapsule_Import \"%s\" is not valid", full.c_str());
    return nullptr;
  }
  return PyCapsule_GetPointer(capsule.get(), full.c_str());
}

}  // namespace qx::bind
