#pragma once
// _core_tables(): every canonical table of the core, handed to the Python
// layer of the package in one new dict.

#include <Python.h>

namespace qx::py {

/// Definition for the registration table (bind::function_step).
PyMethodDef* core_tables_def() noexcept;

}  // namespace qx::py
