#pragma once
// Class declarations and the type-object cache.
//
// One declaration per class: the binding struct's `kClass` (name, flags) and
// its `decl()` (docstring, member table). The type object is a heap type made
// from them once per process, when the module registers the class, and kept
// for the life of the process.

#include <Python.h>

#include <concepts>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <qx/base/result.hpp>

#include "bind/guard.hpp"
#include "bind/instance.hpp"
#include "bind/once.hpp"

namespace qx::bind {

/// Collects a class's methods, properties and slots while its type is made.
class TypeBuilder {
 public:
  void add_method(const PyMethodDef& def) { methods_.push_back(def); }
  /// A static method; `def` (without METH_STATIC) lives as long as the
  /// process. The class dict holds the builtin function itself rather than a
  /// staticmethod wrapper: a builtin function does not bind, so it reads the
  /// same from the class and from an instance, and the interpreter's
  /// specialised attribute load and call apply to it (both give up on a
  /// staticmethod object and on a function flagged METH_STATIC).
  void add_static_method(PyMethodDef* def);
  void add_getset(const PyGetSetDef& def) { getsets_.push_back(def); }
  /// Throws qx::InternalError if the slot is already set.
  void add_slot(int slot, void* fn);
  /// The docstring a constructor was parsed from (checked against the class's).
  void set_constructor_doc(const char* doc) { constructor_doc_ = doc; }

  /// Makes the heap type. Null with the error set on failure.
  PyTypeObject* build(const ClassInfo& info, const char* doc, Py_ssize_t basicsize, bool gc);

 private:
  std::vector<PyMethodDef> methods_;
  std::vector<PyMethodDef*> static_methods_;
  std::vector<PyGetSetDef> getsets_;
  std::vector<PyType_Slot> slots_;
  const char* constructor_doc_ = nullptr;
};

/// One member of a class: adds itself to the builder (see entry.hpp).
using Install = void (*)(TypeBuilder&);

/// A class's docstring and member table. The docstring of a constructible
/// class starts with its text signature: "Url(url=None)\n--\n\n...".
class ClassDecl {
 public:
  constexpr ClassDecl(const char* doc, std::span<const Install> members) : doc_(doc), members_(members) {}
  [[nodiscard]] constexpr const char* doc() const noexcept { return doc_; }
  [[nodiscard]] constexpr std::span<const Install> members() const noexcept { return members_; }

