#pragma once
// Entry trampolines: one small template per slot family. Each deduces the
// body's parameter types, matches and converts the Python arguments, takes
// the receiver's borrow with an RAII handle and calls the body inside the
// call guard. A member is declared by naming its body (and docstring); see
// bind.hpp for the whole recipe.
//
// Receiver (first parameter of a method, property or slot body):
//   const C&       shared borrow          C&            exclusive borrow
//   Shared<C>      shared, with object()  Exclusive<C>  exclusive, with object()
//   Obj<C>         no borrow (the body borrows itself, if at all)
// A refused receiver borrow raises RuntimeError ("Already mutably borrowed" /
// "Already borrowed"); an unsendable instance used on another thread is an
// internal failure.
//
// Results: PyObject* or Ref (null = failure with the exception set), void
// (None), or a value converted by its ResultConverter (convert.hpp: str,
// bytes, int, float, bool, None for an empty std::optional, tuples); int/bool
// for truth and containment, Py_ssize_t or size_t for length, int or void for
// setters and item assignment.

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bind/args.hpp"
#include "bind/class.hpp"
#include "bind/convert.hpp"
#include "bind/guard.hpp"
#include "bind/instance.hpp"
#include "bind/signature.hpp"

namespace qx::bind {

/// Which comes first in a member: converting the arguments (the default) or
/// taking the receiver's borrow.
enum class Order : std::uint8_t { kConvertFirst, kBorrowFirst };

/// The operator a rich comparison receives.
enum class CompareOp : int { kLt = Py_LT, kLe = Py_LE, kEq = Py_EQ, kNe = Py_NE, kGt = Py_GT, kGe = Py_GE };

/// Operators a comparison body answers (others give NotImplemented).
inline constexpr unsigned kCompareLt = 1u << Py_LT, kCompareLe = 1u << Py_LE, kCompareEq = 1u << Py_EQ,
                          kCompareNe = 1u << Py_NE, kCompareGt = 1u << Py_GT, kCompareGe = 1u << Py_GE;

namespace detail {

template <class... T>
struct TypeList {
  static constexpr std::size_t kSize = sizeof...(T);
};

template <class L>
struct ListFront;
template <class H, class... T>
struct ListFront<TypeList<H, T...>> {
  using Head = H;
  using Tail = TypeList<T...>;
};

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Ret = R;
  using Params = TypeList<A...>;
};
template <class R, class... A>
struct FnTraits<R (*)(A...) noexcept> : FnTraits<R (*)(A...)> {};

template <auto Body>
using RetOf = typename FnTraits<decltype(Body)>::Ret;
template <auto Body>
using ParamsOf = typename FnTraits<decltype(Body)>::Params;
template <auto Body>
using ReceiverParam = typename ListFront<ParamsOf<Body>>::Head;
template <auto Body>
using ArgsAfterReceiver = typename ListFront<ParamsOf<Body>>::Tail;

// ---- leading parameter policies -------------------------------------------

struct NoLead {
  static constexpr bool kPresent = false;
  struct Holder {};
  static bool take(PyObject*, Holder&) noexcept { return true; }
};

template <class P>
struct ReceiverTraits;

template <BoundClass C>
struct ReceiverTraits<const C&> {
  using Class = C;
  using Holder = Shared<C>;
  static constexpr bool kPresent = true;
  static bool take(PyObject* self, Holder& h) { return h.take(self); }
  static const C& get(Holder& h) noexcept { return h.value(); }
};

template <BoundClass C>
struct ReceiverTraits<C&> {
  using Class = C;
  using Holder = Exclusive<C>;
  static constexpr bool kPresent = true;
  static bool take(PyObject* self, Holder& h) { return h.take(self); }
  static C& get(Holder& h) noexcept { return h.value(); }
};

template <class P, class Holder>
decltype(auto) pass_as(Holder& h) noexcept {
  if constexpr (std::is_lvalue_reference_v<P>) {
    return static_cast<P>(h);
  } else {
    return static_cast<std::remove_cvref_t<P>&&>(h);
  }
}

template <class B>
struct BorrowReceiver;
template <BoundClass C, Access A>
struct BorrowReceiver<Borrow<C, A>> {
  using Class = C;
  using Holder = Borrow<C, A>;
};
template <BoundClass C>
struct BorrowReceiver<Obj<C>> {
  using Class = C;
  using Holder = Obj<C>;
};

template <class P>
  requires requires { typename BorrowReceiver<std::remove_cvref_t<P>>::Holder; }
struct ReceiverTraits<P> {
  using Class = typename BorrowReceiver<std::remove_cvref_t<P>>::Class;
  using Holder = typename BorrowReceiver<std::remove_cvref_t<P>>::Holder;
  static constexpr bool kPresent = true;
  static bool take(PyObject* self, Holder& h) {
    if constexpr (std::is_same_v<Holder, Obj<Class>>) {
      h = Obj<Class>(self);
      return true;
    } else {
      return h.take(self);
    }
  }
  static decltype(auto) get(Holder& h) noexcept { return pass_as<P>(h); }
};

// A constructor's optional first parameter: the type being instantiated (a
// Python subclass for a subclassable class).
struct SubtypeLead {
  static constexpr bool kPresent = true;
  using Holder = PyTypeObject*;
  static bool take(PyObject* self, Holder& h) noexcept {
    h = reinterpret_cast<PyTypeObject*>(self);
    return true;
  }
  static PyTypeObject* get(Holder& h) noexcept { return h; }
};

template <class P>
[[gnu::always_inline]] inline bool convert_arg(PyObject* obj, std::remove_cvref_t<P>& out, std::string_view name) {
  using T = std::remove_cvref_t<P>;
  if (Converter<T>::convert(obj, out)) [[likely]] return true;
  // Converters may run Python code (__index__, __float__): a PanicException
  // from it is resumed, not annotated.
  resume_panic_if_set();
  add_argument_note(name);
  return false;
}

// Binds, borrows, converts and calls. `finish` turns the body's result into
// the slot's value; `fail` is the slot's failure value.
template <class S, auto Body, class Lead, Order O, class Finish, class... P, std::size_t... I>
[[gnu::always_inline]] inline S invoke(PyObject* self, PyObject* const* in, const std::string_view* names, S fail,
                                       Finish finish, TypeList<P...>, std::index_sequence<I...>) {
  std::tuple<std::remove_cvref_t<P>...> args{};
  typename Lead::Holder lead{};
  if constexpr (O == Order::kBorrowFirst) {
    if (!Lead::take(self, lead)) return fail;
    if (!(convert_arg<P>(in[I], std::get<I>(args), names[I]) && ...)) return fail;
  } else {
    if (!(convert_arg<P>(in[I], std::get<I>(args), names[I]) && ...)) return fail;
    if (!Lead::take(self, lead)) return fail;
  }
  auto call = [&]() -> decltype(auto) {
    if constexpr (Lead::kPresent) {
      return Body(Lead::get(lead), pass_as<P>(std::get<I>(args))...);
    } else {
      return Body(pass_as<P>(std::get<I>(args))...);
    }
  };
  if constexpr (std::is_void_v<RetOf<Body>>) {
    call();
    return finish();
  } else {
    return finish(call());
  }
}

// ---- results ---------------------------------------------------------------

// The result is converted while the receiver's borrow and the arguments are
// still held: a body may return a view into either.
struct ObjectResult {
  PyObject* operator()() const noexcept { return Py_NewRef(Py_None); }
  template <class R>
  PyObject* operator()(R&& r) const {
    using T = std::remove_cvref_t<R>;
    PyObject* out = nullptr;
    if constexpr (std::is_same_v<T, PyObject*>) {
      out = r;
    } else {
      static_assert(ConvertibleResult<R>, "a body returns PyObject*, void or a type with a ResultConverter");
      out = ResultConverter<T>::convert(std::forward<R>(r));
    }
    if (out == nullptr) [[unlikely]] on_failure_marker();
    return out;
  }
};

// tp_iternext: null without an exception ends the iteration.
struct NextResult {
  template <class R>
  PyObject* operator()(R&& r) const {
    using T = std::remove_cvref_t<R>;
    static_assert(std::is_same_v<T, Ref> || std::is_same_v<T, PyObject*>, "__next__ returns PyObject* or Ref");
    PyObject* out = nullptr;
    if constexpr (std::is_same_v<T, Ref>) {
      out = r.release();
    } else {
      out = r;
    }
    if (out == nullptr && PyErr_Occurred() != nullptr) [[unlikely]] resume_panic_if_set();
    return out;
  }
};

// Truth, containment, setters, item assignment: 0/1, -1 on failure.
struct IntResult {
  int operator()() const noexcept { return 0; }
  template <class R>
  int operator()(R r) const {
    if constexpr (std::is_same_v<R, bool>) {
      return r ? 1 : 0;
    } else {
      static_assert(std::is_same_v<R, int>, "returns int (-1 on failure), bool or void");
      if (r < 0) [[unlikely]] on_failure_marker();
      return r;
    }
  }
};

[[gnu::cold]] Py_ssize_t raise_length_overflow() noexcept;

struct LengthResult {
  template <class R>
  Py_ssize_t operator()(R r) const {
    if constexpr (std::is_same_v<R, std::size_t>) {
      if (r > static_cast<std::size_t>(PY_SSIZE_T_MAX)) [[unlikely]] return raise_length_overflow();
      return static_cast<Py_ssize_t>(r);
    } else {
      static_assert(std::is_same_v<R, Py_ssize_t>, "__len__ returns Py_ssize_t (-1 on failure) or size_t");
      if (r < 0) [[unlikely]] on_failure_marker();
      return r;
    }
  }
};

template <BoundClass C>
struct ConstructorResult {
  PyTypeObject* subtype;
  template <class R>
  PyObject* operator()(R&& r) const {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, C>) {
      return new_instance<C>(subtype, std::move(r)).release();
    } else if constexpr (std::is_same_v<T, std::optional<C>>) {
      if (!r) [[unlikely]] {
        on_failure_marker();
        return nullptr;
      }
      return new_instance<C>(subtype, std::move(*r)).release();
    } else {
      return ObjectResult{}(std::forward<R>(r));
    }
  }
};

