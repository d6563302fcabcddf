#pragma once
// Url and UrlParams: the protocol's URL in Python's hands. A Url owns its
// core Url; UrlParams is a live view of one Url's parameter list (it holds
// the Url object and borrows it for each operation), made anew by each read
// of Url.params.

#include <Python.h>

#include "bind/bind.hpp"
#include "qx/url/url.hpp"

namespace qx::py {

struct PyUrl {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.Url"};
  static const bind::ClassDecl& decl();
  Url core;
};

struct PyUrlParams {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.UrlParams"};
  static const bind::ClassDecl& decl();
  // A PyUrl. Never part of a cycle: a Url holds no Python objects.
  bind::Ref url;
};

}  // namespace qx::py
