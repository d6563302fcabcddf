#pragma once
// The binding layer: everything a class or module function needs to reach
// Python. Include this header alone.
//
// How to add a module function
//   Ref msgpack_decode(qx::ByteView data, std::optional<bool> raw_str);
//   constexpr char kMsgpackDecodeDoc[] = "msgpack_decode(data, raw_str=False)\n--\n\nДекодирует ...";
//   inline constexpr bind::FunctionDef kMsgpackDecode = bind::function<&msgpack_decode, kMsgpackDecodeDoc>;
// then fill its row of the registration table in module.cpp:
//   {"msgpack_decode", AttributeKind::kFunction, bind::function_step<kMsgpackDecode>},
//
// How to add a class (header):
//   struct PyCookies {
//     static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.Cookies"};  // + kFrozen, ...
//     static const bind::ClassDecl& decl();
//     qx::Cookies core;                      // the core value, owned by value
//   };
// (source):
//   std::optional<PyCookies> cookies_new(bind::OrNone<PyObject*> source);     // constructor
//   Ref cookies_get(const PyCookies& self, std::string_view key,             // shared borrow
//                   std::optional<PyObject*> default_);
//   Ref cookies_set(PyCookies& self, std::string_view key, PyObject* value);  // exclusive borrow
//   Py_ssize_t cookies_len(const PyCookies& self);
//   constexpr char kDoc[] = "Cookies(source=None)\n--\n\nНабор cookie ...";
//   constexpr char kGetDoc[] = "get($self, key, default=None)\n--\n\n";
//   constexpr char kSetDoc[] = "set($self, key, value)\n--\n\n";
//   const bind::ClassDecl& PyCookies::decl() {
//     static constexpr bind::Install kMembers[] = {
//         bind::constructor<PyCookies, &cookies_new, kDoc>,
//         bind::method<&cookies_get, kGetDoc>,
//         bind::method<&cookies_set, kSetDoc, bind::Order::kBorrowFirst>,
//         bind::slot<Py_mp_length, &cookies_len>,
//         bind::getter<&cookies_blob, "blob">,                      // read-only property
//         bind::property<&url_get, &url_set, "url", "url">,         // with setter; note names "url"
//         bind::richcompare<&cookies_cmp, bind::kCompareEq | bind::kCompareNe>,
//     };
//     static constexpr bind::ClassDecl kDecl{kDoc, kMembers};
//     return kDecl;
//   }
// and in module.cpp: {"Cookies", AttributeKind::kClass, bind::class_step<PyCookies>},
//
// Rules the templates enforce at compile time: the body's parameters match
// the docstring's text signature (an optional parameter is std::optional<T>
// or OrNone<T>, a required one is not); instance methods write $self first;
// a frozen class is never borrowed exclusively. The receiver's type chooses
// the borrow (const C& shared, C& exclusive, Obj<C> none; see entry.hpp);
// the parameter types choose the converters (see convert.hpp); the result is
// a new reference or null with the exception set (see entry.hpp for slots).
//
// Making instances from C++: bind::new_instance(PyCookies{...}) (or with a
// subtype first, for a subclassable class). A value holding Python
// references declares `int traverse(visitproc, void*) const` and
// `void clear() noexcept`, and the class joins the garbage collector.
// Internal failures: throw qx::InternalError (PanicException in Python).
// After calling Python code, pass the result through bind::checked(...) so a
// PanicException coming back is not swallowed.

#include "bind/args.hpp"
#include "bind/class.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "bind/guard.hpp"
#include "bind/instance.hpp"
#include "bind/module_util.hpp"
#include "bind/ref.hpp"
#include "bind/signature.hpp"
