// qxpyobjects._qxobjects_testing: small members declared through the binding
// layer exactly as the real ones are, so the tests can reach every argument
// error, borrow conflict, slot family and failure path. Built for the tests
// and the benchmark only.
#include <Python.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <format>
#include <future>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <qx/base/bytes.hpp>
#include <qx/base/result.hpp>
#include <qx/prepare.hpp>

#include "bind/bind.hpp"
#include "testing/alloc_failure.hpp"
#include "testing/bridge_hooks.hpp"
#include "testing/cookies_hooks.hpp"
#include "container/containers.hpp"
#include "testing/payload_hooks.hpp"
#include "testing/recipe_example.hpp"
#include "typed/typed_functions.hpp"
#include "typed/typed_value.hpp"
#include "values/msgpack_codec.hpp"

namespace {

namespace bind = qx::bind;
using bind::Ref;

// ---- classes -------------------------------------------------------------------

// A plain class with every member family.
struct PyCounter {
  // No class flags: instances are mutable, and each method borrows the instance shared or
  // exclusive according to how it takes self.
  static constexpr bind::ClassInfo kClass{"qxpyobjects._qxobjects_testing.Counter"};
  static const bind::ClassDecl& decl();
  // The counter's only state. add, drain, absorb, the value setter, item assignment and iteration
  // all change it.
  std::int64_t value = 0;
};

// Frozen: no borrow flag at all.
struct PyFrozen {
  // kFrozen gives the class no borrow flag, so no member may take the instance by non-const
  // reference.
  static constexpr bind::ClassInfo kClass{"qxpyobjects._qxobjects_testing.Frozen", bind::kFrozen};
  static const bind::ClassDecl& decl();
  std::int64_t value = 0;
};

// Holds a Python reference: tracked by the garbage collector.
struct PyHolder {
  static constexpr bind::ClassInfo kClass{"qxpyobjects._qxobjects_testing.Holder"};
  static const bind::ClassDecl& decl();
  // The holder's own strong reference, None by default.
  Ref obj;
  // Reports the held reference to the garbage collector so that a cycle through the holder can be
  // found.
  int traverse(visitproc visit, void* arg) const { return obj.visit(visit, arg); }
  // Drops the reference when the collector breaks a cycle.
  void clear() noexcept { obj.reset(); }
};

// Python classes may derive from it.
struct PyBase {
  // kSubclassable lets Python classes derive from Base; type_name then reports the subclass rather
  // than Base.
  static constexpr bind::ClassInfo kClass{"qxpyobjects._qxobjects_testing.Base", bind::kSubclassable};
  static const bind::ClassDecl& decl();
  std::int64_t x = 0;
};

// No constructor: made by make_sealed() only.
struct PySealed {
  // The declaration installs no constructor, so instances come only from make_sealed.
  static constexpr bind::ClassInfo kClass{"qxpyobjects._qxobjects_testing.Sealed"};
  static const bind::ClassDecl& decl();
  std::int64_t value = 0;
};

// Bound to its creating thread.
struct PyUnsendable {
  static constexpr bind::ClassInfo kClass{"qxpyobjects._qxobjects_testing.Unsendable", bind::kUnsendable,
                                          "_qxobjects_testing::Unsendable"};
  static const bind::ClassDecl& decl();
  Ref obj;
};

// An awaitable whose value is ready: awaiting it never suspends. Holds the
// value once; `end` makes it end an `async for` instead.
struct PyReady {
  static constexpr bind::ClassInfo kClass{"qxpyobjects._qxobjects_testing.Ready"};
  static const bind::ClassDecl& decl();
  // value is what awaiting yields. end makes the instance stand for the end of async iteration.
  // taken is set by the first step, so the value is handed out at most once.
  Ref value;
  bool end = false;
  bool taken = false;
  int traverse(visitproc visit, void* arg) const { return value.visit(visit, arg); }
  void clear() noexcept { value.reset(); }
};

// An asynchronous iterator over texts, bound to its creating thread.
struct PyChunks {
  static constexpr bind::ClassInfo kClass{"qxpyobjects._qxobjects_testing.Chunks", bind::kUnsendable,
                                          "_qxobjects_testing::Chunks"};
  static const bind::ClassDecl& decl();
  // next indexes the item to hand out next; it equals items.size() once every item has been
  // produced.
  std::vector<std::string> items;
  std::size_t next = 0;
};

// Static methods only: no constructor, no state.
struct PyTools {
  static constexpr bind::ClassInfo kClass{"qxpyobjects._qxobjects_testing.Tools"};
  // No fields and no constructor: the only member is the static method shout.
  static const bind::ClassDecl& decl();
};

// An exception class of the module: made once, derived from ValueError.
struct TestingError {
  // The exception type is built once from this info and base(), then registered under the name
  // TestingError.
  static constexpr bind::ExceptionInfo kException{"_qxobjects_testing.TestingError",
                                                  "Ошибка для проверки привязок; подкласс ValueError."};
  // Because the base is ValueError, an `except ValueError` clause also catches TestingError.
  static PyObject* base() noexcept { return PyExc_ValueError; }
};

// ---- Counter ---------------------------------------------------------------------

PyCounter counter_new(std::optional<std::int64_t> start) { return PyCounter{start.value_or(0)}; }
std::int64_t counter_get(const PyCounter& self) { return self.value; }
// Adds n and returns the new value, so add(3) on a counter at 2 gives 5.
std::int64_t counter_add(PyCounter& self, std::int64_t n) {
  self.value += n;
  return self.value;
}
// The benchmark's trivial member: shared borrow, two arguments.
PyObject* counter_peek(const PyCounter&, PyObject* a, PyObject*) { return Py_NewRef(a); }
// Runs callback while self is held through a shared borrow (the const reference). A nested call on
// this counter that needs an exclusive borrow can therefore be refused.
Ref counter_with_shared(const PyCounter&, PyObject* callback) {
  return bind::checked(PyObject_CallNoArgs(callback));
}
// The same callback runner, but under an exclusive borrow, so even a nested shared borrow of this
// counter can collide.
Ref counter_with_exclusive(PyCounter&, PyObject* callback) { return bind::checked(PyObject_CallNoArgs(callback)); }
// other arrives as a shared borrow of a second Counter: a counter at 2 absorbing one at 5 becomes
// 7, and the other stays 5. The function is registered twice, once with the default order and once
// with bind::Order::kBorrowFirst as absorb_borrow_first.
void counter_absorb(PyCounter& self, const bind::Shared<PyCounter>& other) { self.value += other->value; }
// Takes the other counter's value, leaving it at zero: its exclusive borrow
// cannot be refused.
void counter_drain(PyCounter& self, const bind::Exclusive<PyCounter>& other) {
  // A counter at 1 draining one at 4 ends at 5, and the other ends at 0.
  self.value += other->value;
  other->value = 0;
}
// Static factory: make(7) builds a Counter at 7 without calling the constructor.
Ref counter_make(std::int64_t value) { return bind::new_instance(PyCounter{value}); }
std::int64_t counter_value(const PyCounter& self) { return self.value; }
void counter_set_value(PyCounter& self, std::int64_t value) { self.value = value; }
// Exposed as doubled, a getter with no setter, so it is read-only from Python.
std::int64_t counter_doubled(const PyCounter& self) { return self.value * 2; }
// A negative value has no length, so ValueError is set and -1 is returned, the slot's failure
// convention. Otherwise len() equals the value.
Py_ssize_t counter_len(const PyCounter& self) {
  if (self.value < 0) {
    bind::raise_value_error("negative counter has no length");
    return -1;
  }
  return static_cast<Py_ssize_t>(self.value);
}
// Zero is false; any other value, negative ones included, is true.
bool counter_bool(const PyCounter& self) { return self.value != 0; }
// Membership covers 0..value inclusive: 3 in Counter(3) is true, 4 and -1 are not, and a negative
// counter contains nothing.
bool counter_contains(const PyCounter& self, std::int64_t item) { return item >= 0 && item <= self.value; }
// Indexing by a string scales the value by the key's byte length, so with value 5, counter["ab"]
// is 10.
std::int64_t counter_getitem(const PyCounter& self, std::string_view key) {
  return static_cast<std::int64_t>(key.size()) * self.value;
}
// counter["x"] = n sets the value, del counter["x"] resets it.
void counter_setitem(PyCounter& self, std::string_view, std::optional<std::int64_t> value) {
  self.value = value.value_or(0);
}
// repr shows the current value, e.g. Counter(5).
std::string counter_repr(const PyCounter& self) { return std::format("Counter({})", self.value); }
// The counter is its own iterator. The same function also fills the await slot, so await uses the
// counter as its iterator too.
Ref counter_iter(const bind::Shared<PyCounter>& self) { return Ref::borrow(self.object()); }
// Counts down to zero, then ends.
Ref counter_next(PyCounter& self) {
  // An empty Ref ends the iteration. A counter at 3 yields 3, 2, 1 and is left at 0, so iterating
  // consumes the value.
  if (self.value <= 0) return {};
  return bind::to_py(self.value--);
}
Ref counter_compare(const PyCounter& self, PyObject* other, bind::CompareOp op) {
  // Only ints are compared; other operands get NotImplemented, and Python falls back to its
  // default handling.
  if (!PyLong_Check(other)) return Ref::borrow(Py_NotImplemented);
  std::int64_t rhs = 0;
  // An int outside the int64 range makes PyLong_AsInt64 fail, and the empty Ref passes its error
  // up.
  if (PyLong_AsInt64(other, &rhs) < 0) return {};
  bool result = false;
  switch (op) {
    case bind::CompareOp::kEq: result = self.value == rhs; break;
    case bind::CompareOp::kNe: result = self.value != rhs; break;
    case bind::CompareOp::kLt: result = self.value < rhs; break;
    // Only eq, ne and lt are declared in the richcompare entry below, so any other operator here
    // is an internal error.
    default: throw qx::InternalError("comparison operator not declared");
  }
  return Ref::borrow(result ? Py_True : Py_False);
}

constexpr char kCounterDoc[] = "Counter(start=0)\n--\n\nСчётчик для проверки привязок.";
constexpr char kGetDoc[] = "get($self)\n--\n\n";
constexpr char kAddDoc[] = "add($self, n)\n--\n\n";
constexpr char kPeekDoc[] = "peek($self, a, b)\n--\n\n";
constexpr char kWithSharedDoc[] = "with_shared($self, callback)\n--\n\n";
constexpr char kWithExclusiveDoc[] = "with_exclusive($self, callback)\n--\n\n";
constexpr char kAbsorbDoc[] = "absorb($self, other)\n--\n\n";
constexpr char kAbsorbBorrowFirstDoc[] = "absorb_borrow_first($self, other)\n--\n\n";
constexpr char kDrainDoc[] = "drain($self, other)\n--\n\n";
constexpr char kMakeDoc[] = "make(value)\n--\n\n";
constexpr char kValueDoc[] = "Текущее значение.";

// One member of each family: a constructor, methods, a static method, a property, a getter, the
// length, truth, membership, subscript, repr, iteration and await slots, and three comparisons.
const bind::ClassDecl& PyCounter::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyCounter, &counter_new, kCounterDoc>,
      bind::method<&counter_get, kGetDoc>,
      bind::method<&counter_add, kAddDoc>,
      bind::method<&counter_peek, kPeekDoc>,
      bind::method<&counter_with_shared, kWithSharedDoc>,
      bind::method<&counter_with_exclusive, kWithExclusiveDoc>,
      bind::method<&counter_absorb, kAbsorbDoc>,
      bind::method<&counter_absorb, kAbsorbBorrowFirstDoc, bind::Order::kBorrowFirst>,
      bind::method<&counter_drain, kDrainDoc>,
      bind::static_method<PyCounter, &counter_make, kMakeDoc>,
      bind::property<&counter_value, &counter_set_value, "value", "value", kValueDoc>,
      bind::getter<&counter_doubled, "doubled">,
      bind::slot<Py_mp_length, &counter_len>,
      bind::slot<Py_nb_bool, &counter_bool>,
      bind::slot<Py_sq_contains, &counter_contains, "item">,
      bind::slot<Py_mp_subscript, &counter_getitem>,
      bind::slot<Py_mp_ass_subscript, &counter_setitem>,
      bind::slot<Py_tp_repr, &counter_repr>,
      bind::slot<Py_tp_iter, &counter_iter>,
      bind::slot<Py_tp_iternext, &counter_next>,
      bind::slot<Py_am_await, &counter_iter>,
      bind::richcompare<&counter_compare, bind::kCompareEq | bind::kCompareNe | bind::kCompareLt>,
  };
  static constexpr bind::ClassDecl kDecl{kCounterDoc, kMembers};
  return kDecl;
}

