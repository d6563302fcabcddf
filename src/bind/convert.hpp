#pragma once
// Converters: one per parameter type a body may declare. Each turns the
// borrowed argument into the C++ value the body receives, or raises (the
// binding layer then adds "while processing '{name}'").
//
//   qx::ByteView          bytes or a bytes subclass, read in place
//   ByteString            a byte string: bytes (in place), bytearray (copied
//                         inside its critical section) or a sequence of ints
//                         0..255 (copied); a str raises "Can't extract `str`
//                         to `Vec`"
//   std::string_view      str (UTF-8, cached by the str object)
//   std::string           str, copied
//   bool                  True, False or a numpy bool
//   List, Dict, Tuple     a list / dict / tuple (or subclass), borrowed
//   PyObject*             any object, borrowed
//   int64_t, uint64_t ... an int or any object with __index__: the
//                         interpreter's TypeError / OverflowError; "out of
//                         range integral type conversion attempted" for
//                         types narrower than 64 bits (uint8_t, uint16_t, ...)
//   double                anything float() accepts
//   std::vector<T>        a sequence (list, tuple or collections.abc.Sequence)
//                         of T; a str raises "Can't extract `str` to `Vec`";
//                         its __len__ raises through unless with TypeError
//                         (T owns its data: std::string, not string_view)
//   std::tuple<T...>      a tuple (or subclass) of exactly that many items;
//                         another length raises ValueError "expected tuple of
//                         length 4, but got tuple of length 3"
//   Shared<C>, Exclusive<C>  an instance of class C, borrowed; a conflict is
//                         an internal failure (PanicException)
//   Obj<C>                an instance of class C, not borrowed
//   std::optional<T>      an optional parameter: nullopt when left out
//   OrNone<T>             the same, and None also means "left out"
//   std::variant<T...>    the first alternative whose type matches; else
//                         "'int' object is not an instance of 'Cookies | dict'"
//   std::monostate        None (as a variant alternative)
//
// Type errors: "'{}' object is not an instance of '{}'" (qualified names) or
// "'None' is not an instance of '{}'"; an object that is not a sequence where
// one is needed: "'int' object is not an instance of 'Sequence'". Items of a
// sequence or tuple raise their own converter's error.
//
// Results, the other direction: ResultConverter<T>, one per type a body may
// return. The entry templates pass every result through it, and a body that
// builds a container or needs a failure path of its own converts its items
// with bind::to_py(value) (a Ref, null with the exception set).
//
//   std::string_view, std::string   str, decoded as strict UTF-8 (invalid
//                         bytes raise UnicodeDecodeError); a text in another
//                         encoding is decoded by its body
//   ByteView, Bytes, ByteBuffer, std::array<uint8_t, N>   bytes, copied
//   SharedBytes           bytes: the very object it was shared from when it
//                         covers it whole, else a copy (shared_bytes.hpp)
//   bool                  True or False
//   int8_t ... uint64_t   int, every width and sign (char and uint8_t too)
//   double, float         float
//   std::optional<T>      None when empty: not a failure, so a body that can
//                         fail returns Ref and converts with to_py
//   std::variant<T...>    the alternative it holds; std::monostate is None
//   std::pair, std::tuple a tuple of the items, converted in order
//   std::vector<T>        a list of the items, converted in order (Bytes, a
//                         vector of uint8_t, is bytes as above); a list of any
//                         other range through bind::list_of(range, item)
//   Ref                   the object itself (null: failure)

#include <Python.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <qx/base/bytes.hpp>

#include "bind/args.hpp"
#include "bind/class.hpp"
#include "bind/instance.hpp"
#include "bind/readers.hpp"

namespace qx::bind {

/// A list argument (list or subclass), borrowed for the call.
struct List {
  PyObject* obj = nullptr;
};

/// A dict argument (dict or subclass), borrowed for the call.
struct Dict {
  PyObject* obj = nullptr;
};

/// A tuple argument (tuple or subclass), borrowed for the call.
struct Tuple {
  PyObject* obj = nullptr;
};

/// An optional parameter for which None also means "left out".
template <class T>
struct OrNone : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
};

