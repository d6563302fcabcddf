#pragma once
// Test-only view of the core's file-kind tables.

#include <Python.h>

namespace qx::py::testing {

/// file_extension_table(): a new dict of every extension row, extension to
/// kind name, in table order.
PyMethodDef* file_extension_table_def() noexcept;

}  // namespace qx::py::testing