// ---- compile-time checks ---------------------------------------------------

template <class L>
struct OptionalFlags;
template <class... P>
struct OptionalFlags<TypeList<P...>> {
  static constexpr std::array<bool, sizeof...(P) + 1> kValue{Converter<std::remove_cvref_t<P>>::kOptional..., false};
};

// The body's parameters must be exactly the signature's: optional ones as
// std::optional / OrNone, required ones not.
template <class Args>
consteval bool matches_signature(const ArgSpec& spec) {
  if (Args::kSize != spec.total()) return false;
  for (std::size_t i = 0; i < spec.total(); ++i) {
    if (OptionalFlags<Args>::kValue[i] == spec.required(i)) return false;
  }
  return true;
}

template <class Args>
consteval bool all_required() {
  for (std::size_t i = 0; i < Args::kSize; ++i) {
    if (OptionalFlags<Args>::kValue[i]) return false;
  }
  return true;
}

template <class F>
inline PyCFunction as_cfunction(F fn) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

template <class F>
inline void* as_slot(F fn) noexcept {
  return reinterpret_cast<void*>(fn);
}

// ---- methods and module functions -------------------------------------------

// The class name shown in argument errors; none for module functions.
template <class C>
inline constexpr std::string_view kClassName = C::kClass.short_name();
template <>
inline constexpr std::string_view kClassName<void> = {};

