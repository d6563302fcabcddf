/*
 * Builds a fresh Python dict on each call from the core's extension table, mapping each row's
 * extension text to its kind text. If any string or dict step fails, the partial dict is dropped
 * and an empty Ref is returned.
 */
#include "testing/file_kind_hooks.hpp"

#include <qx/container/file_kind.hpp>

#include "bind/bind.hpp"

namespace qx::py::testing {
namespace {

using bind::Ref;

Ref file_extension_table() {
  Ref out = Ref::steal(PyDict_New());
  if (!out) return {};
  for (const ExtensionRow& row : kExtensionTable) {
    Ref kind = Ref::steal(PyUnicode_FromStringAndSize(row.kind.data(), static_cast<Py_ssize_t>(row.kind.size())));
    if (!kind) return {};
    Ref extension =
        Ref::steal(PyUnicode_FromStringAndSize(row.extension.data(), static_cast<Py_ssize_t>(row.extension.size())));
    // PyDict_SetItem overwrites, so a later row with the same extension replaces an earlier row's
    // kind.
    if (!extension || PyDict_SetItem(out.get(), extension.get(), kind.get()) < 0) return {};
  }
  return out;
}

constexpr char kFileExtensionTableDoc[] = "file_extension_table()\n--\n\n";

}  // namespace

PyMethodDef* file_extension_table_def() noexcept {
  return bind::function<&file_extension_table, kFileExtensionTableDoc>();
}

}  // namespace qx::py::testing
