// msgpack_decode as Python code calls it: an embedded interpreter (made once,
// objects allocated with malloc so that the sanitizer sees each one) with
// the module built in. Every input is decoded (raw_str for odd lengths); the
// only exceptions allowed are those a decode documents, and whatever decodes
// is encoded again. A crash, a PanicException, or memory beyond the run's
// limits (-rss_limit_mb, -malloc_limit_mb: decoded objects stay proportional
// to the input) is a finding.
#include <Python.h>

#include <cstdint>
#include <cstdlib>

extern "C" PyObject* PyInit__qxobjects();

namespace {

PyObject* decode = nullptr;
PyObject* encode = nullptr;
PyObject* raw_str_kwnames = nullptr;

void check(bool ok) {
  if (!ok) {
    if (PyErr_Occurred() != nullptr) PyErr_Print();
    std::abort();
  }
}

// ValueError: the input's own errors; NotImplementedError: an extension type
// without a conversion; TypeError: an unhashable key; OverflowError and
// OSError: a timestamp beyond what datetime holds.
bool allowed(PyObject* error) {
  return PyErr_GivenExceptionMatches(error, PyExc_ValueError) ||
         PyErr_GivenExceptionMatches(error, PyExc_NotImplementedError) ||
         PyErr_GivenExceptionMatches(error, PyExc_TypeError) ||
         PyErr_GivenExceptionMatches(error, PyExc_OverflowError) || PyErr_GivenExceptionMatches(error, PyExc_OSError);
}

void expect_allowed_error() {
  PyObject* error = PyErr_GetRaisedException();
  if (!allowed(error)) {
    PyErr_SetRaisedException(error);
    check(false);
  }
  Py_DECREF(error);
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
  decode = PyObject_GetAttrString(module, "msgpack_decode");
  encode = PyObject_GetAttrString(module, "msgpack_encode");
  raw_str_kwnames = Py_BuildValue("(s)", "raw_str");
  check(decode != nullptr && encode != nullptr && raw_str_kwnames != nullptr);
  Py_DECREF(module);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size));
  check(bytes != nullptr);
  PyObject* args[] = {bytes, Py_True};
  PyObject* value = size % 2 == 0 ? PyObject_Vectorcall(decode, args, 1, nullptr)
                                  : PyObject_Vectorcall(decode, args, 1, raw_str_kwnames);
  if (value == nullptr) {
    expect_allowed_error();
  } else {
    PyObject* again = PyObject_CallOneArg(encode, value);
    if (again == nullptr) expect_allowed_error();
    Py_XDECREF(again);
    Py_DECREF(value);
  }
  Py_DECREF(bytes);
  return 0;
}