// ---- Frozen ------------------------------------------------------------------------

PyFrozen frozen_new(std::int64_t value) { return PyFrozen{value}; }
std::int64_t frozen_value(const PyFrozen& self) { return self.value; }
// Frozen has no borrow flag, so nothing can conflict while callback runs, unlike Counter's
// with_shared and with_exclusive.
Ref frozen_with(const PyFrozen&, PyObject* callback) { return bind::checked(PyObject_CallNoArgs(callback)); }
PyObject* frozen_peek(const PyFrozen&, PyObject* a, PyObject*) { return Py_NewRef(a); }
// Only values are compared, so Frozen(1).same(Frozen(1)) is true for two distinct objects.
bool frozen_same(const PyFrozen& self, const bind::Shared<PyFrozen>& other) { return self.value == other->value; }

constexpr char kFrozenDoc[] = "Frozen(value)\n--\n\nНеизменяемый объект.";
constexpr char kFrozenWithDoc[] = "with_callback($self, callback)\n--\n\n";
constexpr char kFrozenSameDoc[] = "same($self, other)\n--\n\n";
constexpr char kFrozenPeekDoc[] = "peek($self, a, b)\n--\n\n";

// Every member takes the instance by const reference; there is no setter or mutating method.
const bind::ClassDecl& PyFrozen::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyFrozen, &frozen_new, kFrozenDoc>,
      bind::getter<&frozen_value, "value">,
      bind::method<&frozen_with, kFrozenWithDoc>,
      bind::method<&frozen_same, kFrozenSameDoc>,
      bind::method<&frozen_peek, kFrozenPeekDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kFrozenDoc, kMembers};
  return kDecl;
}

