// Cookies.to_dict on any bytes (unchecked, as no frame would deliver them),
// read straight into Python objects, against the same blob converted
// through the value tree: the same dict in the same order, or the same
// exception with the same text. An embedded interpreter with the module
// built in, as in msgpack_decode_fuzz.
#include <Python.h>

#include <cstdint>
#include <cstdlib>

#include <qx/base/shared_bytes.hpp>
#include <qx/cookies/cookies.hpp>

#include "cookies/cookies.hpp"

extern "C" PyObject* PyInit__qxobjects();

namespace {

void check(bool ok) {
  if (!ok) {
    if (PyErr_Occurred() != nullptr) PyErr_Print();
    std::abort();
  }
}

// The repr of a result, or the type and text of its error; one new
// reference either way. A repr that fails (a dict nested too deep for it)
// is described by its own error.
PyObject* describe(PyObject* result) {
  PyObject* repr = result != nullptr ? PyObject_Repr(result) : nullptr;
  Py_XDECREF(result);
  if (repr != nullptr) return repr;
  PyObject* error = PyErr_GetRaisedException();
  check(error != nullptr);
  PyObject* out = PyUnicode_FromFormat("%s: %S", Py_TYPE(error)->tp_name, error);
  Py_DECREF(error);
  check(out != nullptr);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  check(PyImport_AppendInittab("_qxobjects", &PyInit__qxobjects) == 0);
  PyPreConfig preconfig;
  PyPreConfig_InitIsolatedConfig(&preconfig);
  preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
  check(!PyStatus_Exception(Py_PreInitialize(&preconfig)));
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  const PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  check(!PyStatus_Exception(status));
  PyObject* module = PyImport_ImportModule("_qxobjects");
  check(module != nullptr);
  Py_DECREF(module);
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
