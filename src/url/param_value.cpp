#include "url/param_value.hpp"

#include <string>
#include <string_view>

#include "bind/bind.hpp"

namespace qx::py {
namespace {

using bind::Ref;

bind::OncePtr name_ast, name_literal_eval;

// The UTF-8 text of a str, copied; empty with the error set (lone surrogates).
std::optional<std::string> utf8_of(PyObject* str) {
  std::string text;
  if (!bind::Converter<std::string>::convert(str, text)) return std::nullopt;
  return text;
}

// str(value) or repr(value) as text; empty with the error set.
std::optional<std::string> text_of(PyObject* value, PyObject* (*render)(PyObject*)) {
  Ref text = bind::checked(render(value));
  if (!text) return std::nullopt;
  return utf8_of(text.get());
}

// The parser's refusal of a text too complex to parse: a MemoryError with
// this message. Any other MemoryError is a failed allocation and passes on.
constexpr std::string_view kParserRefusal = "Parser stack overflowed";

// Whether a MemoryError is the parser's refusal: its first argument is a str
// starting with kParserRefusal.
bool is_parser_refusal(PyObject* error) {
  Ref args = Ref::steal(PyException_GetArgs(error));
  if (!args || PyTuple_GET_SIZE(args.get()) == 0 || !PyUnicode_Check(PyTuple_GET_ITEM(args.get(), 0))) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(args.get(), 0), &size);
  if (text == nullptr) {
    PyErr_Clear();  // lone surrogates: not the parser's message
    return false;
  }
  return std::string_view(text, static_cast<std::size_t>(size)).starts_with(kParserRefusal);
}

Ref literal_to_py(const std::string& text) {
  Ref source = bind::to_py(text);
  if (!source) return {};
  PyObject* ast_name = bind::interned(name_ast, "ast");
  PyObject* eval_name = bind::interned(name_literal_eval, "literal_eval");
  if (ast_name == nullptr || eval_name == nullptr) return {};
  // Imported at each conversion: whatever sys.modules holds at that moment.
  Ref ast = bind::import_module(ast_name);
  if (!ast) return {};
  Ref value = bind::checked(PyObject_CallMethodOneArg(ast.get(), eval_name, source.get()));
  if (value) return value;
  // A text that is no literal stays text, also one too complex for the
  // parser, which says so with a MemoryError carrying its message ("Parser
  // stack overflowed"): a peer's query must not make reading it fail. Any
  // other MemoryError, a KeyboardInterrupt or a SystemExit passes on.
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
    Ref error = Ref::steal(PyErr_GetRaisedException());
    if (is_parser_refusal(error.get())) return source;
    PyErr_SetRaisedException(error.release());
    return {};
  }
  if (!bind::clear_if_replaceable()) return {};
  return source;
}

}  // namespace

std::optional<ParamValue> py_to_param_value(PyObject* value) {
  if (value == Py_None) return ParamValue();
  if (Py_IS_TYPE(value, &PyBool_Type)) return ParamValue::boolean(value == Py_True);
  if (PyLong_Check(value)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow == 0) {
      if (number == -1 && PyErr_Occurred() != nullptr) return std::nullopt;
      return ParamValue::integer(number);
    }
    auto text = text_of(value, PyObject_Str);
    if (!text) return std::nullopt;
    return ParamValue::literal(*std::move(text));
  }
  if (PyFloat_Check(value)) return ParamValue::floating(PyFloat_AS_DOUBLE(value));
  if (PyUnicode_CheckExact(value)) {
    auto text = utf8_of(value);
    if (!text) return std::nullopt;
    return ParamValue::str(*std::move(text));
  }
  if (PyUnicode_Check(value)) {
    auto text = text_of(value, PyObject_Str);  // a subclass may define its own __str__
    if (!text) return std::nullopt;
    return ParamValue::str(*std::move(text));
  }
  auto text = text_of(value, PyObject_Repr);
  if (!text) return std::nullopt;
  return ParamValue::literal(*std::move(text));
}

Ref param_value_to_py(const ParamValue& value) {
  switch (value.kind()) {
    case ParamValue::Kind::None: return Ref::borrow(Py_None);
    case ParamValue::Kind::Bool: return bind::to_py(value.as_bool());
    case ParamValue::Kind::Int: return bind::to_py(value.as_int());
    case ParamValue::Kind::Float: return bind::to_py(value.as_float());
    case ParamValue::Kind::Str: return bind::to_py(value.text());
    case ParamValue::Kind::Literal: return literal_to_py(value.text());
  }
  throw InternalError("unknown ParamValue kind");
}

}  // namespace qx::py
