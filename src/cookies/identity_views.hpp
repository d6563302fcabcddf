#pragma once
// QxClientView and QxObjectView: live views of the identity fields in the
// cookies of the object that owns them (a request). A view holds a strong
// reference to its owner and a table of the owner's operations; it copies
// and caches nothing, so it answers from the owner's state at every access.
// QxClientView writes through to the owner; QxObjectView only reads.
//
// An owner class gives its views an IdentityOwnerOps, most simply
// identity_owner_ops<PyOwner>() for a class with the three accessors of
// IdentityOwner below:
//
//   struct PyQXRequest {
//     ...
//     const qx::Cookies& identity_cookies() const { return request.cookies; }
//     qx::Cookies& identity_cookies() { return request.cookies; }
//     const std::optional<qx::PeerIdentity>& identity_peer() const { return request.peer; }
//   };
//   Ref request_client(bind::Obj<PyQXRequest> self) {
//     return make_client_view(self.get(), identity_owner_ops<PyQXRequest>());
//   }
//
// The owner's borrows are taken as internal assertions (bind::Shared /
// bind::Exclusive with take_or_panic): a getter while the owner is held
// exclusively, or a setter while it is held at all, raises PanicException
// ("Already mutably borrowed: ..." / "Already borrowed: ...").

#include <Python.h>

#include <concepts>
#include <optional>

#include <qx/base/result.hpp>
#include <qx/base/wire_error.hpp>
#include <qx/cookies/cookies.hpp>
#include <qx/cookies/identity.hpp>

#include "bind/bind.hpp"

namespace qx::py {

/// What a view reads: the owner's cookies (the blob shared) and its peer
/// identity, copied under the owner's shared borrow.
struct IdentitySnapshot {
  qx::Cookies cookies;
  std::optional<qx::PeerIdentity> peer;
};

/// A change of the owner's cookies, run under its exclusive borrow.
using CookieEdit = Status<WireError> (*)(qx::Cookies& cookies, const void* arg);

/// How a view reaches its owner. Both functions throw qx::InternalError
/// (PanicException) when the owner's borrow is refused.
struct IdentityOwnerOps {
  IdentitySnapshot (*read)(PyObject* owner);
  Status<WireError> (*edit)(PyObject* owner, CookieEdit edit, const void* arg);
};

/// A binding struct whose identity fields a view can reach.
template <class C>
concept IdentityOwner = bind::BoundClass<C> && requires(const C& c, C& m) {
  { c.identity_cookies() } -> std::same_as<const qx::Cookies&>;
  { m.identity_cookies() } -> std::same_as<qx::Cookies&>;
  { c.identity_peer() } -> std::same_as<const std::optional<qx::PeerIdentity>&>;
};

template <IdentityOwner C>
[[nodiscard]] const IdentityOwnerOps& identity_owner_ops() noexcept {
  static constexpr IdentityOwnerOps kOps{
      [](PyObject* owner) {
        bind::Shared<C> held;
        held.take_or_panic(owner);
        return IdentitySnapshot{held->identity_cookies(), held->identity_peer()};
      },
      [](PyObject* owner, CookieEdit edit, const void* arg) {
        bind::Exclusive<C> held;
        held.take_or_panic(owner);
        return edit(held->identity_cookies(), arg);
      },
  };
  return kOps;
}

struct PyQxClientView {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.QxClientView"};
  static const bind::ClassDecl& decl();
  bind::Ref owner;
  const IdentityOwnerOps* ops = nullptr;
  int traverse(visitproc visit, void* arg) const { return owner.visit(visit, arg); }
  void clear() noexcept { owner.reset(); }
};

struct PyQxObjectView {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.QxObjectView"};
  static const bind::ClassDecl& decl();
  bind::Ref owner;
  const IdentityOwnerOps* ops = nullptr;
  int traverse(visitproc visit, void* arg) const { return owner.visit(visit, arg); }
  void clear() noexcept { owner.reset(); }
};

/// A new QxClientView / QxObjectView of `owner` (a new one on every call).
[[nodiscard]] bind::Ref make_client_view(PyObject* owner, const IdentityOwnerOps& ops);
[[nodiscard]] bind::Ref make_object_view(PyObject* owner, const IdentityOwnerOps& ops);

}  // namespace qx::py
