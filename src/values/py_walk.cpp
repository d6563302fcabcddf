/*
 * Helpers for the Python-object walk: raising the depth-limit and unsupported-type errors, and
 * turning a Python int into its shortest big-endian two's-complement bytes. Exact ints go through
 * PyLong_AsNativeBytes. Subclasses go through their own bit_length and to_bytes methods. Both
 * paths strip redundant sign bytes with minimal_twos_complement.
 */
#include "values/py_walk.hpp"

#include <cstdint>
#include <utility>

#include "bind/convert.hpp"
#include "bind/errors.hpp"
#include "bind/guard.hpp"
#include "bind/once.hpp"

namespace qx::py {

using bind::Ref;

namespace walk_detail {

bool raise_depth_limit() {
  bind::raise_value_error(kRecursionLimitText);
  return false;
}

bool raise_unsupported(PyObject* obj) {
  // The type's __name__ (datetime.date shows as date).
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
  // If the name lookup fails, its own exception stays set.
  if (!name) return false;
  PyErr_Format(PyExc_TypeError, "unsupported type for QX serialization: %U", name.get());
  return false;
}

ByteView minimal_twos_complement(ByteView bytes) noexcept {
  std::size_t skip = 0;
  while (bytes.size() - skip > 1) {
    const std::uint8_t first = bytes[skip];
    const std::uint8_t next = bytes[skip + 1];
    // A leading byte is dropped only when the next byte carries the same sign. For example, 00 00
    // 7f becomes 7f and ff ff 80 becomes 80, but 00 80 stays, because 80 alone would read as
    // negative. At least one byte always remains.
    if (!((first == 0x00 && next < 0x80) || (first == 0xff && next >= 0x80))) break;
    ++skip;
  }
  return bytes.subspan(skip);
}

namespace {

bind::OncePtr name_bit_length, name_to_bytes, text_big, kwnames_signed;

// A subclass decides through its own methods:
// to_bytes(bit_length() // 8 + 1, "big", signed=True).
bool bigint_bytes_by_methods(PyObject* obj, Bytes& out) {
  PyObject* bit_length = bind::interned(name_bit_length, "bit_length");
  PyObject* to_bytes = bind::interned(name_to_bytes, "to_bytes");
  PyObject* big = bind::interned(text_big, "big");
  // Built once and reused: the one keyword name, whose value is the trailing Py_True in args.
  PyObject* kwnames = kwnames_signed.get([] { return Py_BuildValue("(s)", "signed"); });
  if (bit_length == nullptr || to_bytes == nullptr || big == nullptr || kwnames == nullptr) return false;

  bind::Ref bits = bind::checked(PyObject_CallMethodNoArgs(obj, bit_length));
  if (!bits) return false;
  const unsigned long long nbits = PyLong_AsUnsignedLongLong(bits.get());
  if (nbits == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return false;
  // One byte more than the bits need, so a sign bit always fits. For example, 255 has bit_length
  // 8, giving length 2 and 00 ff; -128 gives ff 80, which trims to 80.
  bind::Ref length = bind::to_py(nbits / 8 + 1);
  if (!length) return false;
  // obj is the method's self; nargs 3 counts obj, length and big, leaving Py_True as the keyword
  // value.
  PyObject* args[] = {obj, length.get(), big, Py_True};
  bind::Ref raw = bind::checked(PyObject_VectorcallMethod(to_bytes, args, 3, kwnames));
  if (!raw) return false;
  // An overridden to_bytes may return anything, so the type is checked before reading bytes.
  if (!PyBytes_Check(raw.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'bytes'", Py_TYPE(raw.get())->tp_name);
    return false;
  }
  const ByteView minimal = minimal_twos_complement(
      ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(raw.get())),
               static_cast<std::size_t>(PyBytes_GET_SIZE(raw.get()))));
  out.assign(minimal.begin(), minimal.end());
  return true;
}

}  // namespace

bool bigint_bytes(PyObject* obj, bool exact, Bytes& out) {
  if (!exact) return bigint_bytes_by_methods(obj, out);
  // The same bytes as to_bytes(bit_length() // 8 + 1, "big", signed=True),
  // before the sign bytes are dropped: sign-extended big-endian.
  constexpr int kFlags = Py_ASNATIVEBYTES_BIG_ENDIAN;
  // With a null buffer the call reports the byte count needed. One extra byte below keeps the
  // sign-extended form, trimmed afterwards.
  const Py_ssize_t need = PyLong_AsNativeBytes(obj, nullptr, 0, kFlags);
  if (need < 0) return false;
  out.resize(static_cast<std::size_t>(need) + 1);
  if (PyLong_AsNativeBytes(obj, out.data(), static_cast<Py_ssize_t>(out.size()), kFlags) < 0) return false;
  const ByteView minimal = minimal_twos_complement(ByteView(out));
  const std::size_t skip = out.size() - minimal.size();
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
  return true;
}

}  // namespace walk_detail

}  // namespace qx::py