/// Converter<T>: kTypeName (for texts), accepts(obj) (the type test alone),
/// convert(obj, out) (false with the exception set), kOptional (a left-out
/// argument arrives as null).
template <class T>
struct Converter;

/// A byte string: a view of a bytes object (alive for the call) or bytes
/// copied from a bytearray or a sequence of ints.
class ByteString {
 public:
  [[nodiscard]] ByteView view() const noexcept { return copied_ ? owned_.view() : direct_; }
  [[nodiscard]] std::size_t size() const noexcept { return view().size(); }
  [[nodiscard]] Bytes to_bytes() const { return Bytes(view().begin(), view().end()); }

 private:
  friend struct Converter<ByteString>;
  ByteView direct_;
  ByteBuffer owned_;
  bool copied_ = false;
};

/// OverflowError "out of range integral type conversion attempted", the
/// error of the narrow integer converters (also for a body that checks an
/// int's range itself); false.
[[gnu::cold]] bool raise_int_range() noexcept;

namespace detail {
[[gnu::cold]] bool convert_bool_slow(PyObject* obj, bool& out) noexcept;
bool convert_long(PyObject* obj, long& out) noexcept;
/// As convert_long, but an int beyond a C long raises the range message too.
bool convert_narrow_long(PyObject* obj, long& out) noexcept;
bool convert_u64(PyObject* obj, std::uint64_t& out) noexcept;
static_assert(sizeof(long) == sizeof(std::int64_t), "LP64 only");

/// TypeError "Can't extract `str` to `Vec`"; false.
[[gnu::cold]] bool raise_str_to_vec() noexcept;
/// For a parameter that takes a sequence: a str raises "Can't extract `str`
/// to `Vec`", an object that is neither a list, a tuple nor an instance of
/// collections.abc.Sequence "'{}' object is not an instance of 'Sequence'".
/// The ABC is imported once per process; its isinstance test may run Python
/// code, whose errors pass through.
bool check_sequence(PyObject* obj);
/// Room to reserve for a sequence's items: its length, at most 4,096 (a
/// length is only a claim until the items are there); 0 when unknown. -1
/// with the error set when __len__ or __length_hint__ raised anything but
/// the TypeError of an object without a length.
Py_ssize_t reserve_hint(PyObject* seq) noexcept;
[[gnu::cold]] bool raise_tuple_length(std::size_t expected, Py_ssize_t got) noexcept;

/// Calls visit(item) (borrowed, alive during the call) for each item of a
/// sequence: a list step by step (ListReader), a tuple in place, anything
/// else through its iterator. False as soon as visit fails or iteration
/// raises.
template <class Visit>
bool for_each_item(PyObject* seq, Visit&& visit) {
  if (PyList_Check(seq)) {
    ListReader reader(seq);
    while (Ref item = reader.next()) {
      if (!visit(item.get())) return false;
    }
    return true;
  }
  if (PyTuple_Check(seq)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i) {
      if (!visit(PyTuple_GET_ITEM(seq, i))) return false;
    }
    return true;
  }
  Ref iter = Ref::steal(PyObject_GetIter(seq));
  if (!iter) return false;
  while (PyObject* next = PyIter_Next(iter.get())) {
    Ref item = Ref::steal(next);
    if (!visit(item.get())) return false;
  }
  return PyErr_Occurred() == nullptr;
}
}  // namespace detail

/// The bytes of a byte-string argument without a copy where it can: a bytes
/// object (or subclass) gives `direct` (valid while the object lives) and
/// `copied` false; a bytearray (copied inside its critical section) or a
/// sequence of ints 0..255 is appended to `copies` (so that many values can
/// share one buffer) and gives `copied` true. Errors as ByteString's.
[[nodiscard]] bool extract_byte_string(PyObject* obj, ByteView& direct, ByteBuffer& copies, bool& copied);