 private:
  const char* doc_;
  std::span<const Install> members_;
};

namespace detail {

[[gnu::cold]] void report_unsendable_drop(const char* name) noexcept;

/// A GC class whose value gets every Python reference it will ever hold when
/// it is built may say whether it holds any (bind.hpp, "Instances and
/// classes"): with none there is nothing to traverse, now or later, and
/// nothing to release into Python.
template <class C>
concept ReportsReferences = GcClass<C> && requires(const C& c) {
  { c.holds_python_references() } noexcept -> std::same_as<bool>;
};

template <class C>
[[nodiscard]] bool holds_python_references(const C& value) noexcept {
  if constexpr (ReportsReferences<C>) {
    return value.holds_python_references();
  } else {
    return GcClass<C>;
  }
}

template <class C>
void dealloc(PyObject* self) noexcept {
  if constexpr (GcClass<C>) PyObject_GC_UnTrack(self);
  Instance<C>* inst = instance_of<C>(self);
  bool releases_into_python = true;
  if constexpr (ReportsReferences<C> && !kIsUnsendable<C>) releases_into_python = inst->value.holds_python_references();
  if (!releases_into_python) {
    // Nothing to release into Python: no exception to keep aside, no guard.
    std::destroy_at(&inst->value);
  } else {
    // Keep an exception that is being raised while the object dies.
    PyObject* pending = PyErr_GetRaisedException();
    guarded_void([inst] {
      if constexpr (kIsUnsendable<C>) {
        // The contents belong to their thread: leak them rather than touch
        // them here.
        if (inst->owner != current_thread_id()) {
          report_unsendable_drop(C::kClass.unsendable_name);
          return;
        }
      }
      std::destroy_at(&inst->value);
    });
    if (PyErr_Occurred() != nullptr) PyErr_FormatUnraisable("Exception ignored while releasing a %s object", C::kClass.name);
    PyErr_SetRaisedException(pending);
  }
  // The type's own free function: a Python subclass's, when self is one.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

template <class C>
int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  Instance<C>* inst = instance_of<C>(self);
  if constexpr (!kIsFrozen<C>) {
    // A body holding the exclusive borrow may be halfway through a change on
    // this very thread (a collection started by an allocation): skip, which
    // only keeps the referents alive a while longer.
    if (inst->flag.peek() == BorrowFlag::kExclusive) return 0;
  }
  TraverseScope scope;
  return std::as_const(inst->value).traverse(visit, arg);
}

template <class C>
int clear(PyObject* self) noexcept {
  guarded_void([self] { instance_of<C>(self)->value.clear(); });
  return 0;
}

}  // namespace detail

/// Makes C's type object (no caching; see type_object).
template <BoundClass C>
PyTypeObject* create_type() {
  static_assert(alignof(Instance<C>) <= 16, "instances are 16-byte aligned by the allocator");
  static_assert(std::is_nothrow_destructible_v<C>);
  const ClassDecl& decl = C::decl();
  TypeBuilder builder;
  builder.add_slot(Py_tp_dealloc, reinterpret_cast<void*>(&detail::dealloc<C>));
  if constexpr (GcClass<C>) {
    builder.add_slot(Py_tp_traverse, reinterpret_cast<void*>(&detail::traverse<C>));
    builder.add_slot(Py_tp_clear, reinterpret_cast<void*>(&detail::clear<C>));
  }
  for (Install install : decl.members()) install(builder);
  return builder.build(C::kClass, decl.doc(), static_cast<Py_ssize_t>(sizeof(Instance<C>)), GcClass<C>);
}

namespace detail {
template <class C>
inline constinit OncePtr type_cache;
}

/// C's type object, made on first need. Null with the error set if it cannot
/// be made (the module's import then fails with that error).
template <BoundClass C>
[[nodiscard]] PyTypeObject* type_object() {
  return reinterpret_cast<PyTypeObject*>(
      detail::type_cache<C>.get([] { return reinterpret_cast<PyObject*>(create_type<C>()); }));
}

/// The same inside a body: a type that cannot be made is an internal failure.
template <BoundClass C>
[[nodiscard]] PyTypeObject* type_of() {
  if (PyObject* ready = detail::type_cache<C>.peek()) [[likely]] return reinterpret_cast<PyTypeObject*>(ready);
  PyTypeObject* type = type_object<C>();
  if (type == nullptr) {
    PyErr_Clear();
    throw qx::InternalError("could not create the type object of " + std::string(C::kClass.name));
  }
  return type;
}

namespace detail {

// A new instance of `type` (C's own type when `exact`, else a Python subclass
// of it) whose value is built by `build(C*)`, which must not throw: borrow
// flag free, owned by the calling thread. C's own type is allocated without
// the zero fill (every field is constructed here) and untracked; a
// subclass's instance comes from the subclass's allocator, which sets up its
// __dict__ and weak-reference slots and tracks it at once, so it is untracked
// until the value is built. Null with MemoryError set if the allocation fails.
template <BoundClass C, class Build>
[[nodiscard]] Ref make_instance(PyTypeObject* type, bool exact, Build&& build) noexcept {
  PyObject* obj = nullptr;
  if (exact) {
    if constexpr (GcClass<C>) {
      obj = PyObject_GC_New(PyObject, type);
    } else {
      obj = PyObject_New(PyObject, type);
    }
    if (obj == nullptr) return {};
  } else {
    obj = type->tp_alloc(type, 0);
    if (obj == nullptr) return {};
    if constexpr (GcClass<C>) PyObject_GC_UnTrack(obj);
  }
  Instance<C>* inst = instance_of<C>(obj);
  std::forward<Build>(build)(&inst->value);
  if constexpr (!kIsFrozen<C>) std::construct_at(&inst->flag);
  if constexpr (kIsUnsendable<C>) inst->owner = current_thread_id();
  if constexpr (GcClass<C>) {
    if (!exact || holds_python_references(inst->value)) PyObject_GC_Track(obj);
  }
  return Ref::steal(obj);
}

}  // namespace detail

/// A new instance of `type` (C's type or, for a subclassable class, a Python
/// subclass of it) owning `value`: borrow flag free, owned by the calling
/// thread. Null with MemoryError set if the allocation fails.
template <BoundClass C>
[[nodiscard]] Ref new_instance(PyTypeObject* type, C&& value) {
  static_assert(std::is_nothrow_move_constructible_v<C>);
  const bool exact = type == reinterpret_cast<PyTypeObject*>(detail::type_cache<C>.peek());
  return detail::make_instance<C>(type, exact, [&value](C* at) noexcept { std::construct_at(at, std::move(value)); });
}

/// A new instance of C itself (factories, static methods, getters).
template <BoundClass C>
[[nodiscard]] Ref new_instance(C&& value) {
  static_assert(std::is_nothrow_move_constructible_v<C>);
  return detail::make_instance<C>(type_of<C>(), true,
                                  [&value](C* at) noexcept { std::construct_at(at, std::move(value)); });
}

/// A new instance of C itself with a default-constructed value, for a body
/// that fills the value in place (nothing to move). Whether it is tracked is
/// decided on the default value: a class that reports its references must be
/// given none while it is filled.
template <BoundClass C>
[[nodiscard]] Ref new_default_instance() {
  static_assert(std::is_nothrow_default_constructible_v<C>);
  return detail::make_instance<C>(type_of<C>(), true, [](C* at) noexcept { std::construct_at(at); });
}

/// `obj` as an instance of exactly C (a Python subclass does not count),
/// without a borrow; an empty handle when it is not one. Never makes C's type:
/// before the type exists no instance of it can.
template <BoundClass C>
[[nodiscard]] Obj<C> exact_instance(PyObject* obj) noexcept {
  PyObject* type = detail::type_cache<C>.peek();
  if (type == nullptr || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(type)) return {};
  return Obj<C>(obj);
}

/// `obj` as an instance of C or of a Python subclass of it, without a
/// borrow; an empty handle when it is neither. Never makes C's type.
template <BoundClass C>
[[nodiscard]] Obj<C> instance(PyObject* obj) noexcept {
  PyObject* type = detail::type_cache<C>.peek();
  if (type == nullptr || !PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) return {};
  return Obj<C>(obj);
}

}  // namespace qx::bind