// ---- Holder ------------------------------------------------------------------------

PyHolder holder_new(bind::OrNone<PyObject*> obj) { return PyHolder{Ref::borrow(obj ? *obj : Py_None)}; }
// The holder keeps its own reference; the getter hands back the same object.
Ref holder_obj(const PyHolder& self) { return Ref::borrow(self.obj.get()); }
// Setting obj replaces the held reference with the given object, None included.
void holder_set_obj(PyHolder& self, PyObject* obj) { self.obj = Ref::borrow(obj); }

constexpr char kHolderDoc[] = "Holder(obj=None)\n--\n\nДержит ссылку на объект Python.";

const bind::ClassDecl& PyHolder::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyHolder, &holder_new, kHolderDoc>,
      bind::property<&holder_obj, &holder_set_obj, "obj", "obj">,
  };
  static constexpr bind::ClassDecl kDecl{kHolderDoc, kMembers};
  return kDecl;
}

// ---- Base --------------------------------------------------------------------------

PyBase base_new(std::int64_t x) { return PyBase{x}; }
std::int64_t base_x(const PyBase& self) { return self.x; }
// Reads the instance's actual type, so on a Python subclass of Base this returns the subclass's
// name, not "Base".
Ref base_type_name(const bind::Shared<PyBase>& self) { return Ref::steal(PyType_GetName(Py_TYPE(self.object()))); }

constexpr char kBaseDoc[] = "Base(x)\n--\n\nКласс, от которого можно наследовать.";
constexpr char kTypeNameDoc[] = "type_name($self)\n--\n\n";

const bind::ClassDecl& PyBase::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyBase, &base_new, kBaseDoc>,
      bind::getter<&base_x, "x">,
      bind::method<&base_type_name, kTypeNameDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kBaseDoc, kMembers};
  return kDecl;
}

// ---- Sealed ------------------------------------------------------------------------

std::int64_t sealed_value(const PySealed& self) { return self.value; }

constexpr char kSealedDoc[] = "Объект без конструктора.";

// With only a getter and no constructor entry, Python code cannot create a Sealed by calling the
// class.
const bind::ClassDecl& PySealed::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::getter<&sealed_value, "value">,
  };
  static constexpr bind::ClassDecl kDecl{kSealedDoc, kMembers};
  return kDecl;
}

// ---- Unsendable --------------------------------------------------------------------

PyUnsendable unsendable_new(PyObject* obj) { return PyUnsendable{Ref::borrow(obj)}; }
// touch reads the held object and poke does nothing; both serve only to enter an instance whose
// calls are bound to its creating thread.
Ref unsendable_touch(const PyUnsendable& self) { return Ref::borrow(self.obj.get()); }
void unsendable_poke(PyUnsendable&) {}

constexpr char kUnsendableDoc[] = "Unsendable(obj)\n--\n\nОбъект, привязанный к своему потоку.";
constexpr char kTouchDoc[] = "touch($self)\n--\n\n";
constexpr char kPokeDoc[] = "poke($self)\n--\n\n";

const bind::ClassDecl& PyUnsendable::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyUnsendable, &unsendable_new, kUnsendableDoc>,
      bind::method<&unsendable_touch, kTouchDoc>,
      bind::method<&unsendable_poke, kPokeDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kUnsendableDoc, kMembers};
  return kDecl;
}

// ---- Ready -------------------------------------------------------------------------

Ref make_ready(Ref value, bool end) { return bind::new_instance(PyReady{std::move(value), end, false}); }

// Fills both the await and the iter slot: a Ready is its own iterator.
Ref ready_self(const bind::Shared<PyReady>& self) { return Ref::borrow(self.object()); }

// Every call raises: StopIteration carrying the value (what `await` gives),
// StopAsyncIteration for the end marker, StopIteration(None) once taken.
PyObject* ready_next(PyReady& self) {
  // After the first step, every later call ends with a bare StopIteration.
  if (self.taken) {
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  // taken is set before the end branch, so an end marker is also given only once.
  self.taken = true;
  if (self.end) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return nullptr;
  }
  // The value is moved out of the instance. PyErr_SetObject keeps its own reference, so the local
  // Ref may release its reference on return.
  Ref value = std::move(self.value);
  PyErr_SetObject(PyExc_StopIteration, value.get());
  return nullptr;
}

