/*
 * Produces UTF-8 for str(obj): an exact str is read in place, while anything else goes through
 * PyObject_Str and is kept alive by holder. ASCII storage is used as is, other text through
 * CPython's cached UTF-8, and text with lone surrogates through a repaired copy.
 */
#include "values/str_text.hpp"

#include <utility>

#include "bind/guard.hpp"

namespace qx::py {

bool str_text(PyObject* obj, StrText& out) {
  PyObject* str = obj;
  if (!PyUnicode_CheckExact(obj)) {
    out.holder = bind::checked(PyObject_Str(obj));
    if (!out.holder) return false;
    str = out.holder.get();
  }
  out.owner = str;
  // ASCII storage is already valid UTF-8, so its buffer is used without conversion.
  if (PyUnicode_IS_ASCII(str)) {
    out.data = static_cast<const char*>(PyUnicode_DATA(str));
    out.size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    return true;
  }
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size)) {
    out.data = utf8;
    out.size = static_cast<std::size_t>(size);
    return true;
  }
  // Only an encode error signals lone surrogates; any other failure passes through.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  PyErr_Clear();
  // Lone surrogates: pass them into UTF-8, then decode leniently, so each
  // becomes U+FFFD three times (one per byte of its 3-byte form).
  bind::Ref raw = bind::Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  if (!raw) return false;
  bind::Ref repaired =
      bind::Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.get()), PyBytes_GET_SIZE(raw.get()), "replace"));
  if (!repaired) return false;
  const char* utf8 = PyUnicode_AsUTF8AndSize(repaired.get(), &size);
  if (utf8 == nullptr) return false;
  out.data = utf8;
  out.size = static_cast<std::size_t>(size);
  // The bytes belong to the repaired str, so owner switches to it and holder keeps it alive.
  out.owner = repaired.get();
  out.holder = std::move(repaired);
  return true;
}

}  // namespace qx::py
