#pragma once
// The binding layer: everything a class or a module function needs to reach
// Python. Include this header alone.
//
// ==== Where things go ========================================================
// src/<area>/ holds one area of the module (values, typed, crypto, url,
// cookies, container, payload, frames, tools, ...), mirroring
// core/src/<concern>/: each class's binding struct in a header of its area,
// its members in the matching source. A module function's body and
// docstring live in its area's source; the area's header declares
// `PyMethodDef* <name>_def() noexcept` for the registration table. Every
// attribute joins the module through one row of the table in module.cpp.
//
// ==== A class and a module function: the worked example ======================
// (compiled and tested as src/testing/recipe_example.cpp)
//
// 1. The binding struct (header): the Python name ("{module}.{Name}": the
//    module shown as __module__), the flags, and the core value, owned by
//    value. Flags, combined with |: bind::kFrozen (immutable after
//    construction, no borrow flag; members only read), bind::kUnsendable
//    (usable only on the creating thread; give the name used in its error
//    texts as the third field), bind::kSubclassable (Python may derive
//    from it).
//
//      struct PyLabel {
//        static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.Label"};
//        static const bind::ClassDecl& decl();
//        std::string text;
//        std::uint64_t width = 0;
//      };
//
// 2. The bodies (source): plain functions on typed arguments. The first
//    parameter of a member is its receiver; its type chooses the borrow:
//      const PyLabel&                 shared borrow (readers)
//      PyLabel&                       exclusive borrow (changers, and readers
//                                     that fill a cache or decode in place)
//      bind::Shared<PyLabel>, bind::Exclusive<PyLabel>   the same, with
//                                     .object() (the Python object)
//      bind::Obj<PyLabel>             no borrow
//    A refused receiver borrow raises RuntimeError "Already mutably borrowed"
//    (shared) / "Already borrowed" (exclusive). The other parameters are the
//    arguments in the order of the text signature; their types choose the
//    converters (convert.hpp: str, bytes, ByteString, ints through __index__,
//    sequences, tuples, instances of the module's classes, ...). A required
//    parameter is T; an optional one std::optional<T> (nullopt when left out)
//    or bind::OrNone<T> (left out or None). A conversion failure keeps its
//    exception and gains the note "while processing '{name}'". The result is
//    what the body naturally has, converted by the binding layer while the
//    receiver and the arguments are still held (so a view into them is
//    fine): std::string_view / std::string (str, strict UTF-8), ByteView /
//    SharedBytes (bytes), integers of any width, double, bool,
//    std::optional<T> (None when empty), tuples (convert.hpp: result
//    converters); void is None. A body that builds an object or can fail
//    returns Ref or PyObject* (null = failure, exception set), and converts
//    the values it puts in with bind::to_py(value).
//
//      PyLabel label_new(std::string_view text, bind::OrNone<std::uint64_t> width);     // constructor
//      Ref label_join(std::vector<std::string> parts);           // static: bind::new_instance(PyLabel{...})
//      std::string label_repeat(const PyLabel& self, std::optional<std::uint8_t> times);  // method, shared
//      std::string_view label_text(const PyLabel& self);         // getter (and __str__)
//      std::uint64_t label_width(const PyLabel& self);           // getter ...
//      void label_set_width(PyLabel& self, std::uint64_t width); // ... and its setter, exclusive
//      std::size_t label_len(const PyLabel& self);               // __len__
//      bool label_contains(const PyLabel& self, std::string_view part);   // __contains__
//      Ref label_repr(const PyLabel& self);                      // __repr__
//      Ref label_compare(const PyLabel& self, PyObject* other, bind::CompareOp op);  // __eq__, __ne__
//      Ref shout_all(std::vector<std::string> texts, std::optional<bool> loud);      // module function
//
// 3. The docstrings: a method's starts with its text signature and "--",
//    $self first ("repeat($self, times=2)\n--\n\n..."); a static method's and
//    a module function's without $self; the class's with the constructor's
//    signature, or its text alone when it has no constructor. The parameter
//    names and which of them are optional are read from the signature at
//    compile time, and a body that does not match it does not compile.
//
//      constexpr char kLabelDoc[] = "Label(text, width=None)\n--\n\nПодпись с шириной.";
//      constexpr char kJoinDoc[] = "join(parts)\n--\n\nСклеивает части в одну подпись.";
//      constexpr char kRepeatDoc[] = "repeat($self, times=2)\n--\n\n";
//      constexpr char kWidthDoc[] = "Ширина подписи.";    // a property's text alone
//      constexpr char kShoutAllDoc[] = "shout_all(texts, loud=True)\n--\n\n...";
//
// 4. The member table and the function's definition:
//
//      const bind::ClassDecl& PyLabel::decl() {
//        static constexpr bind::Install kMembers[] = {
//            bind::constructor<PyLabel, &label_new, kLabelDoc>,
//            bind::static_method<PyLabel, &label_join, kJoinDoc>,
//            bind::method<&label_repeat, kRepeatDoc>,
//            bind::getter<&label_text, "text">,
//            bind::property<&label_width, &label_set_width, "width", "v", kWidthDoc>,  // note names "v"
//            bind::slot<Py_mp_length, &label_len>,
//            bind::slot<Py_sq_contains, &label_contains, "part">,
//            bind::slot<Py_tp_repr, &label_repr>,
//            bind::slot<Py_tp_str, &label_text>,
//            bind::richcompare<&label_compare, bind::kCompareEq | bind::kCompareNe>,
//        };
//        static constexpr bind::ClassDecl kDecl{kLabelDoc, kMembers};
//        return kDecl;
//      }
//      PyMethodDef* shout_all_def() noexcept { return bind::function<&shout_all, kShoutAllDoc>(); }
//
// 5. The rows of the registration table (module.cpp), in their fixed place:
//      {"Label", AttributeKind::kClass, bind::class_step<py::PyLabel>},
//      {"shout_all", AttributeKind::kFunction, bind::function_step<&py::shout_all_def>},
//    and bind::exception_step<E> for an exception class (exception.hpp),
//    bind::constant_step<5> for an int constant.
//
// ==== Every member family ====================================================
//   constructor<C, &f, Doc, Order>  tp_new. f(args...) returns C, std::optional<C>
//        (empty = failure) or Ref; a subclassable class's f takes the
//        PyTypeObject* to allocate first (a Python subclass) and returns C.
//   method<&f, Doc, Order>          f(receiver, args...); a method without
//        parameters is called without arguments (METH_NOARGS).
//   static_method<C, &f, Doc>       f(args...): no receiver, no borrow.
//   getter<&f, "name", Doc>         f(receiver): a read-only property
//        (assigning or deleting raises the interpreter's AttributeError).
//   property<&get, &set, "name", "param", Doc, Order>  set(receiver, T value)
//        returns void or int (-1 = failure); "param" names the value in the
//        conversion note; deleting raises AttributeError "property has no
//        deleter".
//   slot<Slot, &f, "key", "value", Order>  the protocol slots (a result: Ref,
//        PyObject* or a converted value, as a method's):
//     Py_tp_repr, Py_tp_str, Py_tp_iter, Py_am_await, Py_am_aiter, Py_am_anext
//        f(receiver) -> result
//     Py_tp_iternext   f(receiver) -> Ref: null without an exception ends the
//        iteration; null with StopIteration(value) or StopAsyncIteration set
//        raises it (an awaitable whose value is ready: __await__ and __iter__
//        return self, __next__ raises StopIteration carrying the value)
//     Py_mp_length     f(receiver) -> std::size_t, or Py_ssize_t (-1 = failure)
//     Py_nb_bool       f(receiver) -> bool, or int (-1 = failure)
//     Py_mp_subscript  f(receiver, K key) -> result                 __getitem__
//     Py_sq_contains   f(receiver, T item) -> bool, or int         __contains__
//     Py_mp_ass_subscript  f(receiver, K key, std::optional<T> value) -> void
//        or int; the value is empty for `del obj[key]`       __setitem__ and
//        __delitem__ in one body
//     "key" and "value" name the slot's arguments in conversion notes.
//   richcompare<&f, bind::kCompareEq | ...>  f(receiver, PyObject* other,
//        bind::CompareOp op) -> Ref. Operators not listed, and a receiver
//        that is not an instance, give NotImplemented. A class with a
//        comparison and no hash is unhashable; one without compares and
//        hashes by identity.
// Order::kConvertFirst (the default) converts the arguments before taking
// the receiver's borrow; Order::kBorrowFirst the other way round.
// The number protocol's binary slots (nb_add, ...) are not supported: the
// interpreter calls them with a foreign object as the receiver.
//
// ==== Instances and classes ==================================================
// - Every class is immutable from Python (its attributes cannot be set or
//   deleted), has no __dict__ and no weak references; a class without a
//   constructor cannot be instantiated from Python.
// - New instances from C++: bind::new_instance(PyLabel{...}), or
//   bind::new_instance(subtype, PyResponse{...}) in a subclassable class's
//   constructor; bind::new_default_instance<PyLabel>() for a body that fills
//   the new value in place. Static methods sit in the class dict as plain
//   builtin functions (no staticmethod wrapper), which read the same.
// - Another object as an instance of a class: a parameter of type
//   bind::Shared<C> / bind::Exclusive<C> (borrowed for the call) or
//   bind::Obj<C> (not borrowed); in a body bind::instance<C>(obj) (a Python
//   subclass counts) or bind::exact_instance<C>(obj) (it does not) give an
//   Obj<C>, empty when obj is not one; Obj<C>::value() reads a frozen one.
//   Such borrows of another object cannot be refused: a conflict is
//   PanicException "Already mutably borrowed: PyBorrowError" (shared) or
//   "Already borrowed: PyBorrowMutError" (exclusive); take one in a body with
//   bind::Shared<C> b; b.take_or_panic(obj).
// - A value holding Python references (a view holding its request) declares
//   `int traverse(visitproc, void*) const` and `void clear() noexcept`: the
//   class then joins the garbage collector. If the value only ever gets its
//   references when it is built (never from a member later), it may also
//   declare `bool holds_python_references() const noexcept`: an instance of
//   the class itself whose value holds none is then left untracked, and any
//   instance whose value holds none is released without running Python code.
//
// ==== Errors ==================================================================
// - A message of the module's own: `return bind::raise(PyExc_TypeError,
//   "...");` (errors.hpp; any exception class, the text as UTF-8, built with
//   std::format when it has values), which converts to the failure value of
//   a body returning Ref or PyObject*, of a constructor returning
//   std::optional<C> and of a helper returning std::optional<T> (a body's
//   empty optional result is None, not a failure). PyErr_Format only for a
//   text that shows a Python object (%U, %R).
// - Python's own: set the exception and return the failure value.
// - Core errors: the mappers of errors.hpp, one per core error type
//   (`return bind::wire_error_to_pyerr(result.error());`); a new core error
//   type gets its mapper there, next to its siblings.
// - Broken invariants: throw qx::InternalError (PanicException in Python);
//   std::bad_alloc becomes MemoryError.
// - After calling Python code, pass its result through bind::checked(...), so
//   that a PanicException coming back is not swallowed.
// - Exception classes of the module: exception.hpp.
//
// ==== Python containers, shared state =========================================
// - A list or dict that the body converts item by item is read with
//   bind::ListReader / bind::DictReader (readers.hpp): one step at a time in
//   the object's critical section, the two PanicExceptions for a dict that
//   changed. Anything else that must be read whole under the object's lock
//   (a bytearray copied) takes a bind::CriticalSection (never the
//   Py_BEGIN/END_CRITICAL_SECTION macro pair: it stays locked when a C++
//   exception leaves).
// - A blocking call that needs no Python object (a file read) runs inside
//   bind::without_thread_state (thread_state.hpp), its inputs copied first.
// - A module imported while the module runs goes through
//   bind::import_module or bind::import_capsule (imports.hpp): a Ctrl-C
//   arriving during the import reaches the caller as KeyboardInterrupt.
// - Objects made once per process: bind::OncePtr (once.hpp), interned names
//   with bind::interned. Per-thread objects: qx::ThreadSlot<T>
//   (qx/base/thread_slot.hpp), never a thread_local of their own: the
//   module's static TLS stays three words. A call made after the thread's
//   objects are destroyed (from a late destructor) works without them:
//   ThreadSlot<T>::get_or gives it an object of its own. No lock a thread
//   may hold while it has no thread state, unless it is held across fork()
//   (release_pool.hpp).
// - No object of static storage with a destructor: threads may still run
//   after exit() has begun, so process-wide C++ objects live in a
//   qx::Lifelong and are never destroyed. Nor a function-local static that
//   a call makes first (a fork() could copy it half made): the core's
//   process-wide state is made at import by qx::prepare().
// - The module's process-wide objects belong to the first interpreter that
//   imports it; any other interpreter's import fails with ImportError, and so
//   does any import after that interpreter has been finalized. A reference
//   the module drops outside a call goes through bind::release_anywhere,
//   which releases it only under a thread state of that interpreter.

#include "bind/args.hpp"
#include "bind/class.hpp"
#include "bind/convert.hpp"
#include "bind/critical_section.hpp"
#include "bind/entry.hpp"
#include "bind/errors.hpp"
#include "bind/exception.hpp"
#include "bind/guard.hpp"
#include "bind/imports.hpp"
#include "bind/instance.hpp"
#include "bind/module_util.hpp"
#include "bind/readers.hpp"
#include "bind/ref.hpp"
#include "bind/shared_bytes.hpp"
#include "bind/signature.hpp"
#include "bind/thread_state.hpp"
