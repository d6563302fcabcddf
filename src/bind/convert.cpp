#include "bind/convert.hpp"

#include "bind/critical_section.hpp"
#include "bind/guard.hpp"
#include "bind/imports.hpp"
#include "bind/once.hpp"

namespace qx::bind::detail {

namespace {
// 1 for numpy's bool type, 0 for any other (also when its name cannot be
// read for an ordinary reason), -1 with the error set.
int is_numpy_bool_type(PyTypeObject* type) noexcept {
  Ref name = Ref::steal(PyType_GetFullyQualifiedName(type));
  if (!name) return clear_if_replaceable() ? 0 : -1;
  // Checked by name so that numpy is never imported here.
  return PyUnicode_EqualToUTF8(name.get(), "numpy.bool") == 1 || PyUnicode_EqualToUTF8(name.get(), "numpy.bool_") == 1;
}
}  // namespace

bool convert_bool_slow(PyObject* obj, bool& out) noexcept {
  const int is_numpy_bool = is_numpy_bool_type(Py_TYPE(obj));
  if (is_numpy_bool < 0) return false;
  if (is_numpy_bool == 0) return raise_type_mismatch(obj, "bool");
  const int truth = PyObject_IsTrue(obj);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

bool convert_long(PyObject* obj, long& out) noexcept {
  // Accepts __index__; "Python int too large to convert to C long" beyond.
  const long value = PyLong_AsLong(obj);
  if (value == -1 && PyErr_Occurred() != nullptr) return false;
  out = value;
  return true;
}

bool convert_narrow_long(PyObject* obj, long& out) noexcept {
  // Every int outside a narrow type gets one message, 2**70 as much as 256.
  int overflow = 0;
  const long value = PyLong_AsLongAndOverflow(obj, &overflow);
  if (overflow != 0) return raise_int_range();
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

namespace qx::bind {

bool raise_int_range() noexcept {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

namespace {

OncePtr sequence_abc, name_collections_abc;

// collections.abc.Sequence, imported once per process.
PyObject* sequence_type() {
  return sequence_abc.get([] {
    PyObject* name = interned(name_collections_abc, "collections.abc");
    if (name == nullptr) return static_cast<PyObject*>(nullptr);
    Ref module = import_module(name);
    if (!module) return static_cast<PyObject*>(nullptr);
    return checked(PyObject_GetAttrString(module.get(), "Sequence")).release();
  });
}

}  // namespace

namespace detail {

bool raise_str_to_vec() noexcept {
  PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
  return false;
}

bool check_sequence(PyObject* obj) {
  if (PyList_Check(obj) || PyTuple_Check(obj)) return true;
  if (PyUnicode_Check(obj)) return raise_str_to_vec();
  PyObject* abc = sequence_type();
  if (abc == nullptr) return false;
  const int is_sequence = checked(PyObject_IsInstance(obj, abc));
  if (is_sequence < 0) return false;
  return is_sequence == 1 || raise_type_mismatch(obj, "Sequence");
}

Py_ssize_t reserve_hint(PyObject* seq) noexcept {
  Py_ssize_t size = 0;
  if (PyList_Check(seq)) {
    size = PyList_GET_SIZE(seq);
  } else if (PyTuple_Check(seq)) {
    size = PyTuple_GET_SIZE(seq);
  } else {
    // Clears a TypeError (no length) itself, as for list(seq).
    size = PyObject_LengthHint(seq, 0);
    if (size < 0) return -1;
  }
  // A length is only a claim until the items are there.
  constexpr Py_ssize_t kReserveLimit = 4096;
  return std::min(size, kReserveLimit);
}

bool raise_tuple_length(std::size_t expected, Py_ssize_t got) noexcept {
  PyErr_Format(PyExc_ValueError, "expected tuple of length %zu, but got tuple of length %zd", expected, got);
  return false;
}

}  // namespace detail

bool extract_byte_string(PyObject* obj, ByteView& direct, ByteBuffer& copies, bool& copied) {
  copied = false;
  if (PyBytes_Check(obj)) {
    direct = ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)),
                      static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    return true;
  }
  if (PyByteArray_Check(obj)) {
    copied = true;
    CriticalSection section(obj);
    copies.append(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
    return true;
  }
  if (!detail::check_sequence(obj)) return false;
  copied = true;
  return detail::for_each_item(obj, [&copies](PyObject* item) {
    std::uint8_t byte = 0;
    if (!Converter<std::uint8_t>::convert(item, byte)) return false;
    copies.push_back(byte);
    return true;
  });
}

}  // namespace qx::bind