template <>
struct Converter<ByteView> {
  static constexpr std::string_view kTypeName = "bytes";
  static constexpr bool kOptional = false;
  static bool accepts(PyObject* obj) noexcept { return PyBytes_Check(obj); }
  static bool convert(PyObject* obj, ByteView& out) noexcept {
    if (!PyBytes_Check(obj)) [[unlikely]] return raise_type_mismatch(obj, kTypeName);
    // Bytes are immutable and the caller holds the object for the call.
    out = ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)),
                   static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    return true;
  }
};

template <>
struct Converter<std::string_view> {
  static constexpr std::string_view kTypeName = "str";
  static constexpr bool kOptional = false;
  static bool accepts(PyObject* obj) noexcept { return PyUnicode_Check(obj); }
  static bool convert(PyObject* obj, std::string_view& out) noexcept {
    if (!PyUnicode_Check(obj)) [[unlikely]] return raise_type_mismatch(obj, kTypeName);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) return false;  // lone surrogates: the interpreter's UnicodeEncodeError
    out = std::string_view(utf8, static_cast<std::size_t>(size));
    return true;
  }
};

template <>
struct Converter<std::string> {
  static constexpr std::string_view kTypeName = "str";
  static constexpr bool kOptional = false;
  static bool accepts(PyObject* obj) noexcept { return PyUnicode_Check(obj); }
  static bool convert(PyObject* obj, std::string& out) {
    std::string_view text;
    if (!Converter<std::string_view>::convert(obj, text)) return false;
    out.assign(text);
    return true;
  }
};

template <>
struct Converter<ByteString> {
  static constexpr std::string_view kTypeName = "bytes";
  static constexpr bool kOptional = false;
  static bool convert(PyObject* obj, ByteString& out) {
    return extract_byte_string(obj, out.direct_, out.owned_, out.copied_);
  }
};

template <>
struct Converter<bool> {
  static constexpr std::string_view kTypeName = "bool";
  static constexpr bool kOptional = false;
  static bool accepts(PyObject* obj) noexcept { return PyBool_Check(obj); }
  static bool convert(PyObject* obj, bool& out) noexcept {
    if (obj == Py_True) {
      out = true;
      return true;
    }
    if (obj == Py_False) {
      out = false;
      return true;
    }
    return detail::convert_bool_slow(obj, out);
  }
};

template <>
struct Converter<List> {
  static constexpr std::string_view kTypeName = "list";
  static constexpr bool kOptional = false;
  static bool accepts(PyObject* obj) noexcept { return PyList_Check(obj); }
  static bool convert(PyObject* obj, List& out) noexcept {
    if (!PyList_Check(obj)) [[unlikely]] return raise_type_mismatch(obj, kTypeName);
    out.obj = obj;
    return true;
  }
};

template <>
struct Converter<Dict> {
  static constexpr std::string_view kTypeName = "dict";
  static constexpr bool kOptional = false;
  static bool accepts(PyObject* obj) noexcept { return PyDict_Check(obj); }
  static bool convert(PyObject* obj, Dict& out) noexcept {
    if (!PyDict_Check(obj)) [[unlikely]] return raise_type_mismatch(obj, kTypeName);
    out.obj = obj;
    return true;
  }
};

template <>
struct Converter<Tuple> {
  static constexpr std::string_view kTypeName = "tuple";
  static constexpr bool kOptional = false;
  static bool accepts(PyObject* obj) noexcept { return PyTuple_Check(obj); }
  static bool convert(PyObject* obj, Tuple& out) noexcept {
    if (!PyTuple_Check(obj)) [[unlikely]] return raise_type_mismatch(obj, kTypeName);
    out.obj = obj;
    return true;
  }
};

template <class T>
  requires(!std::same_as<T, std::string_view> && !std::same_as<T, ByteView>)
struct Converter<std::vector<T>> {
  static constexpr std::string_view kTypeName = "Sequence";
  static constexpr bool kOptional = false;
  static bool convert(PyObject* obj, std::vector<T>& out) {
    if (!detail::check_sequence(obj)) return false;
    const Py_ssize_t hint = detail::reserve_hint(obj);
    if (hint < 0) return false;
    out.reserve(static_cast<std::size_t>(hint));
    return detail::for_each_item(obj, [&out](PyObject* item) { return Converter<T>::convert(item, out.emplace_back()); });
  }
};