// Lead: NoLead for module functions and static methods, else the receiver.
// C: the class (void for module functions).
template <auto Body, const char* Doc, class Lead, class Args, class C, Order O>
struct MethodEntry {
  static constexpr ArgSpec kSpec = parse_signature(Doc, kClassName<C>);
  static constexpr CName<> kName{kSpec.func};
  static constexpr std::size_t kN = kSpec.total();
  static_assert(has_signature_block(Doc), "docstring must start with \"name(...)\\n--\\n\\n\"");
  static_assert(kSpec.has_receiver == Lead::kPresent, "write $self first exactly for instance methods");
  static_assert(matches_signature<Args>(kSpec), "body parameters do not match the text signature");

  static PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      PyObject* in[kN > 0 ? kN : 1];
      // PyVectorcall_NARGS takes the size_t the vectorcall protocol passes.
      const Py_ssize_t nargs = PyVectorcall_NARGS(static_cast<std::size_t>(nargsf));
      if (!bind_vectorcall(kSpec, args, nargs, kwnames, in)) return nullptr;
      return invoke<PyObject*, Body, Lead, O>(self, in, kSpec.names.data(), nullptr, ObjectResult{}, Args{},
                                              std::make_index_sequence<kN>{});
    });
  }

  static PyObject* noargs(PyObject* self, PyObject*) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      return invoke<PyObject*, Body, Lead, O>(self, nullptr, nullptr, nullptr, ObjectResult{}, Args{},
                                              std::index_sequence<>{});
    });
  }

  static PyMethodDef def(int extra_flags) noexcept {
    if constexpr (kN == 0) {
      return {kName.c_str(), as_cfunction(&noargs), METH_NOARGS | extra_flags, Doc};
    } else {
      return {kName.c_str(), as_cfunction(&fastcall), METH_FASTCALL | METH_KEYWORDS | extra_flags, Doc};
    }
  }
};

