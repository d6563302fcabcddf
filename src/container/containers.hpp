#pragma once
// The container classes (STPContainer, ITPContainer, VFSDContainer,
// FATManifestContainer, DMPContainer), TempDataObject and the header probe
// unpack_temp_data_header with its IncompleteQXFrameError, and the
// conversions that the classes carrying a body share (requests, responses,
// payload iterators, files): compression_info, interpreter types, VFSD
// frames, a container object to a core Container and a container's content
// to Python.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <qx/container/container.hpp>
#include <qx/container/temp_data_object.hpp>

#include "bind/bind.hpp"

namespace qx::bind {

/// A compression_info argument: a tuple (or subclass) of exactly four ints
/// 0..255 (on, use_map, alg, level). Errors: "'{}' object is not an instance
/// of 'tuple'"; ValueError "expected tuple of length 4, but got tuple of
/// length {}"; an item's OverflowError "out of range integral type conversion
/// attempted" or TypeError. The field ranges are the writers' to test.
template <>
struct Converter<CompressionInfo> {
  using Fields = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t>;
  static constexpr std::string_view kTypeName = "tuple";
  static constexpr bool kOptional = false;
  static bool accepts(PyObject* obj) noexcept { return PyTuple_Check(obj); }
  static bool convert(PyObject* obj, CompressionInfo& out) {
    Fields f;
    if (!Converter<Fields>::convert(obj, f)) return false;
    out = CompressionInfo(std::get<0>(f), std::get<1>(f), std::get<2>(f), std::get<3>(f));
    return true;
  }
};

}  // namespace qx::bind

