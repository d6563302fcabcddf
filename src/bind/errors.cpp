/*
 * Maps each core error type to the Python exception and text it becomes. Most mappers build a
 * message and pass it to raise, usually through raise_value_error. The VZIS no-id-range case and
 * the OS error case set their exception directly instead. Each mapper returns an empty Raised,
 * which the caller converts into its own failure value.
 */
#include "bind/errors.hpp"

#include <string>

#include "bind/args.hpp"

namespace qx::bind {

Raised raise(PyObject* type, std::string_view text) noexcept {
  // Strict UTF-8, Russian messages included; unlike PyErr_SetString, a NUL
  // does not end the text.
  Ref message = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  // If the str cannot be made, its creation error stays set instead of `type`. Raised is returned
  // either way, so the caller still reports a failure.
  if (message) PyErr_SetObject(type, message.get());
  return {};
}

Raised raise_value_error(std::string_view text) noexcept { return raise(PyExc_ValueError, text); }

Raised wire_error_to_pyerr(const WireError& error) { return raise_value_error(error.display()); }

Raised payload_error_to_pyerr(const PayloadError& error) { return raise_value_error(error.display()); }

Raised typed_wire_error_to_pyerr(const WireError& error) { return typed_message_to_pyerr(error.debug()); }

Raised typed_message_to_pyerr(std::string_view message) {
  // Example: a message "Truncated" becomes ValueError "typed wire error: Truncated".
  return raise_value_error(std::string("typed wire error: ").append(message));
}

Raised fdmap_error_to_pyerr(const WireError& error) {
  return raise_value_error(std::string("fdmap decode: ").append(error.debug()));
}

Raised msgpack_error_to_pyerr(MsgpackError error) { return raise_value_error(message(error)); }

Raised url_error_to_pyerr(const UrlError& error) {
  raise_value_error(error.display());
  // The note is added only after the ValueError is set, and an empty note adds nothing.
  if (const std::string_view note = error.note(); !note.empty()) add_note(note);
  return {};
}

Raised m1_error_to_pyerr(m1::M1Error error) { return raise_value_error(m1::message(error)); }

Raised user_friendly_error_to_pyerr(const user_friendly::DecodeError& error) {
  return raise_value_error(error.message());
}

Raised vzis_error_to_pyerr(const tools::VzisError& error) {
  using Kind = tools::VzisError::Kind;
  // Here the exception's argument is the integer type code, not text. If that int cannot be made,
  // its creation error stays set instead.
  if (error.kind() == Kind::NoObjectIdRange) {
    Ref code = Ref::steal(PyLong_FromLongLong(error.code()));
    if (code) PyErr_SetObject(PyExc_KeyError, code.get());
    return {};
  }
  // Example: VzisidOutOfRange or ObjectIdOutOfRange raise OverflowError. Every remaining kind
  // raises plain Exception with the display text.
  PyObject* type = error.kind() == Kind::VzisidOutOfRange || error.kind() == Kind::ObjectIdOutOfRange
                       ? PyExc_OverflowError
                       : PyExc_Exception;
  return raise(type, error.display());
}

Raised os_error_to_pyerr(const OsError& error) {
  // strerror speaks the locale's encoding: decoded as os.strerror decodes it,
  // so a non-UTF-8 message locale still gives an OSError.
  const std::string text = error.display();
  Ref message = Ref::steal(
      PyUnicode_DecodeLocaleAndSize(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
  if (message) PyErr_SetObject(PyExc_OSError, message.get());
  return {};
}

}  // namespace qx::bind