constexpr char kReadyDoc[] = "Готовое значение для await.";

// No constructor: Ready instances come only from make_ready, which Chunks' anext calls.
const bind::ClassDecl& PyReady::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::slot<Py_am_await, &ready_self>,
      bind::slot<Py_tp_iter, &ready_self>,
      bind::slot<Py_tp_iternext, &ready_next>,
  };
  static constexpr bind::ClassDecl kDecl{kReadyDoc, kMembers};
  return kDecl;
}

// ---- Chunks ------------------------------------------------------------------------

PyChunks chunks_new(std::vector<std::string> items) { return PyChunks{std::move(items), 0}; }
Ref chunks_aiter(const bind::Shared<PyChunks>& self) { return Ref::borrow(self.object()); }
// Each __anext__ returns a Ready: either the next text as its awaited value, or the end marker
// once next reaches items.size(). So `async for` over Chunks(["a", "b"]) yields "a", then "b",
// then stops, and every later call gives another end marker.
Ref chunks_anext(PyChunks& self) {
  // The end marker carries no value; its next step raises StopAsyncIteration.
  if (self.next == self.items.size()) return make_ready({}, true);
  Ref text = bind::to_py(self.items[self.next++]);
  if (!text) return {};
  return make_ready(std::move(text), false);
}

constexpr char kChunksDoc[] = "Chunks(items)\n--\n\nАсинхронный итератор по строкам.";

const bind::ClassDecl& PyChunks::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyChunks, &chunks_new, kChunksDoc>,
      bind::slot<Py_am_aiter, &chunks_aiter>,
      bind::slot<Py_am_anext, &chunks_anext>,
  };
  static constexpr bind::ClassDecl kDecl{kChunksDoc, kMembers};
  return kDecl;
}

// ---- Tools -------------------------------------------------------------------------

std::string tools_shout(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII a–z change, so shout("héllo") leaves the bytes of é untouched and gives "HéLLO".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

constexpr char kToolsDoc[] = "Только статические методы.";
constexpr char kShoutDoc[] = "shout(text)\n--\n\n";

const bind::ClassDecl& PyTools::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::static_method<PyTools, &tools_shout, kShoutDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kToolsDoc, kMembers};
  return kDecl;
}

// ---- module functions -------------------------------------------------------------

Ref bytes_and_flag(qx::ByteView data, std::optional<bool> raw_str) {
  // raw_str defaults to false, so bytes_and_flag(b"ab") gives (b"ab", False). y# copies the bytes
  // into a new object.
  return Ref::steal(Py_BuildValue("(y#O)", reinterpret_cast<const char*>(data.data()),
                                  static_cast<Py_ssize_t>(data.size()), raw_str.value_or(false) ? Py_True : Py_False));
}

// PyTuple_Pack takes its own references, so a, b and c stay borrowed from the caller.
Ref three(PyObject* a, PyObject* b, PyObject* c) { return Ref::steal(PyTuple_Pack(3, a, b, c)); }

// The signature keywords(a, *, key, flag=False) makes key keyword-only and lets flag default to
// False.
Ref keywords(PyObject* a, PyObject* key, std::optional<bool> flag) {
  return Ref::steal(PyTuple_Pack(3, a, key, flag.value_or(false) ? Py_True : Py_False));
}

// key can only be passed by name, and it comes back as given.
Ref named(PyObject* key) { return Ref::borrow(key); }

// The benchmark's trivial function: one positional, one keyword argument.
std::size_t first(qx::ByteView data, std::optional<bool>) { return data.size(); }

// a and b are positional-only, and c defaults to None when omitted.
Ref positional(PyObject* a, PyObject* b, std::optional<PyObject*> c) {
  return Ref::steal(PyTuple_Pack(3, a, b, c.value_or(Py_None)));
}

using Either = std::variant<bind::Shared<PyCounter>, bind::Dict, std::monostate>;

// The shared converters for sequences, byte strings and tuples.
Ref sequences(std::optional<bind::ByteString> data, std::optional<std::vector<std::string>> names,
              std::optional<std::tuple<std::string_view, std::int64_t>> pair, std::optional<std::string> text,
              std::optional<bind::Tuple> items, std::optional<std::vector<std::uint16_t>> codes) {
  // Each argument that was given produces one key and omitted ones produce none, so
  // sequences(text="x") gives {"text": "x"}.
  Ref out = Ref::steal(PyDict_New());
  if (!out) return {};
  // put fails on a null value, which is a failed conversion, as well as on a failed insert.
  auto put = [&](const char* key, Ref value) { return value && PyDict_SetItemString(out.get(), key, value.get()) == 0; };
  // Once ok is false, && skips every later put, and the function returns an empty Ref.
  bool ok = true;
  if (data) ok = ok && put("data", bind::to_py(data->view()));
  if (names) {
    Ref list = Ref::steal(PyList_New(0));
    // If the list could not be made, ok is already false, so the loop's append is never tried.
    ok = ok && list;
    for (const std::string& name : *names) {
      Ref item = bind::to_py(name);
      ok = ok && item && PyList_Append(list.get(), item.get()) == 0;
    }
    ok = ok && put("names", std::move(list));
  }
  if (pair) ok = ok && put("pair", bind::to_py(*pair));
  if (text) ok = ok && put("text", bind::to_py(*text));
  // items is put back as the same tuple object it arrived as.
  if (items) ok = ok && put("items", Ref::borrow(items->obj));
  if (codes) {
    Ref list = Ref::steal(PyList_New(0));
    ok = ok && list;
    for (std::uint16_t code : *codes) {
      Ref item = bind::to_py(code);
      ok = ok && item && PyList_Append(list.get(), item.get()) == 0;
    }
    ok = ok && put("codes", std::move(list));
  }
  return ok ? std::move(out) : Ref();
}

