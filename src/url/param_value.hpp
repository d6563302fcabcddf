#pragma once
// Query parameter values across the boundary: a Python value becomes a
// ParamValue and back. The Literal variant stands for what Python's
// ast.literal_eval reads, so a big int, a list or a dict set through
// Url.params reads back equal.

#include <Python.h>

#include <optional>

#include "bind/ref.hpp"
#include "qx/url/param_value.hpp"

namespace qx::py {

/// None, a bool (exactly), an int (a subclass too: Int when it fits 64 bits,
/// else Literal of its str()), a float, a str (Str of its str()), anything
/// else Literal of its repr(). Empty with the error of str() or repr() set.
[[nodiscard]] std::optional<ParamValue> py_to_param_value(PyObject* value);

/// The Python value of a parameter: a Literal through ast.literal_eval
/// (the module imported on each call); text that it refuses with an
/// Exception comes back as the str itself. Null with the error set (an
/// import failure of ast, a BaseException that is not an Exception).
[[nodiscard]] bind::Ref param_value_to_py(const ParamValue& value);

}  // namespace qx::py
