/*
 * Matches a call's Python arguments to an ArgSpec's parameter slots and builds every argument
 * TypeError text, and also attaches notes to a raised exception and raises type-mismatch errors.
 * Both binders first copy the positional arguments into out and set the remaining slots to null.
 * They then pass each keyword pair to one KeywordMatcher. Its finish call must come last: it
 * reports positional-only names given as keywords, then missing required positional and
 * keyword-only parameters. A null slot means unset throughout, which is how duplicates and missing
 * arguments are found.
 */
#include "bind/args.hpp"

#include <optional>
#include <string>
#include <vector>

#include "bind/critical_section.hpp"
#include "bind/errors.hpp"
#include "bind/guard.hpp"
#include "bind/ref.hpp"

namespace qx::bind {
namespace {

// Yields "Label.repeat()" for cls "Label" and func "repeat", and "repeat()" when cls is empty.
std::string full_name(const ArgSpec& spec) {
  std::string name;
  if (!spec.cls.empty()) {
    name.append(spec.cls);
    name.push_back('.');
  }
  name.append(spec.func);
  name.append("()");
  return name;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
void append_name_list(std::string& out, const std::vector<std::string>& names) {
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) {
      // A comma is added only for three or more names. For n=3: i=1 appends ", 'b'" and i=2
      // appends ", and 'c'". For n=2, i=1 appends " and 'b'".
      if (n > 2) out.push_back(',');
      out.append(i == n - 1 ? " and " : " ");
    }
    out.push_back('\'');
    out.append(names[i]);
    out.push_back('\'');
  }
}

// Always raises and returns false, so callers can return its result directly. With n_required 1,
// n_positional 2 and given 3 the text reads "f() takes from 1 to 2 positional arguments but 3 were
// given".
bool too_many_positional(const ArgSpec& spec, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  std::string message = full_name(spec);
  if (spec.n_required != spec.n_positional) {
    message += " takes from " + std::to_string(spec.n_required) + " to " + std::to_string(spec.n_positional) +
               " positional arguments but " + std::to_string(given) + " " + verb + " given";
  } else {
    message += " takes " + std::to_string(spec.n_positional) + " positional arguments but " +
               std::to_string(given) + " " + verb + " given";
  }
  raise(PyExc_TypeError, message);
  return false;
}

// A keyword name for a message. It is a str in every call the interpreter
// makes; a subclass shows as its str(), "?" when that fails with an ordinary
// error. Empty with the error set for what must pass on (KeyboardInterrupt).
std::optional<std::string> text_of(PyObject* name) {
  Ref text = Ref::steal(PyObject_Str(name));
  if (!text) {
    if (!clear_if_replaceable()) return std::nullopt;
    return "?";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) {
    if (!clear_if_replaceable()) return std::nullopt;
    // PyUnicode_AsUTF8AndSize fails on text such as lone surrogates. Re-encoding with
    // backslashreplace still gives the message a readable name.
    Ref escaped = Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
    if (!escaped) {
      if (!clear_if_replaceable()) return std::nullopt;
      return "?";
    }
    return std::string(PyBytes_AS_STRING(escaped.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(escaped.get())));
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

// TypeError "{full name}{middle}'{name}'"; false.
bool raise_naming(const ArgSpec& spec, const char* middle, PyObject* name) {
  // When text_of yields nothing, its pending error stays set and replaces the TypeError; the
  // result is false either way.
  const std::optional<std::string> text = text_of(name);
  if (text) raise(PyExc_TypeError, full_name(spec) + middle + "'" + *text + "'");
  return false;
}

// A name that is not a str never matches, so it ends at the unexpected-keyword error.
bool name_is(PyObject* name, std::string_view param) {
  return PyUnicode_Check(name) &&
         PyUnicode_EqualToUTF8AndSize(name, param.data(), static_cast<Py_ssize_t>(param.size())) == 1;
}

// Keyword matching shared by both calling conventions: keyword-only names
// first, then the positional ones.
class KeywordMatcher {
 public:
  KeywordMatcher(const ArgSpec& spec, PyObject** out) : spec_(spec), out_(out) {}

  // Each keyword either fills exactly one slot, is recorded as positional-only, or raises.
  bool match(PyObject* name, PyObject* value) {
    for (std::size_t i = 0; i < spec_.n_kwonly; ++i) {
      if (name_is(name, spec_.names[spec_.n_positional + i])) {
        return fill(spec_.n_positional + i, name, value);
      }
    }
    for (std::size_t i = 0; i < spec_.n_positional; ++i) {
      if (name_is(name, spec_.names[i])) {
        // The name is recorded and true is returned, so matching goes on and finish can list every
        // such name in one message. The value itself is never stored.
        if (i < spec_.n_positional_only) {
          std::optional<std::string> text = text_of(name);
          if (!text) return false;
          positional_only_.push_back(*std::move(text));
          return true;
        }
        return fill(i, name, value);
      }
    }
    return raise_naming(spec_, " got an unexpected keyword argument ", name);
  }

  // After every keyword: positional-only names passed as keywords, then the
  // required parameters still missing.
  bool finish(Py_ssize_t nargs) {
    // This report comes before the missing-argument checks, so a positional-only name passed by
    // keyword is not also reported as missing.
    if (!positional_only_.empty()) {
      std::string message = full_name(spec_) + " got some positional-only arguments passed as keyword arguments: ";
      append_name_list(message, positional_only_);
      raise(PyExc_TypeError, message);
      return false;
    }
    std::vector<std::string> missing;
    // Slots below nargs were filled positionally. For nargs 1 and n_required 3 with slot 2 given
    // by keyword, only names[1] is missing.
    for (std::size_t i = static_cast<std::size_t>(nargs); i < spec_.n_required; ++i) {
      if (out_[i] == nullptr) missing.emplace_back(spec_.names[i]);
    }
    if (!missing.empty()) return raise_missing("positional", missing);
    // missing is empty here, because the positional check above returns whenever it found any.
    for (std::size_t i = 0; i < spec_.n_kwonly; ++i) {
      const std::size_t slot = spec_.n_positional + i;
      if (spec_.required(slot) && out_[slot] == nullptr) missing.emplace_back(spec_.names[slot]);
    }
    if (!missing.empty()) return raise_missing("keyword", missing);
    return true;
  }

 private:
  bool fill(std::size_t slot, PyObject* name, PyObject* value) {
    // A slot that is already set came from a positional argument or an earlier keyword, so a
    // second value is refused.
    if (out_[slot] != nullptr) return raise_naming(spec_, " got multiple values for argument ", name);
    out_[slot] = value;
    return true;
  }

  bool raise_missing(const char* kind, const std::vector<std::string>& names) {
    std::string message = full_name(spec_) + " missing " + std::to_string(names.size()) + " required " + kind +
                          (names.size() == 1 ? " argument: " : " arguments: ");
    append_name_list(message, names);
    raise(PyExc_TypeError, message);
    return false;
  }

  const ArgSpec& spec_;
  PyObject** out_;
  std::vector<std::string> positional_only_;
};

}  // namespace

namespace detail {

bool bind_vectorcall_slow(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          PyObject** out) {
  // This check runs before any copy, so out is left untouched on this error.
  if (nargs > spec.n_positional) return too_many_positional(spec, nargs);
  for (std::size_t i = 0; i < spec.total(); ++i) {
    // The null slots are what fill and finish rely on to find duplicates and missing arguments.
    out[i] = static_cast<Py_ssize_t>(i) < nargs ? args[i] : nullptr;
  }
  KeywordMatcher matcher(spec, out);
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In vectorcall the keyword values follow the positional ones, so keyword k's value is
      // args[nargs + k].
      if (!matcher.match(PyTuple_GET_ITEM(kwnames, k), args[nargs + k])) return false;
    }
  }
  return matcher.finish(nargs);
}

}  // namespace detail