// Every result converter once, as the items of one tuple.
using Results = std::tuple<std::string_view, std::string, qx::ByteView, qx::Bytes, std::array<std::uint8_t, 2>,
                           qx::ByteBuffer, qx::SharedBytes, bool, char, std::uint8_t, std::int8_t, std::int16_t,
                           std::uint16_t, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float, double,
                           std::optional<int>, std::optional<std::string>, std::variant<std::int64_t, std::uint64_t>,
                           std::variant<std::monostate, std::string>, std::pair<int, std::string_view>>;
// Each tuple item passes through a different result converter. The integer items are the extremes
// of their types, e.g. int8 min -128 and uint64 max 18446744073709551615, so the boundary
// conversions are visible from Python. The variant holds its uint64 alternative, and shared is
// passed through unchanged.
Results results(qx::SharedBytes shared) {
  // The view item points at static storage, which outlives the conversion of the result.
  static constexpr std::uint8_t kView[] = {'v', 'i', 'e', 'w'};
  qx::ByteBuffer buffer;
  buffer.append(std::string_view("buffer"));
  return {"view",
          std::string("owned"),
          qx::ByteView(kView),
          qx::Bytes{'o', 'w', 'n', 'e', 'd'},
          std::array<std::uint8_t, 2>{1, 2},
          std::move(buffer),
          std::move(shared),
          true,
          'A',
          std::uint8_t{255},
          std::numeric_limits<std::int8_t>::min(),
          std::numeric_limits<std::int16_t>::min(),
          std::numeric_limits<std::uint16_t>::max(),
          std::numeric_limits<std::int32_t>::min(),
          std::numeric_limits<std::uint32_t>::max(),
          std::numeric_limits<std::int64_t>::min(),
          std::numeric_limits<std::uint64_t>::max(),
          0.5F,
          1.25,
          std::nullopt,
          std::string("some"),
          std::numeric_limits<std::uint64_t>::max(),
          std::monostate{},
          std::pair<int, std::string_view>{7, "pair"}};
}

// A result read straight from bytes as text: strict UTF-8.
std::string_view text_result(qx::ByteView data) { return qx::as_text(data); }

// Raises the module's TestingError with text as its message.
Ref raise_testing_error(std::string_view text) { return bind::raise(bind::exception_type<TestingError>(), text); }

// The comparison slot of `cls` called directly with any object as self.
Ref call_richcompare(PyObject* cls, PyObject* self, PyObject* other) {
  // cls must be a type; a type whose comparison slot is null raises ValueError.
  if (!PyType_Check(cls)) return bind::raise_value_error("not a type");
  auto compare = reinterpret_cast<richcmpfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(cls), Py_tp_richcompare));
  if (compare == nullptr) return bind::raise_value_error("no comparison slot");
  // The operator is always Py_EQ, so call_richcompare(Counter, c, 3) asks Counter's slot whether c
  // == 3.
  return bind::checked(compare(self, other, Py_EQ));
}

// The codec as linked into this module, with this thread's `fail_after`-th
// C++ allocation failing (-1: none).
struct FailingAllocations {
  // The constructor arms the failure count for this thread and the destructor disarms it with -1.
  // The count therefore covers only the guarded codec call, and it is reset even when that call
  // throws.
  explicit FailingAllocations(std::int64_t n) noexcept { qx::py::testing::fail_allocation_after(n); }
  ~FailingAllocations() { qx::py::testing::fail_allocation_after(-1); }
  // Copying is deleted so that only one guard disarms the count.
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};
Ref codec_decode(qx::ByteView data, std::optional<std::int64_t> fail_after) {
  // fail_after defaults to -1, which means no allocation fails. The guard lives until the
  // conversion below has returned.
  FailingAllocations failing(fail_after.value_or(-1));
  return qx::py::msgpack_to_py(data, false);
}
Ref codec_encode(PyObject* obj, std::optional<std::int64_t> fail_after) {
  FailingAllocations failing(fail_after.value_or(-1));
  return qx::py::py_to_msgpack(obj);
}

// Process-wide once-cells whose filling runs `fill`, which may come back
// here on the same thread, or wait for other threads filling the same cell.
constinit std::array<bind::OncePtr, 4> once_cells;
// index chooses one of the four cells and defaults to 0; an index of 4 or more raises ValueError.
Ref once_cell(PyObject* fill, std::optional<std::uint8_t> index) {
  const std::size_t at = index.value_or(0);
  if (at >= once_cells.size()) return bind::raise(PyExc_ValueError, "no such once-cell");
  // The lambda hands the cell an owned reference through release() when fill returns an object.
  PyObject* value = once_cells[at].get([fill] { return bind::checked(PyObject_CallNoArgs(fill)).release(); });
  // A null value means fill raised, and its error passes up.
  if (value == nullptr) return {};
  // The cell keeps its reference, and the caller gets the same object.
  return Ref::borrow(value);
}

// Parks a reference to `obj` from a thread without a thread state, which then
// stays inside the release pool's lock for `seconds`, as a thread parking
// references at its exit does for a moment. Returns once the lock is held.
Ref hold_release_pool(PyObject* obj, double seconds) {
  // This extra reference is the one the background thread parks, so obj stays alive until the pool
  // releases it.
  Py_INCREF(obj);
  std::promise<void> locked;
  std::future<void> held = locked.get_future();
  // The promise moves into the detached thread, the only place that sets it.
  std::thread([obj, seconds, locked = std::move(locked)]() mutable {
    bind::defer_decref(obj);
    // Takes the pool's lock through its fork-time lock call, outside any fork, and keeps it for
    // the given seconds.
    bind::detail::release_pool->lock_for_fork();
    // The caller is signalled only once the lock is held.
    locked.set_value();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The lock is released by the same thread that took it, after the sleep.
    bind::detail::release_pool->unlock_after_fork();
  }).detach();
  // Waiting here ensures the pool is locked when Python regains control, so the caller's next step
  // meets a held lock.
  held.wait();
  return Ref::borrow(Py_None);
}

