#include "bind/shared_bytes.hpp"

#include "bind/guard.hpp"

namespace qx::bind {
namespace {

void release_bytes_object(void* obj) noexcept { release_anywhere(static_cast<PyObject*>(obj)); }

}  // namespace

SharedBytes share_bytes_object(PyObject* bytes) {
  const ByteView view(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes)),
                      static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  if (!PyBytes_CheckExact(bytes)) return SharedBytes::copy_of(view);
  SharedBytes shared = SharedBytes::adopt(view, &release_bytes_object, bytes);
  Py_INCREF(bytes);
  return shared;
}

Ref to_bytes_object(const SharedBytes& bytes) {
  if (auto* obj = static_cast<PyObject*>(bytes.adopted_context(&release_bytes_object))) {
    if (bytes.data() == reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)) &&
        bytes.size() == static_cast<std::size_t>(PyBytes_GET_SIZE(obj))) {
      return Ref::borrow(obj);
    }
  }
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<Py_ssize_t>(bytes.size())));
}

}  // namespace qx::bind
