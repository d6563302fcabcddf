#pragma once
// CommandObject: the Python view of a response's command (bool, unsigned
// int, str or bytes), and the two conversions the response class shares.

#include <Python.h>

#include <optional>

#include <qx/frames/command.hpp>

#include "bind/bind.hpp"

namespace qx::py {

struct PyCommandObject {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.CommandObject"};
  static const bind::ClassDecl& decl();
  CommandValue value;  // set by the constructor, never changed
};

/// A command from Python, types tested in this order: exactly bool; int (or
/// subclass) as an unsigned 64-bit integer (the interpreter's OverflowError
/// for a negative value or one of 2^64 or more); str (or subclass): the text
/// of str(obj), lone surrogates replaced, errors of a subclass's __str__
/// passing through; bytes (or subclass), copied. Anything else: TypeError
/// "Command must be str, int, bool or bytes". nullopt with the exception set.
[[nodiscard]] std::optional<CommandValue> py_to_cmdvalue(PyObject* obj);

/// True/False, int, str or bytes.
[[nodiscard]] bind::Ref cmdvalue_to_py(CommandRef command);

}  // namespace qx::py
