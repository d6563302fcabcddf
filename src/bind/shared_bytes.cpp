#include "bind/shared_bytes.hpp"

#include <new>

#include "bind/convert.hpp"
#include "bind/guard.hpp"

namespace qx::bind {
namespace {

void release_bytes_object(void* obj) noexcept { release_anywhere(static_cast<PyObject*>(obj)); }

class BytesObjectBlocks final : public BlockMaker {
 public:
  constexpr BytesObjectBlocks() noexcept = default;
  FreshBlock make(std::size_t size) const override {
    // Nothing else sees the object until its bytes are written: the usual
    // way to fill a new bytes object in place.
    Ref object = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!object) {
      PyErr_Clear();
      throw std::bad_alloc();
    }
    return {reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object.get())), share_bytes_object(object.get())};
  }

  void shrink(FreshBlock& block, std::size_t size) const override {
    if (!resize(block, size)) BlockMaker::shrink(block, size);
  }

  void grow(FreshBlock& block, std::size_t size, std::size_t kept) const override {
    if (!resize(block, size)) BlockMaker::grow(block, size, kept);
  }

 private:
  // Resizes the block's bytes object, its bytes kept: false when the block
  // is not one this maker made.
  static bool resize(FreshBlock& block, std::size_t size) {
    auto* object = static_cast<PyObject*>(block.bytes.take_adopted(&release_bytes_object));
    if (object == nullptr) return false;
    block = {};
    // The object's only reference is ours again, so it may be resized: the
    // allocator gives back its end in place, and remaps a large one to grow
    // it rather than copy it.
    if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(size)) != 0) {  // frees the object
      PyErr_Clear();
      throw std::bad_alloc();
    }
    Ref resized = Ref::steal(object);
    block = {reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object)), share_bytes_object(object)};
    return true;
  }
};

constinit const BytesObjectBlocks bytes_object_blocks_instance;

}  // namespace

const BlockMaker& bytes_object_blocks() noexcept { return bytes_object_blocks_instance; }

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
  return to_py(bytes.view());
}

}  // namespace qx::bind
