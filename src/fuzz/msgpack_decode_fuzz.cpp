// msgpack_decode as Python code calls it: an embedded interpreter (made once,
// objects allocated with malloc so that the sanitizer sees each one) with
// the module built in. Every input is decoded (raw_str for odd lengths); the
// only exceptions allowed are those a decode documents, and whatever decodes
// is encoded again. Both directions give what the long way through the value
// tree gives: the same objects (by repr) or the same error, the same bytes
// or the same error. A crash, a PanicException, a difference, or memory
// beyond the run's limits (-rss_limit_mb, -malloc_limit_mb: decoded objects
// stay proportional to the input) is a finding.
#include <Python.h>

#include <cstdint>

#include "fuzz/embedded_python.hpp"
#include "values/via_value.hpp"

namespace {

PyObject* decode = nullptr;
PyObject* encode = nullptr;
PyObject* raw_str_kwnames = nullptr;

using qx::fuzz::check;

// ValueError: the input's own errors; NotImplementedError: an extension type
// without a conversion; TypeError: an unhashable key; OverflowError and
// OSError: a timestamp beyond what datetime holds.
bool allowed(PyObject* error) {
  return PyErr_GivenExceptionMatches(error, PyExc_ValueError) ||
         PyErr_GivenExceptionMatches(error, PyExc_NotImplementedError) ||
         PyErr_GivenExceptionMatches(error, PyExc_TypeError) ||
         PyErr_GivenExceptionMatches(error, PyExc_OverflowError) || PyErr_GivenExceptionMatches(error, PyExc_OSError);
}

// The repr of a result, or the type and text of its error (which must be
// one a decode or an encode documents); one new reference either way.
PyObject* describe(PyObject* result) {
  return qx::fuzz::describe(
      result, [](PyObject* error) { return allowed(error) || PyErr_GivenExceptionMatches(error, PyExc_RecursionError); });
}

void check_same(PyObject* a, PyObject* b) {
  check(PyUnicode_Compare(a, b) == 0);
  Py_DECREF(a);
  Py_DECREF(b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PyObject* module = qx::fuzz::start_interpreter_with_module();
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
  const bool raw_str = size % 2 != 0;
  PyObject* value = raw_str ? PyObject_Vectorcall(decode, args, 1, raw_str_kwnames)
                            : PyObject_Vectorcall(decode, args, 1, nullptr);
  if (value != nullptr) {
    PyObject* encoded = describe(PyObject_CallOneArg(encode, value));
    check_same(encoded, describe(qx::py::msgpack_encode_via_value(value).release()));
  }
  // Described first: a failed decode's exception is still set.
  PyObject* decoded = describe(value);
  check_same(decoded, describe(qx::py::msgpack_decode_via_value(qx::ByteView(data, size), raw_str).release()));
  Py_DECREF(bytes);
  return 0;
}
