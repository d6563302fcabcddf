#pragma once
// The text a str stands for wherever Python text becomes wire text: the
// value bridge, the MessagePack encoder and the frames' command values all
// read a str through str_text, so a subclass or a lone surrogate comes out
// the same on every route.

#include <Python.h>

#include <cstddef>

#include "bind/ref.hpp"

namespace qx::py {

/// UTF-8 of a str or str subclass: `data` and `size` stay valid while
/// `owner` lives; `holder` keeps a made object alive.
struct StrText {
  const char* data = nullptr;
  std::size_t size = 0;
  PyObject* owner = nullptr;
  bind::Ref holder;
};

/// The text of str(obj) (an exact str: itself, so a subclass's __str__
/// decides), with each lone surrogate replaced by U+FFFD three times (one per
/// byte of its 3-byte form). False with the Python exception set (an error
/// of __str__ passes through unchanged).
[[nodiscard]] bool str_text(PyObject* obj, StrText& out);

}  // namespace qx::py