template <class... T>
struct Converter<std::tuple<T...>> {
  static constexpr std::string_view kTypeName = "tuple";
  static constexpr bool kOptional = false;
  static bool accepts(PyObject* obj) noexcept { return PyTuple_Check(obj); }
  static bool convert(PyObject* obj, std::tuple<T...>& out) {
    if (!PyTuple_Check(obj)) [[unlikely]] return raise_type_mismatch(obj, kTypeName);
    if (PyTuple_GET_SIZE(obj) != static_cast<Py_ssize_t>(sizeof...(T))) [[unlikely]] {
      return detail::raise_tuple_length(sizeof...(T), PyTuple_GET_SIZE(obj));
    }
    return items(obj, out, std::index_sequence_for<T...>{});
  }

 private:
  template <std::size_t... I>
  static bool items(PyObject* obj, std::tuple<T...>& out, std::index_sequence<I...>) {
    return (Converter<T>::convert(PyTuple_GET_ITEM(obj, I), std::get<I>(out)) && ...);
  }
};

template <>
struct Converter<PyObject*> {
  static constexpr std::string_view kTypeName = "object";
  static constexpr bool kOptional = false;
  static bool accepts(PyObject*) noexcept { return true; }
  static bool convert(PyObject* obj, PyObject*& out) noexcept {
    out = obj;
    return true;
  }
};

template <>
struct Converter<std::monostate> {
  static constexpr std::string_view kTypeName = "None";
  static constexpr bool kOptional = false;
  static bool accepts(PyObject* obj) noexcept { return obj == Py_None; }
  static bool convert(PyObject* obj, std::monostate&) noexcept {
    return obj == Py_None ? true : raise_type_mismatch(obj, kTypeName);
  }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct Converter<T> {
  static constexpr std::string_view kTypeName = "int";
  static constexpr bool kOptional = false;
  static bool accepts(PyObject* obj) noexcept { return PyLong_Check(obj); }
  static bool convert(PyObject* obj, T& out) noexcept {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == sizeof(std::uint64_t)) {
      std::uint64_t wide = 0;
      if (!detail::convert_u64(obj, wide)) return false;
      out = static_cast<T>(wide);
      return true;
    } else {
      static_assert(sizeof(T) < sizeof(long) || std::is_signed_v<T>, "no converter for this integer type");
      long wide = 0;
      if constexpr (sizeof(T) < sizeof(long)) {
        if (!detail::convert_narrow_long(obj, wide)) return false;
      } else {
        if (!detail::convert_long(obj, wide)) return false;
      }
      if (wide < static_cast<long>(std::numeric_limits<T>::min()) ||
          wide > static_cast<long>(std::numeric_limits<T>::max())) {
        return raise_int_range();
      }
      out = static_cast<T>(wide);
      return true;
    }
  }
};

template <>
struct Converter<double> {
  static constexpr std::string_view kTypeName = "float";
  static constexpr bool kOptional = false;
  static bool accepts(PyObject* obj) noexcept { return PyFloat_Check(obj); }
  static bool convert(PyObject* obj, double& out) noexcept {
    out = PyFloat_AsDouble(obj);
    return !(out == -1.0 && PyErr_Occurred() != nullptr);
  }
};

template <BoundClass C, Access A>
struct Converter<Borrow<C, A>> {
  static constexpr std::string_view kTypeName = C::kClass.short_name();
  static constexpr bool kOptional = false;
  static bool accepts(PyObject* obj) { return PyObject_TypeCheck(obj, type_of<C>()); }
  static bool convert(PyObject* obj, Borrow<C, A>& out) {
    if (!accepts(obj)) [[unlikely]] return raise_type_mismatch(obj, kTypeName);
    out.take_or_panic(obj);
    return true;
  }
};

