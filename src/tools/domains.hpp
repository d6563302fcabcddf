#pragma once
// Domain patterns and zones as Python classes: QXDomain (static zone tests),
// CompiledDomainPattern, DomainMatcher (the compile cache), DomainMatcherList
// and DomainMatcherDict.

#include <Python.h>

#include <qx/tools/domain.hpp>

#include "bind/bind.hpp"

namespace qx::py {

/// Static isSys / isCore only; never instantiated.
struct PyQXDomain {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.domains.QXDomain"};
  static const bind::ClassDecl& decl();
};

/// A compiled pattern; immutable, so read without a borrow.
struct PyCompiledDomainPattern {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.tools.CompiledDomainPattern", bind::kFrozen};
  static const bind::ClassDecl& decl();
  tools::CompiledDomainPattern pattern;
};

/// The compile cache: match and compile may insert, so they borrow it
/// exclusively.
struct PyDomainMatcher {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.tools.DomainMatcher"};
  static const bind::ClassDecl& decl();
  tools::DomainMatcher matcher;
};

struct PyDomainMatcherList {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.tools.DomainMatcherList"};
  static const bind::ClassDecl& decl();
  tools::DomainMatcherList list;
};

struct PyDomainMatcherDict {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.tools.DomainMatcherDict"};
  static const bind::ClassDecl& decl();
  tools::DomainMatcherDict dict;
};

}  // namespace qx::py
