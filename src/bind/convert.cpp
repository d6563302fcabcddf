#include "bind/convert.hpp"

namespace qx::bind::detail {

namespace {
bool is_numpy_bool_type(PyTypeObject* type) noexcept {
  Ref name = Ref::steal(PyType_GetFullyQualifiedName(type));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  // Checked by name so that numpy is never imported here.
  return PyUnicode_EqualToUTF8(name.get(), "numpy.bool") == 1 || PyUnicode_EqualToUTF8(name.get(), "numpy.bool_") == 1;
}
}  // namespace

bool convert_bool_slow(PyObject* obj, bool& out) noexcept {
  if (!is_numpy_bool_type(Py_TYPE(obj))) return raise_type_mismatch(obj, "bool");
  const int truth = PyObject_IsTrue(obj);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

bool raise_int_range() noexcept {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

bool convert_long(PyObject* obj, long& out) noexcept {
  // Accepts __index__; "Python int too large to convert to C long" beyond.
  const long value = PyLong_AsLong(obj);
  if (value == -1 && PyErr_Occurred() != nullptr) return false;
  out = value;
  return true;
}

bool convert_u64(PyObject* obj, std::uint64_t& out) noexcept {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return false;
  // OverflowError for negative values and for 2**64 and above.
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return false;
  out = value;
  return true;
}

}  // namespace qx::bind::detail
