#pragma once
// Core errors as Python exceptions: the one place that decides which
// exception and which text each error type of the core becomes. A new core
// error type gets its mapper here, next to its siblings.
//
// Each mapper sets the exception and returns Raised, which becomes the
// caller's failure value: `return wire_error_to_pyerr(error);` in a body
// returning Ref or PyObject*, a constructor returning std::optional<C>, or a
// helper returning std::optional<T> (nullopt = failure).

#include <Python.h>

#include <optional>
#include <string_view>

#include <qx/base/os_error.hpp>
#include <qx/base/wire_error.hpp>
#include <qx/m1/m1.hpp>
#include <qx/payload/payload_error.hpp>
#include <qx/serialization/msgpack_error.hpp>
#include <qx/tools/vzis.hpp>
#include <qx/url/url_error.hpp>
#include <qx/user_friendly/user_friendly.hpp>

#include "bind/convert.hpp"
#include "bind/ref.hpp"

namespace qx::bind {

/// An exception is set; converts to the failure value of the caller. Not to
/// an optional str, int, bytes, ...: a body's empty optional result is None,
/// not a failure, so such a body returns Ref.
struct Raised {
  operator Ref() const noexcept { return {}; }  // NOLINT: implicit on purpose
  operator PyObject*() const noexcept { return nullptr; }  // NOLINT
  template <class T>
    requires(!ConvertibleResult<T>)
  operator std::optional<T>() const noexcept {  // NOLINT
    return std::nullopt;
  }
};

/// Raises `type` (an exception class) with `text`, decoded as UTF-8: the one
/// way to raise an exception with a message. A failure to make the str
/// leaves its own error set instead.
[[gnu::cold]] Raised raise(PyObject* type, std::string_view text) noexcept;

/// ValueError(text).
[[gnu::cold]] Raised raise_value_error(std::string_view text) noexcept;

/// A WireError of any container, body, frame or cookie: ValueError with its
/// Display text, "truncated wire buffer", "value too large for wire encoding"
/// or the Invalid message itself.
[[gnu::cold]] Raised wire_error_to_pyerr(const WireError& error);

/// A payload stream's failure: ValueError with its text, the WireError's
/// Display text or "payload stream ended before completion", "payload source
/// already consumed", ...
[[gnu::cold]] Raised payload_error_to_pyerr(const PayloadError& error);

/// A WireError of the typed readers and builders (ext 31..34): ValueError
/// "typed wire error: {}" with the Debug text (Truncated, TooLarge,
/// Invalid("...")).
[[gnu::cold]] Raised typed_wire_error_to_pyerr(const WireError& error);

/// A failure of the typed readers found by the bridge itself: ValueError
/// "typed wire error: {}" with `message` as it is.
[[gnu::cold]] Raised typed_message_to_pyerr(std::string_view message);

/// An ext-30 payload that does not decode: ValueError "fdmap decode: {}" with
/// the WireError's Debug text, e.g. fdmap decode: Truncated.
[[gnu::cold]] Raised fdmap_error_to_pyerr(const WireError& error);

/// A MessagePack reader or writer error: ValueError with its message
/// ("truncated msgpack data", ...).
[[gnu::cold]] Raised msgpack_error_to_pyerr(MsgpackError error);

/// A URL that does not parse, or a malformed "[host]:port": ValueError with
/// the display text ("Invalid URL: {}", "Invalid hostname: {}", ...) and
/// the error's note, if it has one ("URL port after ':' is empty", ...).
[[gnu::cold]] Raised url_error_to_pyerr(const UrlError& error);

/// An m1 failure: ValueError with its message.
[[gnu::cold]] Raised m1_error_to_pyerr(m1::M1Error error);

/// A base62 text that does not decode: ValueError "invalid userFriendly char
/// '{}'".
[[gnu::cold]] Raised user_friendly_error_to_pyerr(const user_friendly::DecodeError& error);

/// A VZIS object-id rule: KeyError(type code) for a type without an id range,
/// OverflowError for a vzisid or object id out of range, and Exception
/// itself with the rule's text ("Unknown object type 1", ...) otherwise.
[[gnu::cold]] Raised vzis_error_to_pyerr(const tools::VzisError& error);

/// A failed system call: OSError whose single argument is the Display text,
/// "No such file or directory (os error 2)" (errno stays None).
[[gnu::cold]] Raised os_error_to_pyerr(const OsError& error);

}  // namespace qx::bind