// Each parameter exercises one converter; the result shows what arrived.
Ref convert(std::optional<qx::ByteView> data, std::optional<std::string_view> text, std::optional<bool> flag,
            std::optional<bind::List> items, std::optional<bind::Dict> mapping, std::optional<std::int64_t> count,
            std::optional<std::uint64_t> size, std::optional<std::uint8_t> small, std::optional<double> ratio,
            std::optional<Either> either, bind::OrNone<std::string_view> label) {
  // Each argument that was given produces one key; label is always put, so the result always has a
  // "label" entry.
  Ref out = Ref::steal(PyDict_New());
  if (!out) return {};
  auto put = [&](const char* key, Ref value) { return value && PyDict_SetItemString(out.get(), key, value.get()) == 0; };
  bool ok = true;
  if (data) ok = ok && put("data", bind::to_py(*data));
  if (text) ok = ok && put("text", bind::to_py(*text));
  if (flag) ok = ok && put("flag", bind::to_py(*flag));
  if (items) ok = ok && put("items", Ref::borrow(items->obj));
  if (mapping) ok = ok && put("mapping", Ref::borrow(mapping->obj));
  if (count) ok = ok && put("count", bind::to_py(*count));
  if (size) ok = ok && put("size", bind::to_py(*size));
  if (small) ok = ok && put("small", bind::to_py(*small));
  if (ratio) ok = ok && put("ratio", bind::to_py(*ratio));
  if (either) {
    constexpr std::string_view kKinds[] = {"Counter", "dict", "None"};
    // index() picks the name: 0 for a Counter, 1 for a dict, 2 for the monostate, so
    // convert(either={}) records "dict".
    ok = ok && put("either", bind::to_py(kKinds[either->index()]));
  }
  ok = ok && put("label", bind::to_py(std::optional<std::string_view>(label)));
  return ok ? std::move(out) : Ref();
}

// The fail_* functions each end a call differently, for the layer's translation of each case: an
// InternalError, a bad_alloc, a thrown int, and a null return with no error set.
[[noreturn]] void fail_internal(std::string_view message) { throw qx::InternalError(std::string(message)); }
[[noreturn]] void fail_alloc() { throw std::bad_alloc(); }
[[noreturn]] void fail_unknown() { throw 42; }
PyObject* fail_silently() { return nullptr; }
// Returns fn's result, or passes fn's exception up through checked.
Ref call(PyObject* fn) { return bind::checked(PyObject_CallNoArgs(fn)); }
// Returns Python's failure as it is: the guard still resumes a PanicException.
Ref call_unchecked(PyObject* fn) { return Ref::steal(PyObject_CallNoArgs(fn)); }
void nothing() {}

// Runs fn with this thread's attach count set to `count` (a negative count
// forbids entering the module: -1 is the one a traverse function sets), so
// that fn's entry aborts the process.
Ref with_attach_count(std::int64_t count, PyObject* fn) {
  // std::exchange keeps the old count so it can be restored. The restore runs only if the call
  // returns.
  const long saved = std::exchange(bind::detail::attach_count, static_cast<long>(count));
  Ref result = Ref::steal(PyObject_CallNoArgs(fn));
  bind::detail::attach_count = saved;
  return result;
}

// The execution slot's work on any object, with a body that adds nothing.
Ref exec_module_on(PyObject* obj) {
  // The body returns 0, so any failure reported here comes from exec_module's own handling of obj.
  if (bind::exec_module(obj, [](PyObject*) { return 0; }) < 0) return {};
  return Ref::borrow(Py_None);
}

Ref module_add(PyObject* module, PyObject* name, PyObject* value) {
  // A negative return from the binding layer's module_add means the add failed and its error is
  // set; otherwise None is returned.
  if (bind::module_add(module, name, value) < 0) return {};
  return Ref::borrow(Py_None);
}

// The only way to a Sealed instance: new_instance builds it directly from the struct.
Ref make_sealed(std::int64_t value) { return bind::new_instance(PySealed{value}); }

// Drops a reference to obj on a thread that has no thread state: it is parked
// until the next entry into the module.
void park(PyObject* obj) {
  // The new reference is the one given up on the other thread, and the caller's reference is
  // untouched. join() waits until the thread has dropped it, so the reference is parked when park
  // returns.
  PyObject* owned = Py_NewRef(obj);
  std::thread([owned] { bind::release_anywhere(owned); }).join();
}

// What of the core's process-wide state exists, read without making any.
Ref prepared_state() {
  // The result dict has three bool keys: hash_key, crypto_algorithms and thread_exit_key.
  const qx::PreparedState state = qx::prepared_state();
  return Ref::steal(Py_BuildValue("{sOsOsO}", "hash_key", state.hash_key ? Py_True : Py_False, "crypto_algorithms",
                                  state.crypto_algorithms ? Py_True : Py_False, "thread_exit_key",
                                  state.thread_exit_key ? Py_True : Py_False));
}

// ---- typed values ----------------------------------------------------------------

// The reader the value bridge calls for ext 31..34, reachable without it.
Ref typed_ext_to_py(std::uint8_t type, qx::ByteView payload) {
  // A type outside the typed extension range raises ValueError before the reader sees the payload.
  if (!qx::py::is_typed_ext(type)) return bind::raise_value_error("not a typed extension type");
  return Ref::steal(qx::py::typed_ext_to_py(type, payload));
}

// What a TypedValue of the real module holds: (ext type, payload) or
// ("u256", bytes). Its instances share this layout: the struct is one
// declaration compiled into both modules.
Ref typed_value_parts(PyObject* obj) {
  // Looks up TypedValue in the real module, importing it if it is not loaded yet.
  Ref module = Ref::steal(PyImport_ImportModule("qxpyobjects._qxobjects"));
  if (!module) return {};
  Ref type = Ref::steal(PyObject_GetAttrString(module.get(), "TypedValue"));
  if (!type) return {};
  // An exact type match is required, so an instance of a subclass is refused with TypeError.
  if (Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(type.get())) {
    return bind::raise(PyExc_TypeError, "not a TypedValue");
  }
  // The object is read as PyTypedValue only after the exact type check above.
  const qx::Value& value = bind::instance_of<qx::py::PyTypedValue>(obj)->value.held;
  // A U256 value gives its bytes under the tag "u256"; every other value is read as an extension
  // and gives (type, payload).
  if (value.is(qx::ValueKind::U256)) {
    const auto& bytes = value.as_u256().bytes;
    return Ref::steal(Py_BuildValue("(sy#)", "u256", reinterpret_cast<const char*>(bytes.data()),
                                    static_cast<Py_ssize_t>(bytes.size())));
  }
  const auto& ext = value.as_ext();
  return Ref::steal(Py_BuildValue("(iy#)", static_cast<int>(ext.type), reinterpret_cast<const char*>(ext.payload.data()),
                                  static_cast<Py_ssize_t>(ext.payload.size())));
}

