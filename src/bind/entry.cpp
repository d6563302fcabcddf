/*
 * Cold failure paths for the entry trampolines: a length too large for Py_ssize_t, and a bad
 * comparison operator.
 */
#include "bind/entry.hpp"

#include <string>

namespace qx::bind::detail {

Py_ssize_t raise_length_overflow() noexcept {
  PyErr_SetString(PyExc_OverflowError, "length does not fit in a Py_ssize_t");
  // -1 with the exception set is the length slot's failure value.
  return -1;
}

void throw_bad_compare_op(int op) {
  throw qx::InternalError("invalid comparison operator " + std::to_string(op));
}

}  // namespace qx::bind::detail
