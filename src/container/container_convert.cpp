// Conversions between container contents and Python objects.
#include <array>
#include <utility>

#include "container/container_args.hpp"
#include "container/containers.hpp"
#include "values/value_bridge.hpp"

namespace qx::py {

using bind::Ref;

namespace {

constexpr char kExpectedContainer[] = "expected a QX container (STP/ITP/VFSD/FAT/DMP) or bytes";

// The five items of a frame, read one at a time: an iterator that never
// ends is stopped at its sixth item.
bool take_five(PyObject* obj, std::array<Ref, 5>& items) {
  Ref iter = Ref::steal(PyObject_GetIter(obj));
  if (!iter) return false;
  std::size_t n = 0;
  while (n <= items.size()) {
    Ref item = Ref::steal(PyIter_Next(iter.get()));
    if (!item) {
      if (PyErr_Occurred() != nullptr) return false;
      break;
    }
    if (n == items.size()) {
      n = items.size() + 1;
      break;
    }
    items[n++] = std::move(item);
  }
  if (n != items.size()) {
    bind::raise_value_error("VFSD frame must be a tuple/list of 5 items");
    return false;
  }
  return true;
}

template <class C>
Container copy_from(PyObject* obj) {
  bind::Shared<C> held;
  held.take_or_panic(obj);
  return Container(held->core);
}

// A copy of a container object's container, tested in the fixed order;
// nothing (and no error) for any other object.
std::optional<Container> container_copy(PyObject* obj) {
  if (bind::instance<PyStpContainer>(obj)) return copy_from<PyStpContainer>(obj);
  if (bind::instance<PyItpContainer>(obj)) return copy_from<PyItpContainer>(obj);
  if (bind::instance<PyFatManifestContainer>(obj)) return copy_from<PyFatManifestContainer>(obj);
  if (bind::instance<PyDmpContainer>(obj)) return copy_from<PyDmpContainer>(obj);
  if (bind::instance<PyVfsdContainer>(obj)) return copy_from<PyVfsdContainer>(obj);
  return std::nullopt;
}

Ref new_compression_tuple(CompressionInfo info) {
  return bind::to_py(std::tuple{info.on(), info.use_map(), info.alg(), info.level()});
}

// One tuple per flags byte, made on first use and shared: headers are probed
// per body, and tuples are immutable.
constinit std::array<bind::OncePtr, 256> compression_tuples;

}  // namespace

Ref compression_info_to_py(CompressionInfo info) {
  auto flags = info.flags();
  if (!flags) return new_compression_tuple(info);  // fields outside the flags byte: not shared
  return Ref::borrow(compression_tuples[*flags].get([info] { return new_compression_tuple(info).release(); }));
}

Ref intype_code_to_py(std::uint16_t code) {
  if (auto name = kind_name(code)) return bind::to_py(*name);
  return bind::to_py(code);
}

Ref intype_to_py(InTypeView in) {
  return in.is_custom() ? bind::to_py(in.custom_name()) : intype_code_to_py(in.code());
}

std::optional<InType> py_to_interpreter_type(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    std::string_view name;
    if (!bind::Converter<std::string_view>::convert(obj, name)) return std::nullopt;
    return InType::from_str(name);
  }
  std::uint16_t code = 0;
  if (!bind::Converter<std::uint16_t>::convert(obj, code)) return std::nullopt;
  return InType::known(code);
}

std::optional<VfsdFrame> py_to_vfsd_frame(PyObject* obj) {
  std::array<Ref, 5> items;
  if (!take_five(obj, items)) return std::nullopt;
  VfsdFrame frame;
  std::int64_t type = 0;
  if (!bind::Converter<std::int64_t>::convert(items[0].get(), type)) return std::nullopt;
  if (type < 0 || type > 0xffff) return bind::raise_value_error("frame type out of range");
  frame.type = static_cast<std::uint16_t>(type);
  if (!bind::Converter<std::string>::convert(items[1].get(), frame.name)) return std::nullopt;
  bind::ByteString abs_id;
  if (!bind::Converter<bind::ByteString>::convert(items[2].get(), abs_id)) return std::nullopt;
  if (abs_id.size() != frame.abs_id.size()) return bind::raise_value_error("frame abs_id must be bytes(32)");
  std::ranges::copy(abs_id.view(), frame.abs_id.begin());
  if (!bind::Converter<std::uint64_t>::convert(items[3].get(), frame.updated_ns)) return std::nullopt;
  if (items[4].get() != Py_None) {
    if (!bind::Converter<SharedBytes>::convert(items[4].get(), frame.payload.emplace())) return std::nullopt;
  }
  return frame;
}

Ref vfsd_frame_to_py(const VfsdFrame& frame) {
  return bind::to_py(std::forward_as_tuple(frame.type, frame.name, frame.abs_id, frame.updated_ns, frame.payload));
}

Ref vfsd_frames_to_py(const std::vector<VfsdFrame>& frames) { return bind::list_of(frames, vfsd_frame_to_py); }

Ref payload_to_py(const Container& container) {
  struct Visitor {
    Ref operator()(const Stp& stp) const { return value_to_py(stp.value); }
    Ref operator()(const Dmp& dmp) const { return value_to_py(dmp.value); }
    Ref operator()(const Itp& itp) const { return bind::to_py(itp.data); }
    Ref operator()(const FatManifest& fat) const { return bind::to_py(fat.parts_abs_ids); }
    Ref operator()(const Vfsd& vfsd) const { return vfsd_frames_to_py(vfsd.frames); }
  };
  return std::visit(Visitor{}, container.variant());
}

std::optional<Container> py_to_container(PyObject* obj) {
  if (auto container = container_copy(obj)) return container;
  return bind::raise_value_error(kExpectedContainer);
}

Ref container_to_py(const Container& container) {
  struct Visitor {
    Ref operator()(const Stp& c) const { return bind::new_instance(PyStpContainer{c}); }
    Ref operator()(const Itp& c) const { return bind::new_instance(PyItpContainer{c}); }
    Ref operator()(const Vfsd& c) const { return bind::new_instance(PyVfsdContainer{c}); }
    Ref operator()(const FatManifest& c) const { return bind::new_instance(PyFatManifestContainer{c}); }
    Ref operator()(const Dmp& c) const { return bind::new_instance(PyDmpContainer{c}); }
  };
  return std::visit(Visitor{}, container.variant());
}

std::optional<TempDataObject> py_to_body(PyObject* obj) {
  // No container class is a byte string, so looking for a container first
  // changes no result and spares the byte-string converter's sequence test.
  if (auto container = container_copy(obj)) return TempDataObject::decoded(std::move(*container));
  SharedBytes bytes;
  if (bind::Converter<SharedBytes>::convert(obj, bytes)) return TempDataObject::raw(std::move(bytes));
  // Only an ordinary failure of the byte string means "not a body".
  if (!bind::clear_if_replaceable()) return std::nullopt;
  return bind::raise_value_error(kExpectedContainer);
}

}  // namespace qx::py
