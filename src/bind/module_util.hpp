#pragma once
// Adding attributes to a module object. Every attribute goes through
// module_add, which keeps the module's __all__ in the order of addition.

#include <Python.h>

#include <cstdint>
#include <span>

#include "bind/class.hpp"
#include "bind/entry.hpp"
#include "bind/exception.hpp"

namespace qx::bind {

/// Appends `name` to the module's __all__ (a list or list subclass; created
/// when reading it raises AttributeError), then sets the attribute.
/// -1 with the error set: "'{}' object is not an instance of 'list'" when
/// __all__ is something else, or the error of reading __all__ / setting the
/// attribute. A failed append is an internal failure ("could not append
/// __name__ to __all__").
int module_add(PyObject* module, PyObject* name, PyObject* value);

/// A built-in function bound to the module, with the module's name as its
/// __module__, added under its __name__ (which must be a str).
int add_function(PyObject* module, PyMethodDef* def);

/// An int attribute.
int add_int_constant(PyObject* module, const char* name, std::uint16_t value);

/// A class: its type object (made on first need) under `name`.
template <BoundClass C>
int add_class(PyObject* module, const char* name) {
  PyTypeObject* type = type_object<C>();
  if (type == nullptr) return -1;
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key) return -1;
  return module_add(module, key.get(), reinterpret_cast<PyObject*>(type));
}

/// An exception class: its type object (made on first need) under `name`.
template <BoundException E>
int add_exception(PyObject* module, const char* name) {
  PyObject* type = exception_type<E>();
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key) return -1;
  return module_add(module, key.get(), type);
}

/// One attribute's step in a module's registration table.
using AddStep = int (*)(PyObject* module, const char* name);

namespace detail {
template <FunctionDef Def>
int add_function_step(PyObject* module, const char*) {
  return add_function(module, Def());
}
template <std::uint16_t Value>
int add_constant_step(PyObject* module, const char* name) {
  return add_int_constant(module, name, Value);
}
}  // namespace detail

/// The steps of the registration table, one per kind of attribute:
///   class_step<PyCookies>               a class (its binding struct)
///   function_step<&msgpack_decode_def>  a module function: the address of
///                                       its `PyMethodDef* name_def() noexcept`
///   exception_step<IncompleteQXFrameError>  an exception class
///   constant_step<5>                    an int constant
template <BoundClass C>
inline constexpr AddStep class_step = &add_class<C>;

template <FunctionDef Def>
inline constexpr AddStep function_step = &detail::add_function_step<Def>;

template <BoundException E>
inline constexpr AddStep exception_step = &add_exception<E>;

template <std::uint16_t Value>
inline constexpr AddStep constant_step = &detail::add_constant_step<Value>;

enum class AttributeKind : std::uint8_t { kClass, kFunction, kException, kConstant };

/// One row of a registration table. A null step is an attribute not built
/// yet: it is skipped, and the row keeps its place for when it lands.
struct Registration {
  const char* name;
  AttributeKind kind;
  AddStep add;
};

/// Runs the steps in table order; stops at the first failure (-1, error set).
int add_in_order(PyObject* module, std::span<const Registration> table);

/// A module's definition for multi-phase initialisation, made from its name,
/// docstring and execution function with the slots every module here has:
/// `exec` runs at import, the module needs no GIL, and no subinterpreter may
/// import it (type objects are process-wide). It lives as long as the process
/// (the interpreter keeps pointers into it): a static of PyInit_<name>, which
/// returns init().
class ModuleDefinition {
 public:
  ModuleDefinition(const char* name, const char* doc, int (*exec)(PyObject* module)) noexcept;
  ModuleDefinition(const ModuleDefinition&) = delete;
  ModuleDefinition& operator=(const ModuleDefinition&) = delete;

  [[nodiscard]] PyObject* init() noexcept { return PyModuleDef_Init(&def_); }

 private:
  PyModuleDef_Slot slots_[4];
  PyModuleDef def_;
};

/// An execution slot's work, under the call guard: checks that it was given a
/// module ("'{}' object is not an instance of 'module'") and that it runs in
/// the interpreter that first imported it, while that interpreter lives (type
/// objects, exception classes, interned names and the decoder's str caches
/// are process-wide and hold objects of that interpreter; any other import,
/// a later interpreter's after Py_FinalizeEx included, raises ImportError;
/// so does a sub-interpreter with its own GIL, before it could become the
/// home), makes the core's process-wide state (qx::prepare; ImportError if it
/// cannot), makes sure PanicException exists, then runs `init`. 0, or -1
/// with the error set.
int exec_module(PyObject* module, int (*init)(PyObject* module)) noexcept;

}  // namespace qx::bind
