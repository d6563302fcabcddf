// Typed extension payloads (ext 31..34) to Python lists and dicts, built
// straight from the payload slices in one pass over the items.
#include <Python.h>

#include <cstdint>
#include <string>

#include <qx/typed/typed.hpp>

#include "bind/convert.hpp"
#include "bind/errors.hpp"
#include "typed/typed_functions.hpp"
#include "typed/typed_value.hpp"

namespace qx::py {
namespace {

using bind::Ref;

constexpr char kVarArrayStr[] = "var_array str";
constexpr char kVarArrayBin[] = "var_array bin";
constexpr char kTypedMapStr[] = "typedmap str not utf8";

// One element as a new Python object (null with the error set).
template <class T>
PyObject* element_to_py(const std::uint8_t* at) {
  if constexpr (std::is_same_v<T, bool>) {
    return bind::to_py(*at != 0).release();
  } else if constexpr (std::is_same_v<T, U256Bytes>) {
    return bind::to_py(ByteView(at, sizeof(U256Bytes))).release();
  } else {
    return bind::to_py(load_le<T>(at)).release();  // binary32 widens exactly
  }
}

// A str from UTF-8 bytes; invalid UTF-8 raises the typed message error.
Ref utf8_to_py(ByteView bytes, const char* message) {
  Ref text = bind::to_py(as_text(bytes));
  if (!text && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    PyErr_Clear();
    return bind::typed_message_to_pyerr(message);
  }
  return text;
}

// A list of `count` elements to be filled in order; items left unset when a
// conversion fails are null, which the list's release skips.
Ref new_list(std::size_t count) { return Ref::steal(PyList_New(static_cast<Py_ssize_t>(count))); }

Ref num_array_to_py(ByteView payload) {
  auto view = parse_num_array(payload);
  if (!view) return bind::typed_wire_error_to_pyerr(view.error());
  return with_native_type(view->dtype, [&]<class T>() -> Ref {
    Ref list = new_list(view->count);
    if (!list) return {};
    const std::uint8_t* at = view->elements.data();
    for (std::size_t i = 0; i < view->count; ++i, at += sizeof(T)) {
      PyObject* item = element_to_py<T>(at);
      if (item == nullptr) return {};
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
  });
}

Ref var_array_to_py(const VarArrayView& view) {
  const bool str = view.kind == VarKind::Str;
  const char* message = str ? kVarArrayStr : kVarArrayBin;
  // count is bounded by the payload length (checked by the parsers).
  Ref list = new_list(view.count);
  if (!list) return {};
  VarArrayItems items(view);
  for (std::size_t i = 0; i < view.count; ++i) {
    auto bytes = items.next();
    if (!bytes) return bind::typed_message_to_pyerr(message);
    Ref item = str ? utf8_to_py(*bytes, message) : bind::to_py(*bytes);
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

Ref map_item_to_py(Dtype dtype, ByteView bytes) {
  switch (dtype) {
    case Dtype::Str: return utf8_to_py(bytes, kTypedMapStr);
    case Dtype::Bin: return bind::to_py(bytes);
    default: return with_native_type(dtype, [&]<class T>() { return Ref::steal(element_to_py<T>(bytes.data())); });
  }
}

Ref typed_map_to_py(ByteView payload) {
  auto view = parse_typed_map(payload);
  if (!view) return bind::typed_wire_error_to_pyerr(view.error());
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  RegionItems keys(view->keys);
  RegionItems values(view->values);
  for (std::size_t i = 0; i < view->count; ++i) {
    auto key_bytes = keys.next();
    auto value_bytes = values.next();
    // The parser checked both columns against the count and the offsets.
    if (!key_bytes || !value_bytes) throw InternalError("typed_map column shorter than its count");
    Ref key = map_item_to_py(view->key_dtype, *key_bytes);
    if (!key) return {};
    Ref value = map_item_to_py(view->value_dtype, *value_bytes);
    if (!value) return {};
    // Plain assignment: a later equal key replaces the value in place.
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
  }
  return dict;
}

}  // namespace

PyObject* typed_ext_to_py(std::uint8_t type, ByteView payload) {
  switch (type) {
    case kNumArrayType: return num_array_to_py(payload).release();
    case kVarArraySeqType: {
      auto view = parse_var_array_seq(payload);
      if (!view) return bind::typed_wire_error_to_pyerr(view.error());
      return var_array_to_py(*view).release();
    }
    case kVarArrayDirType: {
      auto view = parse_var_array(payload);
      if (!view) return bind::typed_wire_error_to_pyerr(view.error());
      return var_array_to_py(*view).release();
    }
    case kTypedMapType: return typed_map_to_py(payload).release();
    default: break;
  }
  throw InternalError("typed_ext_to_py called for extension type " + std::to_string(type));
}

}  // namespace qx::py
