#pragma once
// Cookies and DictView: a cookie set held as its wire bytes, and a read-only
// view over the same bytes. Both own a core qx::Cookies; copies and views
// share its blob, and every edit swaps in a new one, so a view keeps showing
// the set as it was when it was made.

#include <Python.h>

#include <optional>

#include <qx/cookies/cookies.hpp>

#include "bind/bind.hpp"

namespace qx::py {

struct PyCookies {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.Cookies"};
  static const bind::ClassDecl& decl();
  qx::Cookies cookies;
};

struct PyDictView {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.DictView"};
  static const bind::ClassDecl& decl();
  qx::Cookies cookies;
};

/// The cookie state a `cookies` argument gives: null (left out) or None the
/// empty set; a Cookies its bytes as they are (shared; its borrow cannot be
/// refused: PanicException "Already mutably borrowed: PyBorrowError" while an
/// edit holds it); a dict (or subclass) a new fdmap blob, the empty dict the
/// empty set. Errors: TypeError "cookies must be a dict, Cookies or None";
/// those of dict_to_pairs, unchanged; ValueError "fdmap msgpack value" for a
/// value the writer refuses (512 nested containers, ...).
[[nodiscard]] std::optional<qx::Cookies> py_to_cookies(PyObject* source);

/// The whole set as a dict: keys through value_to_py, values through
/// map_value_to_py, the first of equal keys kept, nested maps and fdmaps as
/// first-wins dicts. Errors: ValueError with the WireError's text for a
/// non-empty blob that does not decode ("bad msgpack payload", ...); the
/// conversion's own errors.
[[nodiscard]] bind::Ref cookies_to_dict(const qx::Cookies& cookies);

/// cookies_to_dict through the value tree (decode_cookie_map, then
/// pairs_to_dict): what cookies_to_dict must give, which reads the bytes
/// straight into Python objects. Blobs of neither form take this road.
[[nodiscard]] bind::Ref cookies_to_dict_via_tree(const qx::Cookies& cookies);

/// A new Cookies owning `cookies` (the blob shared).
[[nodiscard]] bind::Ref new_cookies(qx::Cookies cookies);

}  // namespace qx::py
