#pragma once
// Test-only members for cookie sets and identity views: received blobs
// before frames exist, the configured shield zone, and a stand-in owner for
// the identity views (what a request is to them).

#include <Python.h>

#include <optional>

#include <qx/cookies/cookies.hpp>
#include <qx/cookies/identity.hpp>

#include "bind/bind.hpp"

namespace qx::py::testing {

/// IdentityOwner(cookies=None, peer=None): cookies and an optional peer
/// identity, peer given as (domain, client_type, (ip, port) or None).
struct PyIdentityOwner {
  static constexpr bind::ClassInfo kClass{"qxpyobjects._qxobjects_testing.IdentityOwner"};
  static const bind::ClassDecl& decl();
  qx::Cookies cookies;
  std::optional<qx::PeerIdentity> peer;

  [[nodiscard]] const qx::Cookies& identity_cookies() const { return cookies; }
  [[nodiscard]] qx::Cookies& identity_cookies() { return cookies; }
  [[nodiscard]] const std::optional<qx::PeerIdentity>& identity_peer() const { return peer; }
};

/// cookies_from_wire(data): a Cookies over `data` after the check that frames
/// run on received blobs (ValueError with its text).
PyMethodDef* cookies_from_wire_def() noexcept;
/// shield_zone(): the 16-byte zone name this build was configured with.
PyMethodDef* shield_zone_def() noexcept;

}  // namespace qx::py::testing
