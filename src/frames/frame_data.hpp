#pragma once
// The `data` argument of the frame readers: a bytes object (or subclass),
// read in place. A large payload is kept as a slice of the object itself
// (bytes are immutable), so a forwarded body is never copied on the way in;
// a subclass instance's frame is copied first (share_bytes_object).

#include <Python.h>

#include <cstddef>
#include <string_view>

#include <qx/base/bytes.hpp>
#include <qx/base/shared_bytes.hpp>

#include "bind/bind.hpp"
#include "bind/shared_bytes.hpp"

namespace qx::py::frames {

struct FrameData {
  PyObject* obj = nullptr;
  ByteView view;
};

/// Frames at least this long are shared rather than having their payload
/// copied: sharing costs a small block and keeps the whole object alive as
/// long as the payload lives, copying costs the payload's size.
inline constexpr std::size_t kShareFrom = 4096;

/// `read(frame)` with the frame as a ByteView (a small one: payload copied)
/// or as a SharedBytes over the object (a large one: payload sliced).
template <class Read>
auto read_frame(const FrameData& data, Read&& read) {
  if (data.view.size() < kShareFrom) return std::forward<Read>(read)(data.view);
  return std::forward<Read>(read)(bind::share_bytes_object(data.obj));
}

}  // namespace qx::py::frames

namespace qx::bind {

template <>
struct Converter<py::frames::FrameData> {
  static constexpr std::string_view kTypeName = "bytes";
  static constexpr bool kOptional = false;
  static bool accepts(PyObject* obj) noexcept { return PyBytes_Check(obj); }
  static bool convert(PyObject* obj, py::frames::FrameData& out) noexcept {
    if (!PyBytes_Check(obj)) [[unlikely]] return raise_type_mismatch(obj, kTypeName);
    out.obj = obj;
    out.view = ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)),
                        static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    return true;
  }
};

}  // namespace qx::bind