template <auto Body, const char* Doc, Order O>
struct InstanceMethod {
  using Lead = ReceiverTraits<ReceiverParam<Body>>;
  using Entry = MethodEntry<Body, Doc, Lead, ArgsAfterReceiver<Body>, typename Lead::Class, O>;
  static void install(TypeBuilder& b) { b.add_method(Entry::def(0)); }
};

template <BoundClass C, auto Body, const char* Doc>
struct StaticMethod {
  using Entry = MethodEntry<Body, Doc, NoLead, ParamsOf<Body>, C, Order::kConvertFirst>;
  static void install(TypeBuilder& b) {
    // The function object keeps a pointer to its definition for its lifetime.
    static PyMethodDef def = Entry::def(0);
    b.add_static_method(&def);
  }
};

template <auto Body, const char* Doc>
PyMethodDef* function_def() noexcept {
  using Entry = MethodEntry<Body, Doc, NoLead, ParamsOf<Body>, void, Order::kConvertFirst>;
  // The function object keeps a pointer to its definition for its lifetime.
  static PyMethodDef def = Entry::def(0);
  return &def;
}

// ---- constructor -------------------------------------------------------------

template <class L>
struct FirstIsSubtype : std::false_type {};
template <class... T>
struct FirstIsSubtype<TypeList<PyTypeObject*, T...>> : std::true_type {};

// The Python arguments of a constructor body: after the subtype when it takes
// one. A specialisation, not std::conditional_t, so that a body without
// parameters never asks for the tail of an empty list.
template <bool TakesSubtype, auto Body>
struct ConstructorArgs {
  using Type = ParamsOf<Body>;
};
template <auto Body>
struct ConstructorArgs<true, Body> {
  using Type = ArgsAfterReceiver<Body>;
};

template <BoundClass C, auto Body, const char* Doc, Order O>
struct Constructor {
  static constexpr bool kTakesSubtype = FirstIsSubtype<ParamsOf<Body>>::value;
  using Lead = std::conditional_t<kTakesSubtype, SubtypeLead, NoLead>;
  using Args = typename ConstructorArgs<kTakesSubtype, Body>::Type;
  static constexpr ArgSpec kSpec = parse_signature(Doc, C::kClass.short_name(), "__new__");
  static constexpr std::size_t kN = kSpec.total();
  static_assert(has_signature_block(Doc), "class docstring must start with \"Name(...)\\n--\\n\\n\"");
  static_assert(signature_name(Doc) == C::kClass.short_name(), "the text signature must name the class");
  static_assert(!kSpec.has_receiver, "a constructor signature has no $self");
  static_assert(matches_signature<Args>(kSpec), "body parameters do not match the text signature");

  static PyObject* tp_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      PyObject* in[kN > 0 ? kN : 1];
      if (!bind_tuple_dict(kSpec, args, kwargs, in)) return nullptr;
      return invoke<PyObject*, Body, Lead, O>(reinterpret_cast<PyObject*>(subtype), in, kSpec.names.data(), nullptr,
                                              ConstructorResult<C>{subtype}, Args{}, std::make_index_sequence<kN>{});
    });
  }

  static void install(TypeBuilder& b) {
    b.add_slot(Py_tp_new, as_slot(&tp_new));
    b.set_constructor_doc(Doc);
  }
};

// ---- properties ----------------------------------------------------------------

template <auto Getter>
struct GetterEntry {
  using Lead = ReceiverTraits<ReceiverParam<Getter>>;
  static_assert(ArgsAfterReceiver<Getter>::kSize == 0, "a getter takes the receiver alone");
  static PyObject* get(PyObject* self, void*) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      return invoke<PyObject*, Getter, Lead, Order::kConvertFirst>(self, nullptr, nullptr, nullptr, ObjectResult{},
                                                                   TypeList<>{}, std::index_sequence<>{});
    });
  }
};

template <auto Setter, FixedName Param, Order O>
struct SetterEntry {
  using Lead = ReceiverTraits<ReceiverParam<Setter>>;
  using Args = ArgsAfterReceiver<Setter>;
  static_assert(Args::kSize == 1 && all_required<Args>(), "a setter takes the receiver and the new value");
  static constexpr std::string_view kNames[1] = {Param.view()};