namespace qx::py {

struct PyStpContainer {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.STPContainer"};
  static const bind::ClassDecl& decl();
  Stp core;
};

struct PyItpContainer {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.ITPContainer"};
  static const bind::ClassDecl& decl();
  Itp core;
};

struct PyVfsdContainer {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.VFSDContainer"};
  static const bind::ClassDecl& decl();
  Vfsd core;
};

struct PyFatManifestContainer {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.FATManifestContainer"};
  static const bind::ClassDecl& decl();
  FatManifest core;
};

struct PyDmpContainer {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.DMPContainer"};
  static const bind::ClassDecl& decl();
  Dmp core;
};

/// A body: empty, raw container bytes not yet decoded, or one container.
struct PyTempDataObject {
  static constexpr bind::ClassInfo kClass{"qxpyobjects.net.objects.TempDataObject"};
  static const bind::ClassDecl& decl();
  TempDataObject core;
};

/// The header probe's exception: a buffer that ends inside a container header.
struct IncompleteQXFrameError {
  static constexpr bind::ExceptionInfo kException{
      "_qxobjects.IncompleteQXFrameError",
      "Буфер слишком короткий для разбора заголовка контейнера; класс является подклассом ValueError."};
  static PyObject* base() noexcept { return PyExc_ValueError; }
};

/// (on, use_map, alg, level) as a new tuple.
[[nodiscard]] bind::Ref compression_info_to_py(CompressionInfo info);

/// A kind code as Python shows it: the kind's name (str) for codes 0..71,
/// the int for any other code.
[[nodiscard]] bind::Ref intype_code_to_py(std::uint16_t code);

/// An interpreter as Python shows it: a custom name as str, else the kind
/// code as intype_code_to_py shows it.
[[nodiscard]] bind::Ref intype_to_py(InTypeView in);

/// The interpreterType argument: a str names a standard kind (code 2 or
/// more, exact match) or else a custom one; anything else must convert to a
/// u16 code (the interpreter's TypeError; OverflowError "out of range
/// integral type conversion attempted"), kept whatever its value.
[[nodiscard]] std::optional<InType> py_to_interpreter_type(PyObject* obj);

/// One VFSD frame from any iterable of exactly five items (stops at a sixth,
/// so an endless iterable is refused). Errors in order: the iteration's,
/// ValueError "VFSD frame must be a tuple/list of 5 items", the int
/// conversion's, ValueError "frame type out of range", the str converter's,
/// the byte-string converter's, ValueError "frame abs_id must be bytes(32)",
/// the u64 conversion's, the byte-string converter's (payload).
[[nodiscard]] std::optional<VfsdFrame> py_to_vfsd_frame(PyObject* obj);

/// (type, name, abs_id, updated_ns, payload or None) as a new tuple.
[[nodiscard]] bind::Ref vfsd_frame_to_py(const VfsdFrame& frame);

/// A new list of frame tuples, in order.
[[nodiscard]] bind::Ref vfsd_frames_to_py(const std::vector<VfsdFrame>& frames);

/// The limits of a body decoded for Python: an ITP or FAT body is written
/// straight into a new bytes object, which its `payload` then hands out as it is.
[[nodiscard]] inline DecompressLimits python_decode_limits() noexcept {
  DecompressLimits limits;
  limits.blocks = &bind::bytes_object_blocks();
  return limits;
}

/// The Python value of a decoded container: STP and DMP through
/// value_to_py, ITP and FAT as bytes, VFSD as a list of frame tuples.
[[nodiscard]] bind::Ref payload_to_py(const Container& container);

/// A copy of the container held by an STPContainer, ITPContainer,
/// FATManifestContainer, DMPContainer or VFSDContainer (tested in that
/// order), read under a shared borrow; otherwise ValueError "expected a QX
/// container (STP/ITP/VFSD/FAT/DMP) or bytes".
[[nodiscard]] std::optional<Container> py_to_container(PyObject* obj);

/// A new container object (of the class of its kind) holding a copy of `container`.
[[nodiscard]] bind::Ref container_to_py(const Container& container);

/// A body argument given as a byte string or a container object (the
/// TempDataObject constructor and setContainer): raw bytes, or a copy of the
/// container. Error: ValueError "expected a QX container
/// (STP/ITP/VFSD/FAT/DMP) or bytes" in place of an ordinary error of the
/// byte-string reading; MemoryError and every BaseException pass on.
[[nodiscard]] std::optional<TempDataObject> py_to_body(PyObject* obj);

/// Puts a Raw body's bytes back when a read that decodes it in place fails
/// at any step (the decode, a value Python cannot hold, the result's
/// wrapper): the body still serializes to the bytes it came as, byte for
/// byte, and the next read fails the same way. The bytes are shared, not
/// copied. Held for the read, under the body's exclusive borrow.
class RawBodyRollback {
 public:
  explicit RawBodyRollback(TempDataObject& body) : body_(body) {
    if (const SharedBytes* raw = body.raw_bytes()) raw_ = *raw;
  }
  RawBodyRollback(const RawBodyRollback&) = delete;
  RawBodyRollback& operator=(const RawBodyRollback&) = delete;
  ~RawBodyRollback() {
    if (raw_) body_ = TempDataObject::raw(std::move(*raw_));
  }

  /// `out`; the body stays decoded only when it is a result.
  [[nodiscard]] bind::Ref commit(bind::Ref out) noexcept {
    if (out) raw_.reset();
    return out;
  }

 private:
  static_assert(std::is_nothrow_move_assignable_v<TempDataObject>, "the destructor assigns");
  TempDataObject& body_;
  std::optional<SharedBytes> raw_;
};

/// Definition for the registration table.
PyMethodDef* unpack_temp_data_header_def() noexcept;

}  // namespace qx::py

namespace qx::bind {

/// A compression_info result: compression_info_to_py's shared tuple.
template <>
struct ResultConverter<CompressionInfo> {
  static PyObject* convert(CompressionInfo info) { return py::compression_info_to_py(info).release(); }
};

/// An interpreter result: intype_to_py.
template <>
struct ResultConverter<InTypeView> {
  static PyObject* convert(InTypeView in) { return py::intype_to_py(in).release(); }
};

}  // namespace qx::bind
