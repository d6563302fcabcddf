// CommandObject: every member only reads (shared borrows), so calls from any
// number of threads run side by side.
#include "frames/command_object.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "values/str_text.hpp"

namespace qx::py {
namespace {

using bind::Ref;

// Builds the Python object's state from a single converted value. On failure the exception is
// already set, and the empty optional is returned unchanged.
std::optional<PyCommandObject> command_new(PyObject* value) {
  // The conversion's own error, without an argument note.
  auto command = py_to_cmdvalue(value);
  if (!command) return std::nullopt;
  return PyCommandObject{std::move(*command)};
}

// Converts on every read, so each access to `value` returns a newly built Python object rather
// than a cached one.
Ref command_value(const PyCommandObject& self) { return cmdvalue_to_py(self.value.ref()); }

bool command_ok(const PyCommandObject& self) { return CommandObject::ok(self.value.ref()); }

// The Python list arrives as owned strings. The string_view segments built from them stay valid
// only while `path` lives, which covers the call to is_.
bool command_is(const PyCommandObject& self, std::vector<std::string> path) {
  std::vector<std::string_view> segments(path.begin(), path.end());
  return CommandObject::is_(self.value.ref(), segments);
}

Ref command_serializable(const PyCommandObject& self) {
  return cmdvalue_to_py(CommandObject::serializable(self.value.ref()));
}

std::string command_str(const PyCommandObject& self) {
  std::string text;
  // to_text appends the command's text form to the empty string.
  self.value.to_text(text);
  return text;
}

// Formats the converted Python value with %R. A boolean True, for example, gives
// "CommandObject(True)". An empty Ref means either the conversion or the formatting failed.
Ref command_repr(const PyCommandObject& self) {
  Ref value = cmdvalue_to_py(self.value.ref());
  if (!value) return {};
  return Ref::steal(PyUnicode_FromFormat("CommandObject(%R)", value.get()));
}

// Both operators compare the Python values with ==; != is its negation, so
// the operands' own __ne__ is never asked.
Ref command_compare(const PyCommandObject& self, PyObject* other, bind::CompareOp op) {
  Ref mine = cmdvalue_to_py(self.value.ref());
  if (!mine) return {};
  Ref theirs;
  if (const auto that = bind::instance<PyCommandObject>(other)) {
    bind::Shared<PyCommandObject> borrowed;
    // The borrow lasts until the end of this block, so the other object's value is read while it
    // is held.
    borrowed.take_or_panic(that.get());
    theirs = cmdvalue_to_py(borrowed->value.ref());
    if (!theirs) return {};
  } else {
    theirs = Ref::borrow(other);
  }
  Ref result = bind::checked(PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ));
  if (!result) return {};
  // PyObject_IsTrue returns -1 when the result object's truth test raises.
  const int equal = PyObject_IsTrue(result.get());
  if (equal < 0) return {};
  return bind::to_py((equal != 0) == (op == bind::CompareOp::kEq));
}

constexpr char kCommandDoc[] =
    "CommandObject(value)\n--\n\n"
    "Команда ответа: bool, целое без знака, str или bytes. Истинна при успехе (True, 200, \"ok\", "
    "текст на \":ok\" или \":200\", непустые bytes).";
constexpr char kIsDoc[] =
    "is_($self, path)\n--\n\n"
    "Проверяет команду по пути в реестре кодов (список сегментов): путь строки реестра проверяет только её "
    "код, путь группы — любой код под ней, пустой путь — любой код реестра.";
constexpr char kSerializableDoc[] =
    "serializable($self)\n--\n\nЗначение в том виде, в каком оно уходит в кадр: текст \"ok\" становится True.";
constexpr char kValueDoc[] = "Значение команды: bool, int, str или bytes.";
constexpr char kOkDoc[] = "Успешна ли команда.";

}  // namespace

// The member table is built once. nb_bool reuses command_ok, so the truth of a CommandObject
// always equals its `ok`.
const bind::ClassDecl& PyCommandObject::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyCommandObject, &command_new, kCommandDoc>,
      bind::getter<&command_value, "value", kValueDoc>,
      bind::getter<&command_ok, "ok", kOkDoc>,
      bind::method<&command_is, kIsDoc>,
      bind::method<&command_serializable, kSerializableDoc>,
      bind::slot<Py_nb_bool, &command_ok>,
      bind::slot<Py_tp_str, &command_str>,
      bind::slot<Py_tp_repr, &command_repr>,
      bind::richcompare<&command_compare, bind::kCompareEq | bind::kCompareNe>,
  };
  static constexpr bind::ClassDecl kDecl{kCommandDoc, kMembers};
  return kDecl;
}

std::optional<CommandValue> py_to_cmdvalue(PyObject* obj) {
  // Exact bool is tested before PyLong_Check because bool is an int subclass; otherwise True would
  // become the integer 1.
  if (Py_IS_TYPE(obj, &PyBool_Type)) return CommandValue::boolean(obj == Py_True);
  if (PyLong_Check(obj)) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
    // The value 2^64-1 is returned both as a real value and as the error marker, so only a pending
    // exception tells the two apart.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return std::nullopt;
    return CommandValue::integer(value);
  }
  if (PyUnicode_Check(obj)) {
    StrText text;
    if (!str_text(obj, text)) return std::nullopt;
    // The text is copied into an owned string, so the command does not refer to the Python object
    // afterwards.
    return CommandValue::text(std::string(text.data, text.size));
  }
  if (PyBytes_Check(obj)) {
    return CommandValue::bytes(ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)),
                                        static_cast<std::size_t>(PyBytes_GET_SIZE(obj))));
  }
  // bind::raise sets the TypeError, and its result becomes the empty optional.
  return bind::raise(PyExc_TypeError, "Command must be str, int, bool or bytes");
}

Ref cmdvalue_to_py(CommandRef command) {
  switch (command.kind) {
    case CommandKind::Bool: return bind::to_py(command.number != 0);
    case CommandKind::Int: return bind::to_py(command.number);
    case CommandKind::Str: return bind::to_py(command.data);
    case CommandKind::Bytes: return bind::to_py(as_bytes(command.data));
  }
  // Reached only when `kind` holds a value outside the four enumerators handled above.
  throw InternalError("unknown command kind");
}

}  // namespace qx::py