  static int set(PyObject* self, PyObject* value, void*) noexcept {
    return guarded<int>(-1, [&]() -> int {
      if (value == nullptr) [[unlikely]] {
        PyErr_SetString(PyExc_AttributeError, "property has no deleter");
        return -1;
      }
      PyObject* in[1] = {value};
      return invoke<int, Setter, Lead, O>(self, in, kNames, -1, IntResult{}, Args{}, std::index_sequence<0>{});
    });
  }
};

template <auto Getter, FixedName Name, const char* Doc>
void install_getter(TypeBuilder& b) {
  b.add_getset({Name.c_str(), &GetterEntry<Getter>::get, nullptr, Doc, nullptr});
}

template <auto Getter, auto Setter, FixedName Name, FixedName Param, const char* Doc, Order O>
void install_property(TypeBuilder& b) {
  b.add_getset({Name.c_str(), &GetterEntry<Getter>::get, &SetterEntry<Setter, Param, O>::set, Doc, nullptr});
}

// ---- slots ---------------------------------------------------------------------

template <int Slot, auto Body, FixedName P1, FixedName P2, Order O>
struct SlotEntry {
  using Lead = ReceiverTraits<ReceiverParam<Body>>;
  using Args = ArgsAfterReceiver<Body>;
  static constexpr std::string_view kNames[2] = {P1.view(), P2.view()};

  static PyObject* unary(PyObject* self) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      return invoke<PyObject*, Body, Lead, O>(self, nullptr, nullptr, nullptr, ObjectResult{}, Args{},
                                              std::index_sequence<>{});
    });
  }
  static PyObject* next(PyObject* self) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      return invoke<PyObject*, Body, Lead, O>(self, nullptr, nullptr, nullptr, NextResult{}, Args{},
                                              std::index_sequence<>{});
    });
  }
  static Py_ssize_t length(PyObject* self) noexcept {
    return guarded<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
      return invoke<Py_ssize_t, Body, Lead, O>(self, nullptr, nullptr, -1, LengthResult{}, Args{},
                                               std::index_sequence<>{});
    });
  }
  static int truth(PyObject* self) noexcept {
    return guarded<int>(-1, [&]() -> int {
      return invoke<int, Body, Lead, O>(self, nullptr, nullptr, -1, IntResult{}, Args{}, std::index_sequence<>{});
    });
  }
  static PyObject* subscript(PyObject* self, PyObject* key) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      PyObject* in[1] = {key};
      return invoke<PyObject*, Body, Lead, O>(self, in, kNames, nullptr, ObjectResult{}, Args{},
                                              std::index_sequence<0>{});
    });
  }
  static int contains(PyObject* self, PyObject* item) noexcept {
    return guarded<int>(-1, [&]() -> int {
      PyObject* in[1] = {item};
      return invoke<int, Body, Lead, O>(self, in, kNames, -1, IntResult{}, Args{}, std::index_sequence<0>{});
    });
  }
  // value is null for `del obj[key]`: the body's second parameter is optional.
  static int ass_subscript(PyObject* self, PyObject* key, PyObject* value) noexcept {
    return guarded<int>(-1, [&]() -> int {
      PyObject* in[2] = {key, value};
      return invoke<int, Body, Lead, O>(self, in, kNames, -1, IntResult{}, Args{}, std::index_sequence<0, 1>{});
    });
  }

  static void install(TypeBuilder& b) {
    constexpr std::size_t n = Args::kSize;
    if constexpr (Slot == Py_tp_iter || Slot == Py_tp_repr || Slot == Py_tp_str || Slot == Py_am_await ||
                  Slot == Py_am_aiter || Slot == Py_am_anext) {
      static_assert(n == 0, "a unary slot takes the receiver alone");
      b.add_slot(Slot, as_slot(&unary));
    } else if constexpr (Slot == Py_tp_iternext) {
      static_assert(n == 0, "__next__ takes the receiver alone");
      b.add_slot(Slot, as_slot(&next));
    } else if constexpr (Slot == Py_mp_length) {
      static_assert(n == 0, "__len__ takes the receiver alone");
      b.add_slot(Slot, as_slot(&length));
    } else if constexpr (Slot == Py_nb_bool) {
      static_assert(n == 0, "__bool__ takes the receiver alone");
      b.add_slot(Slot, as_slot(&truth));
    } else if constexpr (Slot == Py_mp_subscript) {
      static_assert(n == 1 && all_required<Args>(), "__getitem__ takes the receiver and the key");
      b.add_slot(Slot, as_slot(&subscript));
    } else if constexpr (Slot == Py_sq_contains) {
      static_assert(n == 1 && all_required<Args>(), "__contains__ takes the receiver and the item");
      b.add_slot(Slot, as_slot(&contains));
    } else if constexpr (Slot == Py_mp_ass_subscript) {
      static_assert(n == 2 && !OptionalFlags<Args>::kValue[0] && OptionalFlags<Args>::kValue[1],
                    "__setitem__/__delitem__ takes the receiver, the key and an optional value (empty: delete)");
      b.add_slot(Slot, as_slot(&ass_subscript));
    } else {
      static_assert(false, "slot family not supported");
    }
  }
};