constexpr char kTypedExtToPyDoc[] = "typed_ext_to_py(type, payload)\n--\n\n";
constexpr char kTypedValuePartsDoc[] = "typed_value_parts(value)\n--\n\n";

constexpr char kBytesAndFlagDoc[] = "bytes_and_flag(data, raw_str=False)\n--\n\n";
constexpr char kThreeDoc[] = "three(a, b, c)\n--\n\n";
constexpr char kKeywordsDoc[] = "keywords(a, *, key, flag=False)\n--\n\n";
constexpr char kFirstDoc[] = "first(data, raw_str=False)\n--\n\n";
constexpr char kNamedDoc[] = "named(*, key)\n--\n\n";
constexpr char kPositionalDoc[] = "positional(a, b, /, c=None)\n--\n\n";
constexpr char kConvertDoc[] =
    "convert(data=None, text=None, flag=None, items=None, mapping=None, count=None, size=None, small=None, "
    "ratio=None, either=None, label=None)\n--\n\n";
constexpr char kFailInternalDoc[] = "fail_internal(message)\n--\n\n";
constexpr char kSequencesDoc[] =
    "sequences(data=None, names=None, pair=None, text=None, items=None, codes=None)\n--\n\n";
constexpr char kResultsDoc[] = "results(shared)\n--\n\n";
constexpr char kTextResultDoc[] = "text_result(data)\n--\n\n";
constexpr char kRaiseTestingErrorDoc[] = "raise_testing_error(text)\n--\n\n";
constexpr char kCallRichcompareDoc[] = "call_richcompare(cls, self, other)\n--\n\n";
constexpr char kOnceCellDoc[] = "once_cell(fill, cell=0)\n--\n\n";
constexpr char kHoldReleasePoolDoc[] = "hold_release_pool(obj, seconds)\n--\n\n";
constexpr char kCodecDecodeDoc[] = "codec_decode(data, fail_after=-1)\n--\n\n";
constexpr char kCodecEncodeDoc[] = "codec_encode(obj, fail_after=-1)\n--\n\n";
constexpr char kFailAllocDoc[] = "fail_alloc()\n--\n\n";
constexpr char kFailUnknownDoc[] = "fail_unknown()\n--\n\n";
constexpr char kFailSilentlyDoc[] = "fail_silently()\n--\n\n";
constexpr char kCallDoc[] = "call(fn)\n--\n\n";
constexpr char kCallUncheckedDoc[] = "call_unchecked(fn)\n--\n\n";
constexpr char kNothingDoc[] = "nothing()\n--\n\n";
constexpr char kWithAttachCountDoc[] = "with_attach_count(count, fn)\n--\n\n";
constexpr char kExecModuleOnDoc[] = "exec_module_on(obj)\n--\n\n";
constexpr char kModuleAddDoc[] = "module_add(module, name, value)\n--\n\n";
constexpr char kMakeSealedDoc[] = "make_sealed(value)\n--\n\n";
constexpr char kParkDoc[] = "park(obj)\n--\n\n";
constexpr char kPreparedStateDoc[] = "prepared_state()\n--\n\n";

using bind::AttributeKind;
using bind::Registration;