template <BoundClass C>
struct Converter<Obj<C>> {
  static constexpr std::string_view kTypeName = C::kClass.short_name();
  static constexpr bool kOptional = false;
  static bool accepts(PyObject* obj) { return PyObject_TypeCheck(obj, type_of<C>()); }
  static bool convert(PyObject* obj, Obj<C>& out) {
    if (!accepts(obj)) [[unlikely]] return raise_type_mismatch(obj, kTypeName);
    out = Obj<C>(obj);
    return true;
  }
};

template <class T>
struct Converter<std::optional<T>> {
  static constexpr std::string_view kTypeName = Converter<T>::kTypeName;
  static constexpr bool kOptional = true;
  static bool convert(PyObject* obj, std::optional<T>& out) {
    if (obj == nullptr) return true;
    return Converter<T>::convert(obj, out.emplace());
  }
};

template <class T>
struct Converter<OrNone<T>> {
  static constexpr std::string_view kTypeName = Converter<T>::kTypeName;
  static constexpr bool kOptional = true;
  static bool convert(PyObject* obj, OrNone<T>& out) {
    if (obj == nullptr || obj == Py_None) return true;
    return Converter<T>::convert(obj, out.emplace());
  }
};

namespace detail {

template <std::size_t N>
struct JoinedNames {
  std::array<char, N> text{};
  std::size_t size = 0;
  [[nodiscard]] constexpr std::string_view view() const { return {text.data(), size}; }
};

// "Cookies | dict | None", made at compile time.
template <class... T>
consteval auto join_type_names() {
  constexpr std::size_t total = ((Converter<T>::kTypeName.size() + 3) + ...);
  JoinedNames<total> out;
  bool first = true;
  auto append = [&](std::string_view name) {
    if (!first) {
      for (char c : std::string_view(" | ")) out.text[out.size++] = c;
    }
    first = false;
    for (char c : name) out.text[out.size++] = c;
  };
  (append(Converter<T>::kTypeName), ...);
  return out;
}

}  // namespace detail

template <class... T>
struct Converter<std::variant<T...>> {
  static constexpr auto kJoined = detail::join_type_names<T...>();
  static constexpr std::string_view kTypeName = kJoined.view();
  static constexpr bool kOptional = false;
  static bool accepts(PyObject* obj) { return (Converter<T>::accepts(obj) || ...); }
  static bool convert(PyObject* obj, std::variant<T...>& out) {
    return convert_at<0>(obj, out);
  }

 private:
  template <std::size_t I>
  static bool convert_at(PyObject* obj, std::variant<T...>& out) {
    if constexpr (I == sizeof...(T)) {
      return raise_type_mismatch(obj, kTypeName);
    } else {
      using Alt = std::variant_alternative_t<I, std::variant<T...>>;
      if (Converter<Alt>::accepts(obj)) return Converter<Alt>::convert(obj, out.template emplace<I>());
      return convert_at<I + 1>(obj, out);
    }
  }
};

// ---- results ----------------------------------------------------------------

/// ResultConverter<T>: convert(value) gives a new reference, or null with
/// the exception set. It never runs Python code.
template <class T>
struct ResultConverter;

/// A type a body may return (besides PyObject*, a new reference).
template <class T>
concept ConvertibleResult =
    requires(T value) { ResultConverter<std::remove_cvref_t<T>>::convert(std::forward<T>(value)); };

/// The Python value of a result, as the entry templates make it.
template <ConvertibleResult T>
[[nodiscard]] Ref to_py(T&& value) {
  return Ref::steal(ResultConverter<std::remove_cvref_t<T>>::convert(std::forward<T>(value)));
}

/// A new list of to_py(item(element)) for each element of `range` (sized:
/// range.size() elements), in order; the first failure stops the rest.
template <class Range, class Item>
[[nodiscard]] Ref list_of(const Range& range, Item&& item) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(range.size())));
  if (!list) return {};
  Py_ssize_t i = 0;
  for (const auto& element : range) {
    Ref converted = to_py(item(element));
    if (!converted) return {};
    PyList_SET_ITEM(list.get(), i++, converted.release());
  }
  return list;
}