[[noreturn, gnu::cold]] void throw_bad_compare_op(int op);

template <auto Body, unsigned Ops>
struct RichCompareEntry {
  using Lead = ReceiverTraits<ReceiverParam<Body>>;
  using Args = ArgsAfterReceiver<Body>;
  static_assert(std::is_same_v<Args, TypeList<PyObject*, CompareOp>>,
                "a comparison body takes (receiver, PyObject* other, CompareOp op)");

  // The interpreter passes an instance of the class as `self`, but a
  // comparison slot can be reached with any object (PyType_GetSlot), and a
  // foreign object read as an instance would be memory corruption: it is
  // tested first and answered NotImplemented. (The number protocol's binary
  // slots, which do receive foreign objects, are not supported at all.)
  static PyObject* richcompare(PyObject* self, PyObject* other, int op) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      if (op < Py_LT || op > Py_GE) [[unlikely]] throw_bad_compare_op(op);
      if ((Ops & (1u << op)) == 0) return Py_NewRef(Py_NotImplemented);
      if (!instance<typename Lead::Class>(self)) [[unlikely]] return Py_NewRef(Py_NotImplemented);
      typename Lead::Holder lead{};
      if (!Lead::take(self, lead)) return nullptr;
      return ObjectResult{}(Body(Lead::get(lead), other, static_cast<CompareOp>(op)));
    });
  }

  static void install(TypeBuilder& b) { b.add_slot(Py_tp_richcompare, as_slot(&richcompare)); }
};

}  // namespace detail

// ---- what declarations use ---------------------------------------------------------

/// A module function: `PyMethodDef* (*)()` for the registration table.
using FunctionDef = PyMethodDef* (*)() noexcept;
template <auto Body, const char* Doc>
inline constexpr FunctionDef function = &detail::function_def<Body, Doc>;

/// An instance method; Doc starts with "name($self, ...)\n--\n\n".
template <auto Body, const char* Doc, Order O = Order::kConvertFirst>
inline constexpr Install method = &detail::InstanceMethod<Body, Doc, O>::install;

/// A static method of class C; Doc starts with "name(...)\n--\n\n".
template <BoundClass C, auto Body, const char* Doc>
inline constexpr Install static_method = &detail::StaticMethod<C, Body, Doc>::install;

/// The constructor; Doc is the class docstring "Name(...)\n--\n\n...". The
/// body may take the subtype (PyTypeObject*) first and returns C,
/// std::optional<C> (empty = failure) or a new object.
template <BoundClass C, auto Body, const char* Doc, Order O = Order::kConvertFirst>
inline constexpr Install constructor = &detail::Constructor<C, Body, Doc, O>::install;

/// A read-only property.
template <auto Getter, FixedName Name, const char* Doc = nullptr>
inline constexpr Install getter = &detail::install_getter<Getter, Name, Doc>;

/// A property with a setter; Param names the new value in the conversion
/// note. Deleting it raises AttributeError "property has no deleter".
template <auto Getter, auto Setter, FixedName Name, FixedName Param = "value", const char* Doc = nullptr,
          Order O = Order::kConvertFirst>
inline constexpr Install property = &detail::install_property<Getter, Setter, Name, Param, Doc, O>;

/// A type slot (Py_tp_repr, Py_mp_subscript, ...); P1 and P2 name the slot's
/// arguments in conversion notes.
template <int Slot, auto Body, FixedName P1 = "key", FixedName P2 = "value", Order O = Order::kConvertFirst>
inline constexpr Install slot = &detail::SlotEntry<Slot, Body, P1, P2, O>::install;

/// Rich comparison answering the operators in Ops (kCompareEq | ...).
template <auto Body, unsigned Ops>
inline constexpr Install richcompare = &detail::RichCompareEntry<Body, Ops>::install;

}  // namespace qx::bind
