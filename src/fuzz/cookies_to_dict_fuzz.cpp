// Cookies.to_dict on any bytes (unchecked, as no frame would deliver them),
// read straight into Python objects, against the same blob converted
// through the value tree: the same dict in the same order, or the same
// exception with the same text. An embedded interpreter with the module
// built in, as in msgpack_decode_fuzz.
#include <Python.h>

#include <cstdint>

#include <qx/base/shared_bytes.hpp>
#include <qx/cookies/cookies.hpp>

#include "cookies/cookies.hpp"
#include "fuzz/embedded_python.hpp"

namespace {

using qx::fuzz::check;

// Any error counts (the same one must come both ways); a repr that fails (a
// dict nested too deep for it) is described by its own error.
PyObject* describe(PyObject* result) {
  return qx::fuzz::describe(result, [](PyObject*) { return true; });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Py_DECREF(qx::fuzz::start_interpreter_with_module());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qx::Cookies cookies(qx::SharedBytes::copy_of(qx::ByteView(data, size)));
  PyObject* direct = describe(qx::py::cookies_to_dict(cookies).release());
  PyObject* via_tree = describe(qx::py::cookies_to_dict_via_tree(cookies).release());
  check(PyUnicode_Compare(direct, via_tree) == 0);
  Py_DECREF(direct);
  Py_DECREF(via_tree);
  return 0;
}
