#pragma once
// QXRequest and _QXResponse: a protocol request and response in Python's
// hands. Each owns its core object by value, and, when it was built with an
// async-iterable payload, that object as an opaque stream source for the
// transport (the core body is then Empty).

#include <Python.h>

#include <cstdint>
#include <optional>

#include <qx/frames/request.hpp>
#include <qx/frames/response.hpp>

#include "bind/bind.hpp"
#include "payload/payload_args.hpp"

namespace qx::py {

struct PyQXRequest {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.QXRequest"};
  static const bind::ClassDecl& decl();
  RsQxRequest request;
  std::optional<StreamSource> stream;  // an async-iterable payload, kept for the transport

  int traverse(visitproc visit, void* arg) const { return stream ? stream->traverse(visit, arg) : 0; }
  void clear() noexcept { stream.reset(); }
  // The stream source is given at construction only.
  [[nodiscard]] bool holds_python_references() const noexcept { return stream.has_value(); }

  // What the identity views (QxClientView, QxObjectView) read and edit.
  [[nodiscard]] const Cookies& identity_cookies() const { return request.cookies; }
  [[nodiscard]] Cookies& identity_cookies() { return request.cookies; }
  [[nodiscard]] const std::optional<PeerIdentity>& identity_peer() const { return request.peer; }
};

/// The only class Python may derive from: the package's public response
/// class does.
struct PyQXResponse {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects._QXResponse", bind::kSubclassable};
  static const bind::ClassDecl& decl();
  RsQxResponse response;
  std::optional<StreamSource> stream;  // an async-iterable payload, kept for the transport

  int traverse(visitproc visit, void* arg) const { return stream ? stream->traverse(visit, arg) : 0; }
  void clear() noexcept { stream.reset(); }
  // The stream source is given at construction only.
  [[nodiscard]] bool holds_python_references() const noexcept { return stream.has_value(); }
};

}  // namespace qx::py