// Attributes are added to the module in this order, one step each, with the kind naming the step's
// family. ANSWER is added as the constant 42.
constexpr Registration kRegistrationOrder[] = {
    {"Counter", AttributeKind::kClass, bind::class_step<PyCounter>},
    {"Frozen", AttributeKind::kClass, bind::class_step<PyFrozen>},
    {"Holder", AttributeKind::kClass, bind::class_step<PyHolder>},
    {"Base", AttributeKind::kClass, bind::class_step<PyBase>},
    {"Sealed", AttributeKind::kClass, bind::class_step<PySealed>},
    {"Unsendable", AttributeKind::kClass, bind::class_step<PyUnsendable>},
    {"Ready", AttributeKind::kClass, bind::class_step<PyReady>},
    {"Chunks", AttributeKind::kClass, bind::class_step<PyChunks>},
    {"Tools", AttributeKind::kClass, bind::class_step<PyTools>},
    {"TestingError", AttributeKind::kException, bind::exception_step<TestingError>},
    {"Label", AttributeKind::kClass, bind::class_step<qx::py::PyLabel>},
    {"shout_all", AttributeKind::kFunction, bind::function_step<&qx::py::shout_all_def>},
    {"bytes_and_flag", AttributeKind::kFunction, bind::function_step<bind::function<&bytes_and_flag, kBytesAndFlagDoc>>},
    {"three", AttributeKind::kFunction, bind::function_step<bind::function<&three, kThreeDoc>>},
    {"keywords", AttributeKind::kFunction, bind::function_step<bind::function<&keywords, kKeywordsDoc>>},
    {"first", AttributeKind::kFunction, bind::function_step<bind::function<&first, kFirstDoc>>},
    {"named", AttributeKind::kFunction, bind::function_step<bind::function<&named, kNamedDoc>>},
    {"positional", AttributeKind::kFunction, bind::function_step<bind::function<&positional, kPositionalDoc>>},
    {"convert", AttributeKind::kFunction, bind::function_step<bind::function<&convert, kConvertDoc>>},
    {"sequences", AttributeKind::kFunction, bind::function_step<bind::function<&sequences, kSequencesDoc>>},
    {"results", AttributeKind::kFunction, bind::function_step<bind::function<&results, kResultsDoc>>},
    {"text_result", AttributeKind::kFunction, bind::function_step<bind::function<&text_result, kTextResultDoc>>},
    {"raise_testing_error", AttributeKind::kFunction,
     bind::function_step<bind::function<&raise_testing_error, kRaiseTestingErrorDoc>>},
    {"call_richcompare", AttributeKind::kFunction,
     bind::function_step<bind::function<&call_richcompare, kCallRichcompareDoc>>},
    {"once_cell", AttributeKind::kFunction, bind::function_step<bind::function<&once_cell, kOnceCellDoc>>},
    {"hold_release_pool", AttributeKind::kFunction,
     bind::function_step<bind::function<&hold_release_pool, kHoldReleasePoolDoc>>},
    {"codec_decode", AttributeKind::kFunction, bind::function_step<bind::function<&codec_decode, kCodecDecodeDoc>>},
    {"codec_encode", AttributeKind::kFunction, bind::function_step<bind::function<&codec_encode, kCodecEncodeDoc>>},
    {"fail_internal", AttributeKind::kFunction, bind::function_step<bind::function<&fail_internal, kFailInternalDoc>>},
    {"fail_alloc", AttributeKind::kFunction, bind::function_step<bind::function<&fail_alloc, kFailAllocDoc>>},
    {"fail_unknown", AttributeKind::kFunction, bind::function_step<bind::function<&fail_unknown, kFailUnknownDoc>>},
    {"fail_silently", AttributeKind::kFunction, bind::function_step<bind::function<&fail_silently, kFailSilentlyDoc>>},
    {"call", AttributeKind::kFunction, bind::function_step<bind::function<&call, kCallDoc>>},
    {"call_unchecked", AttributeKind::kFunction, bind::function_step<bind::function<&call_unchecked, kCallUncheckedDoc>>},
    {"nothing", AttributeKind::kFunction, bind::function_step<bind::function<&nothing, kNothingDoc>>},
    {"with_attach_count", AttributeKind::kFunction,
     bind::function_step<bind::function<&with_attach_count, kWithAttachCountDoc>>},
    {"exec_module_on", AttributeKind::kFunction, bind::function_step<bind::function<&exec_module_on, kExecModuleOnDoc>>},
    {"module_add", AttributeKind::kFunction, bind::function_step<bind::function<&module_add, kModuleAddDoc>>},
    {"make_sealed", AttributeKind::kFunction, bind::function_step<bind::function<&make_sealed, kMakeSealedDoc>>},
    {"park", AttributeKind::kFunction, bind::function_step<bind::function<&park, kParkDoc>>},
    {"prepared_state", AttributeKind::kFunction,
     bind::function_step<bind::function<&prepared_state, kPreparedStateDoc>>},
    {"typed_ext_to_py", AttributeKind::kFunction, bind::function_step<bind::function<&typed_ext_to_py, kTypedExtToPyDoc>>},
    {"typed_value_parts", AttributeKind::kFunction,
     bind::function_step<bind::function<&typed_value_parts, kTypedValuePartsDoc>>},
    {"to_value_dump", AttributeKind::kFunction, bind::function_step<&qx::py::testing::to_value_dump_def>},
    {"value_roundtrip", AttributeKind::kFunction, bind::function_step<&qx::py::testing::value_roundtrip_def>},
    {"map_value_from_msgpack", AttributeKind::kFunction,
     bind::function_step<&qx::py::testing::map_value_from_msgpack_def>},
    {"pairs_from_msgpack", AttributeKind::kFunction, bind::function_step<&qx::py::testing::pairs_from_msgpack_def>},
    {"dict_to_pairs_dump", AttributeKind::kFunction, bind::function_step<&qx::py::testing::dict_to_pairs_dump_def>},
    {"datetime_to_value_dump", AttributeKind::kFunction,
     bind::function_step<&qx::py::testing::datetime_to_value_dump_def>},
    {"encode_via_value", AttributeKind::kFunction, bind::function_step<&qx::py::testing::encode_via_value_def>},
    {"decode_via_value", AttributeKind::kFunction, bind::function_step<&qx::py::testing::decode_via_value_def>},
    {"int_words", AttributeKind::kFunction, bind::function_step<&qx::py::testing::int_words_def>},
    {"raise_wire_error", AttributeKind::kFunction, bind::function_step<&qx::py::testing::raise_wire_error_def>},
    // This module's own copy of the class: payload arguments made here are
    // instances of the type the hooks below test for.
    {"TempDataObject", AttributeKind::kClass, bind::class_step<qx::py::PyTempDataObject>},
    {"PayloadSource", AttributeKind::kClass, bind::class_step<qx::py::testing::PyPayloadSource>},
    {"payload_source", AttributeKind::kFunction, bind::function_step<&qx::py::testing::payload_source_def>},
    {"payload_iter", AttributeKind::kFunction, bind::function_step<&qx::py::testing::payload_iter_def>},
    {"to_payload", AttributeKind::kFunction, bind::function_step<&qx::py::testing::to_payload_def>},
    {"to_stream_source", AttributeKind::kFunction, bind::function_step<&qx::py::testing::to_stream_source_def>},
    {"IdentityOwner", AttributeKind::kClass, bind::class_step<qx::py::testing::PyIdentityOwner>},
    {"cookies_from_wire", AttributeKind::kFunction, bind::function_step<&qx::py::testing::cookies_from_wire_def>},
    {"cookies_to_dict_via_tree", AttributeKind::kFunction,
     bind::function_step<&qx::py::testing::cookies_to_dict_via_tree_def>},
    {"shield_zone", AttributeKind::kFunction, bind::function_step<&qx::py::testing::shield_zone_def>},
    {"UNUSED_CONSTANT", AttributeKind::kConstant, nullptr},
    {"ANSWER", AttributeKind::kConstant, bind::constant_step<42>},
};

// Adds every entry of kRegistrationOrder to the module in table order; a negative result reports
// failure.
int init_module(PyObject* module) { return bind::add_in_order(module, kRegistrationOrder); }
// The module's execution function, which runs init_module through bind::exec_module.
int module_exec(PyObject* module) { return bind::exec_module(module, &init_module); }

}  // namespace

// The definition is a function-local static, so it is built once and outlives every module object
// made from it; init() returns what Python's import machinery receives.
PyMODINIT_FUNC PyInit__qxobjects_testing() {
  static bind::ModuleDefinition definition(
      "_qxobjects_testing", "Члены для проверки слоя привязок (только для тестов).", &module_exec);
  return definition.init();
}
