/*
 * Test-only Python members for cookie sets and identity views. IdentityOwner holds cookies and an
 * optional peer and plays the request for make_client_view and make_object_view, which reach it
 * through identity_owner_ops. with_shared and with_exclusive run a callback while the owner is
 * borrowed, so tests can make the views' own borrows collide. The free functions build cookies
 * from received bytes, with or without the received-blob check, or report the shield zone.
 */
#include "testing/cookies_hooks.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <format>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "cookies/cookies.hpp"
#include "cookies/identity_views.hpp"

namespace qx::py::testing {

namespace {

using bind::Ref;

using AddrArg = std::variant<std::tuple<std::string, std::uint16_t>, std::monostate>;
using PeerArg = std::tuple<std::string, std::int64_t, AddrArg>;

// The address of an (ip, port) pair; ValueError for text that is no address.
std::optional<qx::SocketAddress> parse_address(const std::string& ip, std::uint16_t port) {
  std::array<std::uint8_t, 4> v4{};
  // The text is tried as IPv4 first, then as IPv6.
  if (inet_pton(AF_INET, ip.c_str(), v4.data()) == 1) return qx::SocketAddress::v4(v4, port);
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, ip.c_str(), v6.data()) == 1) return qx::SocketAddress::v6(v6, port);
  // Raises ValueError and gives nullopt, which the caller passes on as failure.
  return bind::raise_value_error(std::format("not an IP address: {}", ip));
}

std::optional<PyIdentityOwner> owner_new(std::optional<PyObject*> cookies, bind::OrNone<PeerArg> peer) {
  // An absent cookies argument goes to py_to_cookies as null.
  auto converted = py_to_cookies(cookies.value_or(nullptr));
  if (!converted) return std::nullopt;
  PyIdentityOwner owner{std::move(*converted), std::nullopt};
  if (peer) {
    auto& [domain, client_type, addr] = *peer;
    // The peer starts without an address and gets one only when the third item is an (ip, port)
    // pair, not None.
    owner.peer = qx::PeerIdentity{domain, client_type, std::nullopt};
    if (const auto* pair = std::get_if<0>(&addr)) {
      auto address = parse_address(std::get<0>(*pair), std::get<1>(*pair));
      if (!address) return std::nullopt;
      owner.peer->address = *address;
    }
  }
  return owner;
}

// Neither view getter borrows the owner: the views do, at every access.
Ref owner_client(bind::Obj<PyIdentityOwner> self) {
  // The owner object itself is passed, not its fields, so the view sees later changes made to the
  // owner.
  return make_client_view(self.get(), identity_owner_ops<PyIdentityOwner>());
}
Ref owner_object(bind::Obj<PyIdentityOwner> self) {
  return make_object_view(self.get(), identity_owner_ops<PyIdentityOwner>());
}

Ref owner_cookies(const PyIdentityOwner& self) { return new_cookies(self.cookies); }

Ref owner_assembly_server(PyIdentityOwner& self) {
  // Runs the core check on the owner's current cookies and peer: a wire error becomes an
  // exception, success gives None.
  if (auto st = qx::assembly_server(self.cookies, self.peer); !st) return bind::wire_error_to_pyerr(st.error());
  return Ref::borrow(Py_None);
}

Ref owner_with_shared(const PyIdentityOwner&, PyObject* callback) {
  // The two hooks differ only in a const or mutable self, which decides whether a shared or an
  // exclusive borrow of the owner is held while the callback runs.
  return bind::checked(PyObject_CallNoArgs(callback));
}
Ref owner_with_exclusive(PyIdentityOwner&, PyObject* callback) {
  return bind::checked(PyObject_CallNoArgs(callback));
}

Ref cookies_from_wire(ByteView data) {
  // The bytes are checked first, and only then copied into a Cookies.
  if (auto st = qx::validate_cookie_bytes(data); !st) return bind::wire_error_to_pyerr(st.error());
  return new_cookies(qx::Cookies(SharedBytes::copy_of(data)));
}

// Unlike cookies_from_wire, the bytes are not checked before the tree conversion.
Ref to_dict_via_tree(ByteView data) { return cookies_to_dict_via_tree(qx::Cookies(SharedBytes::copy_of(data))); }

std::string_view shield_zone() { return qx::shield_zone(); }

constexpr char kOwnerDoc[] =
    "IdentityOwner(cookies=None, peer=None)\n--\n\n"
    "Stand-in for a request as the identity views see it; peer is (domain, client_type, "
    "(ip, port) or None).";
constexpr char kAssemblyDoc[] = "assembly_server($self)\n--\n\n";
constexpr char kWithSharedDoc[] = "with_shared($self, callback)\n--\n\n";
constexpr char kWithExclusiveDoc[] = "with_exclusive($self, callback)\n--\n\n";
constexpr char kFromWireDoc[] = "cookies_from_wire(data)\n--\n\n";
constexpr char kShieldZoneDoc[] = "shield_zone()\n--\n\n";
constexpr char kViaTreeDoc[] = "cookies_to_dict_via_tree(data)\n--\n\n";

}  // namespace

const bind::ClassDecl& PyIdentityOwner::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyIdentityOwner, &owner_new, kOwnerDoc>,
      bind::getter<&owner_client, "client">,
      bind::getter<&owner_object, "object">,
      bind::getter<&owner_cookies, "cookies">,
      bind::method<&owner_assembly_server, kAssemblyDoc>,
      bind::method<&owner_with_shared, kWithSharedDoc>,
      bind::method<&owner_with_exclusive, kWithExclusiveDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kOwnerDoc, kMembers};
  return kDecl;
}

PyMethodDef* cookies_from_wire_def() noexcept { return bind::function<&cookies_from_wire, kFromWireDoc>(); }
PyMethodDef* cookies_to_dict_via_tree_def() noexcept { return bind::function<&to_dict_via_tree, kViaTreeDoc>(); }
PyMethodDef* shield_zone_def() noexcept { return bind::function<&shield_zone, kShieldZoneDoc>(); }

}  // namespace qx::py::testing