bool bind_tuple_dict(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out) {
  const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  const bool has_keywords = kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0;
  // Mirrors bind_vectorcall's fast path. An empty dict counts as no keywords.
  if (!has_keywords && nargs >= spec.n_required && nargs <= spec.n_positional && spec.kwonly_required == 0) {
    for (std::size_t i = 0; i < spec.total(); ++i) {
      out[i] = static_cast<Py_ssize_t>(i) < nargs ? PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i)) : nullptr;
    }
    return true;
  }
  if (nargs > spec.n_positional) return too_many_positional(spec, nargs);
  for (std::size_t i = 0; i < spec.total(); ++i) {
    out[i] = static_cast<Py_ssize_t>(i) < nargs ? PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i)) : nullptr;
  }
  KeywordMatcher matcher(spec, out);
  if (has_keywords) {
    // The dict is the call's own; the section only guards against a caller
    // that shares it with another thread.
    CriticalSection section(kwargs);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Stops at the first failure. The section's destructor unlocks the dict on every return path.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!matcher.match(key, value)) return false;
    }
  }
  return matcher.finish(nargs);
}

namespace {

// Adds the note that `make` returns (called with no exception set) to the
// exception being raised.
template <class Make>
void attach_note(Make make) noexcept {
  // Taking the exception clears the error indicator, so make() runs with no exception set.
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return;
  Ref note = make();
  // A note that could not be built counts as a failure, just like a failing add_note.
  Ref done = note ? Ref::steal(PyObject_CallMethod(exc, "add_note", "O", note.get())) : Ref();
  // An ordinary failure is cleared, and the original exception is restored without its note.
  if (!done && !clear_if_replaceable()) {
    // What stopped the note (an add_note of the class, MemoryError) passes
    // on in place of the error, which becomes its context.
    PyObject* failure = PyErr_GetRaisedException();
    // PyException_SetContext takes over this function's reference to exc. When the failure is exc
    // itself, the extra reference is dropped instead.
    if (failure != exc) {
      PyException_SetContext(failure, exc);
    } else {
      Py_DECREF(exc);
    }
    PyErr_SetRaisedException(failure);
    return;
  }
  PyErr_SetRaisedException(exc);
}

}  // namespace

void add_argument_note(std::string_view name) noexcept {
  attach_note([name] {
    // The %.*s precision bounds the read, so name needs no terminating NUL.
    return Ref::steal(PyUnicode_FromFormat("while processing '%.*s'", static_cast<int>(name.size()), name.data()));
  });
}

void add_note(std::string_view text) noexcept {
  attach_note([text] {
    return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  });
}

bool raise_type_mismatch(PyObject* obj, std::string_view expected) noexcept {
  const int width = static_cast<int>(expected.size());
  if (obj == Py_None) {
    // None is handled on its own so the text names 'None' rather than its type.
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%.*s'", width, expected.data());
    return false;
  }
  Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
  // If the qualified name cannot be had, its own error stays set in place of the TypeError.
  if (!qualname) return false;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%.*s'", qualname.get(), width, expected.data());
  return false;
}

}  // namespace qx::bind