template <>
struct ResultConverter<Ref> {
  static PyObject* convert(Ref&& object) noexcept { return object.release(); }
  static PyObject* convert(const Ref& object) noexcept { return Py_XNewRef(object.get()); }
};

template <>
struct ResultConverter<bool> {
  static PyObject* convert(bool value) noexcept { return Py_NewRef(value ? Py_True : Py_False); }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct ResultConverter<T> {
  static_assert(sizeof(T) <= sizeof(long long), "no result converter for this integer type");
  static PyObject* convert(T value) noexcept {
    if constexpr (std::is_signed_v<T>) {
      return PyLong_FromLongLong(value);
    } else {
      return PyLong_FromUnsignedLongLong(value);
    }
  }
};

template <std::floating_point T>
struct ResultConverter<T> {
  static_assert(sizeof(T) <= sizeof(double), "no result converter for this floating-point type");
  static PyObject* convert(T value) noexcept { return PyFloat_FromDouble(static_cast<double>(value)); }
};

template <>
struct ResultConverter<std::string_view> {
  static PyObject* convert(std::string_view text) noexcept {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  }
};

template <>
struct ResultConverter<std::string> : ResultConverter<std::string_view> {};

template <>
struct ResultConverter<ByteView> {
  static PyObject* convert(ByteView bytes) noexcept {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
  }
};

template <>
struct ResultConverter<Bytes> : ResultConverter<ByteView> {};

template <std::size_t N>
struct ResultConverter<std::array<std::uint8_t, N>> : ResultConverter<ByteView> {};

template <>
struct ResultConverter<ByteBuffer> {
  static PyObject* convert(const ByteBuffer& bytes) noexcept {
    return ResultConverter<ByteView>::convert(bytes.view());
  }
};

template <>
struct ResultConverter<std::monostate> {
  static PyObject* convert(std::monostate) noexcept { return Py_NewRef(Py_None); }
};

template <class T>
struct ResultConverter<std::optional<T>> {
  template <class O>
  static PyObject* convert(O&& value) {
    if (!value) return Py_NewRef(Py_None);
    return ResultConverter<T>::convert(*std::forward<O>(value));
  }
};

template <class... T>
struct ResultConverter<std::variant<T...>> {
  template <class V>
  static PyObject* convert(V&& value) {
    return std::visit(
        [](auto&& held) -> PyObject* {
          return ResultConverter<std::remove_cvref_t<decltype(held)>>::convert(std::forward<decltype(held)>(held));
        },
        std::forward<V>(value));
  }
};

namespace detail {
// The items converted in order, the first failure stopping the rest, then
// put into a new tuple.
template <class Items, std::size_t... I>
PyObject* tuple_to_py(Items&& items, std::index_sequence<I...>) {
  std::array<Ref, sizeof...(I)> converted;
  if (!(static_cast<bool>(converted[I] = to_py(std::get<I>(std::forward<Items>(items)))) && ...)) return nullptr;
  PyObject* tuple = PyTuple_New(sizeof...(I));
  if (tuple == nullptr) return nullptr;
  for (std::size_t i = 0; i < sizeof...(I); ++i) {
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), converted[i].release());
  }
  return tuple;
}
}  // namespace detail

template <class... T>
struct ResultConverter<std::tuple<T...>> {
  template <class Items>
  static PyObject* convert(Items&& items) {
    return detail::tuple_to_py(std::forward<Items>(items), std::index_sequence_for<T...>{});
  }
};

template <class A, class B>
struct ResultConverter<std::pair<A, B>> {
  template <class Items>
  static PyObject* convert(Items&& items) {
    return detail::tuple_to_py(std::forward<Items>(items), std::index_sequence<0, 1>{});
  }
};

template <class T>
struct ResultConverter<std::vector<T>> {
  static PyObject* convert(const std::vector<T>& items) {
    return list_of(items, [](const T& element) -> const T& { return element; }).release();
  }
};

}  // namespace qx::bind
