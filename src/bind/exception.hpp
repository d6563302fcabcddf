#pragma once
// Exception classes of the module, made at run time once per process and
// kept for its life. One declaration per exception:
//
//   struct IncompleteQXFrameError {
//     static constexpr bind::ExceptionInfo kException{
//         "_qxobjects.IncompleteQXFrameError",   // __module__ . __name__
//         "Буфер слишком короткий ... подкласс ValueError."};
//     static PyObject* base() noexcept { return PyExc_ValueError; }
//   };
//
// registered with bind::exception_step<IncompleteQXFrameError> and raised
// with bind::raise(bind::exception_type<IncompleteQXFrameError>(), text).

#include <Python.h>

#include <concepts>

#include "bind/once.hpp"

namespace qx::bind {

struct ExceptionInfo {
  const char* name;  // "module.Name"
  const char* doc;
};

template <class E>
concept BoundException = requires {
  { E::kException } -> std::convertible_to<const ExceptionInfo&>;
  { E::base() } -> std::same_as<PyObject*>;
};

namespace detail {
template <class E>
inline constinit OncePtr exception_cache;

/// Makes the class (no base dictionary); throws qx::InternalError "Failed to
/// initialize new exception type." when the interpreter refuses.
PyObject* make_exception_type(const ExceptionInfo& info, PyObject* base);
}  // namespace detail

/// E's class, made on first use (the module body or the first raise). A
/// failure to make it is an internal failure (PanicException "Failed to
/// initialize new exception type.").
template <BoundException E>
[[nodiscard]] PyObject* exception_type() {
  return detail::exception_cache<E>.get([] { return detail::make_exception_type(E::kException, E::base()); });
}

}  // namespace qx::bind
