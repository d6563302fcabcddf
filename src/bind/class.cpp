#include "bind/class.hpp"

#include <algorithm>
#include <format>
#include <string>

#include "bind/ref.hpp"
#include "bind/signature.hpp"

namespace qx::bind {

namespace detail {

void raise_borrow_conflict(Access access) noexcept {
  PyErr_SetString(PyExc_RuntimeError, access == Access::kShared ? "Already mutably borrowed" : "Already borrowed");
}

void throw_borrow_conflict(Access access) {
  throw qx::InternalError(access == Access::kShared ? "Already mutably borrowed: PyBorrowError"
                                                    : "Already borrowed: PyBorrowMutError");
}

void throw_sent_to_other_thread(const char* name, ThreadId current, ThreadId owner) {
  throw qx::InternalError(std::format(
      "assertion `left == right` failed: {} is unsendable, but sent to another thread\n"
      "  left: ThreadId({})\n right: ThreadId({})",
      name, current, owner));
}

void report_unsendable_drop(const char* name) noexcept {
  PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread", name);
  PyErr_FormatUnraisable("Exception ignored while releasing %s", name);
}

}  // namespace detail

void TypeBuilder::add_static_method(PyMethodDef* def) {
  PyMethodDef placeholder = *def;
  placeholder.ml_flags |= METH_STATIC;
  methods_.push_back(placeholder);
  static_methods_.push_back(def);
}

void TypeBuilder::add_slot(int slot, void* fn) {
  const bool taken = std::ranges::any_of(slots_, [slot](const PyType_Slot& s) { return s.slot == slot; });
  if (taken) throw qx::InternalError(std::format("type slot {} declared twice", slot));
  slots_.push_back({slot, fn});
}

PyTypeObject* TypeBuilder::build(const ClassInfo& info, const char* doc, Py_ssize_t basicsize, bool gc) {
  const bool constructible =
      std::ranges::any_of(slots_, [](const PyType_Slot& s) { return s.slot == Py_tp_new; });
  if (constructible && constructor_doc_ != doc) {
    throw qx::InternalError(std::format("the constructor of {} is not described by the class docstring", info.name));
  }

  // The interpreter keeps pointers to the method and property tables for the
  // life of the type, which is the life of the process.
  std::unique_ptr<PyMethodDef[]> methods;
  std::unique_ptr<PyGetSetDef[]> getsets;
  if (!methods_.empty()) {
    methods = std::make_unique<PyMethodDef[]>(methods_.size() + 1);
    std::ranges::copy(methods_, methods.get());
    slots_.push_back({Py_tp_methods, methods.get()});
  }
  if (!getsets_.empty()) {
    getsets = std::make_unique<PyGetSetDef[]>(getsets_.size() + 1);
    std::ranges::copy(getsets_, getsets.get());
    slots_.push_back({Py_tp_getset, getsets.get()});
  }
  slots_.push_back({Py_tp_doc, const_cast<char*>(doc)});
  slots_.push_back({0, nullptr});

  // Immutable: assigning TypedValue.__repr__ from Python would change the
  // class for every user in the process.
  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if ((info.flags & kSubclassable) != 0) flags |= Py_TPFLAGS_BASETYPE;
  if (gc) flags |= Py_TPFLAGS_HAVE_GC;
  // Without this, object.__new__ would hand out an instance whose value was
  // never constructed.
  if (!constructible) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

  PyType_Spec spec{info.name, static_cast<int>(basicsize), 0, flags, slots_.data()};
  Ref type = Ref::steal(PyType_FromMetaclass(nullptr, nullptr, &spec, nullptr));
  if (!type) return nullptr;
  static_cast<void>(methods.release());
  static_cast<void>(getsets.release());

  // Each static method went in as a staticmethod, which gave it its place in
  // the class dict; the builtin function takes that place. The type is not
  // published yet: its dict is still ours to fill.
  PyObject* dict = reinterpret_cast<PyTypeObject*>(type.get())->tp_dict;
  for (PyMethodDef* def : static_methods_) {
    Ref function = Ref::steal(PyCFunction_NewEx(def, type.get(), nullptr));
    if (!function) return nullptr;
    // Free-threaded, the specialised class-attribute load wants a function
    // whose references are deferred; a no-op on the default build.
    static_cast<void>(PyUnstable_Object_EnableDeferredRefcount(function.get()));
    if (PyDict_SetItemString(dict, def->ml_name, function.get()) < 0) return nullptr;
  }
  if (!static_methods_.empty()) PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
  return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace qx::bind
