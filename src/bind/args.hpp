#pragma once
// Matching Python arguments to a member's parameters (one ArgSpec per member,
// see signature.hpp). The binder is not a template: every argument error text
// is made in one place, out of line.
//
// Output: one borrowed PyObject* per parameter (positional ones, then the
// keyword-only ones), null where the caller left an optional one out. Errors
// (TypeError):
//   "{} takes {} positional arguments but {} {} given"
//   "{} takes from {} to {} positional arguments but {} {} given"
//   "{} got multiple values for argument '{}'"
//   "{} got some positional-only arguments passed as keyword arguments: 'a' and 'b'"
//   "{} got an unexpected keyword argument '{}'"
//   "{} missing {} required positional argument(s): 'a', 'b', and 'c'"
//   "{} missing {} required keyword argument(s): ..."
// where {} first is "Cls.func()" for class members and "func()" otherwise.

#include <Python.h>

#include <string_view>

#include "bind/signature.hpp"

namespace qx::bind {

namespace detail {
[[gnu::cold]] bool bind_vectorcall_slow(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames, PyObject** out);
}  // namespace detail

/// Vectorcall arguments (array, count, keyword-name tuple). False with the
/// TypeError set on a mismatch.
[[gnu::always_inline]] inline bool bind_vectorcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                                                   PyObject* kwnames, PyObject** out) {
  // Positional only, within bounds, nothing keyword-only required: no
  // matching at all.
  if (kwnames == nullptr && nargs >= spec.n_required && nargs <= spec.n_positional &&
      spec.kwonly_required == 0) [[likely]] {
    for (std::size_t i = 0; i < spec.total(); ++i) {
      out[i] = static_cast<Py_ssize_t>(i) < nargs ? args[i] : nullptr;
    }
    return true;
  }
  return detail::bind_vectorcall_slow(spec, args, nargs, kwnames, out);
}

/// A constructor's argument tuple and keyword dict (either may be null).
bool bind_tuple_dict(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out);

/// Adds the note "while processing '{name}'" to the exception being raised.
[[gnu::cold]] void add_argument_note(std::string_view name) noexcept;

/// Adds `text` (UTF-8) as a note to the exception being raised. What stops
/// the note (add_note of the class, MemoryError) is raised in place of the
/// exception, which becomes its context.
[[gnu::cold]] void add_note(std::string_view text) noexcept;

/// TypeError "'{}' object is not an instance of '{}'" with the qualified name
/// of obj's type, or "'None' is not an instance of '{}'". Always false.
[[gnu::cold]] bool raise_type_mismatch(PyObject* obj, std::string_view expected) noexcept;

}  // namespace qx::bind
