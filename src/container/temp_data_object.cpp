// TempDataObject: the body of a request or response as Python sees it. Raw
// bytes stay undecoded until `container` or `payload` is read; reading them
// decodes in place under the exclusive borrow.
#include <utility>

#include "container/container_args.hpp"
#include "container/containers.hpp"

namespace qx::py {

using bind::Ref;

namespace {

// With no argument or None, the body is empty. Otherwise py_to_body converts the object, and an
// empty optional tells the constructor binding that the conversion failed.
std::optional<PyTempDataObject> tdo_new(bind::OrNone<PyObject*> container) {
  if (!container) return PyTempDataObject{};
  auto body = py_to_body(*container);
  if (!body) return std::nullopt;
  return PyTempDataObject{std::move(*body)};
}

// self.core is replaced only after the conversion succeeds, so a rejected argument leaves the
// previous body in place; success returns None.
Ref tdo_set_container(PyTempDataObject& self, PyObject* container) {
  auto body = py_to_body(container);
  if (!body) return {};
  self.core = std::move(*body);
  return Ref::borrow(Py_None);
}

// The result has three states: an error, which raises; no bytes, meaning an empty body, which
// gives None; or bytes. Bytes held as SharedBytes are converted from that shared buffer, and any
// others from a plain view.
Ref tdo_serialize(const PyTempDataObject& self) {
  auto bytes = self.core.serialize();
  if (!bytes) return bind::wire_error_to_pyerr(bytes.error());
  if (!bytes->has_value()) return Ref::borrow(Py_None);
  if (const SharedBytes* raw = bytes->shared()) return bind::to_py(*raw);
  return bind::to_py(bytes->view());
}

Ref tdo_deserialize(SharedBytes data, std::optional<bool> unpack_container) {
  // unpack_container defaults to false, so the body keeps its raw bytes and decodes on first
  // access; true asks deserialize to decode now, under the same python_decode_limits as the
  // getters.
  auto body = TempDataObject::deserialize(std::move(data), unpack_container.value_or(false), python_decode_limits());
  if (!body) return bind::wire_error_to_pyerr(body.error());
  return bind::new_instance(PyTempDataObject{std::move(*body)});
}

// The factories: one new container each, converted as its class converts it.
Ref holding(Container container) { return bind::new_instance(PyTempDataObject{TempDataObject::decoded(std::move(container))}); }

Ref tdo_stp(PyObject* payload, std::optional<std::uint64_t> version, bind::OrNone<CompressionInfo> compression_info) {
  // version defaults to 0. A null result from make_stp means the conversion failed, and it is
  // passed on as a null Ref.
  auto stp = make_stp(payload, version.value_or(0), compression_info);
  return stp ? holding(std::move(*stp)) : Ref();
}

Ref tdo_itp(PyObject* interpreterType, SharedBytes payload, std::optional<std::uint64_t> interpretatorVersion,
            bind::OrNone<CompressionInfo> compression_info) {
  auto itp = make_itp(interpreterType, std::move(payload), interpretatorVersion.value_or(0), compression_info);
  return itp ? holding(std::move(*itp)) : Ref();
}

Ref tdo_vfsd(std::string path, bind::OrNone<PyObject*> payload, std::optional<std::uint64_t> version,
             std::optional<std::uint64_t> created_ns, std::optional<std::uint64_t> updated_ns,
             std::optional<std::uint64_t> epoch, bind::OrNone<std::uint64_t> count,
             bind::OrNone<CompressionInfo> compression_info) {
  // A missing payload reaches make_vfsd as nullptr. count and compression_info stay OrNone, so
  // make_vfsd can tell an omitted value from a given one, while the timestamps and epoch default
  // to 0.
  auto vfsd = make_vfsd({std::move(path), payload.value_or(nullptr), version.value_or(0), created_ns.value_or(0),
                         updated_ns.value_or(0), epoch.value_or(0), count, compression_info});
  return vfsd ? holding(std::move(*vfsd)) : Ref();
}

Ref tdo_fat(std::uint64_t size, std::uint64_t part_size, std::uint64_t parts_count,
            bind::OrNone<SharedBytes> payload, bind::OrNone<bind::ByteString> checksum,
            std::optional<std::uint64_t> created_ns, std::optional<std::uint64_t> version,
            bind::OrNone<CompressionInfo> compression_info) {
  // size, part_size and parts_count are required, while payload and checksum pass through as
  // OrNone so that their absence reaches make_fat.
  auto fat = make_fat(size, part_size, parts_count, std::move(payload), checksum, created_ns.value_or(0),
                      version.value_or(0), compression_info);
  return fat ? holding(std::move(*fat)) : Ref();
}

Ref tdo_dmp(std::string schema_name, PyObject* payload, std::optional<std::uint64_t> version,
            bind::OrNone<CompressionInfo> compression_info, std::optional<std::uint8_t> schema_kind) {
  // schema_kind defaults to 0 when omitted, as version does.
  auto dmp = make_dmp(std::move(schema_name), payload, version.value_or(0), compression_info, schema_kind.value_or(0));
  return dmp ? holding(std::move(*dmp)) : Ref();
}

// The body's container, decoded in place, through `convert`. A failing
// member leaves the body as it was (RawBodyRollback).
template <Ref (*Convert)(const Container&)>
Ref decoded_to_py(PyTempDataObject& self) {
  // The guard is taken before container() decodes in place, so the decode can be undone on every
  // early return; only commit keeps the decoded form along with Convert's result.
  RawBodyRollback rollback(self.core);
  auto container = self.core.container(python_decode_limits());
  if (!container) return bind::wire_error_to_pyerr(container.error());
  // A null container pointer stands for an empty body and gives None without calling Convert.
  if (*container == nullptr) return Ref::borrow(Py_None);
  return rollback.commit(Convert(**container));
}

Ref tdo_container(PyTempDataObject& self) { return decoded_to_py<&container_to_py>(self); }

// payload shares the decode and rollback path with container and differs only in its converter.
Ref tdo_payload(PyTempDataObject& self) { return decoded_to_py<&payload_to_py>(self); }

Ref tdo_type_code(const PyTempDataObject& self) {
  // This getter only asks the core for the type code, with self const and no rollback guard,
  // unlike the container and payload getters.
  auto code = self.core.type_code();
  if (!code) return bind::wire_error_to_pyerr(code.error());
  return bind::to_py(*code);
}

bool tdo_is_empty(const PyTempDataObject& self) { return self.core.is_empty(); }

// Each docstring starts with a signature line followed by "--", the form CPython reads as
// __text_signature__.
constexpr char kDoc[] =
    "TempDataObject(container=None)\n--\n\n"
    "Тело запроса или ответа: пустое, сырые байты контейнера (разбираются при первом обращении к "
    "container или payload) или один контейнер. container — объект контейнера, байтовая строка или None.";
constexpr char kSetContainerDoc[] =
    "setContainer($self, container)\n--\n\nЗаменяет тело контейнером или сырыми байтами; None не принимается.";
constexpr char kSerializeDoc[] =
    "serialize($self)\n--\n\n"
    "Байты контейнера: сырые байты как есть, иначе заголовок и тело; None для пустого тела.";
constexpr char kDeserializeDoc[] =
    "deserialize(data, unpack_container=False)\n--\n\n"
    "Тело из байтов контейнера; с unpack_container=True они разбираются сразу.";
constexpr char kStpDoc[] = "STP(payload, version=0, compression_info=None)\n--\n\nТело с новым контейнером STP.";
constexpr char kItpDoc[] =
    "ITP(interpreterType, payload, interpretatorVersion=0, compression_info=None)\n--\n\nТело с новым контейнером ITP.";
constexpr char kVfsdDoc[] =
    "VFSD(path, payload=None, version=0, created_ns=0, updated_ns=0, epoch=0, count=None, compression_info=None)\n"
    "--\n\nТело с новым контейнером VFSD.";
constexpr char kFatDoc[] =
    "FATManifest(size, part_size, parts_count, payload=None, checksum=None, created_ns=0, version=0, "
    "compression_info=None)\n--\n\nТело с новым манифестом FAT.";
constexpr char kDmpDoc[] =
    "DMP(schema_name, payload, version=0, compression_info=None, schema_kind=0)\n--\n\nТело с новым контейнером DMP.";
constexpr char kContainerDoc[] = "Новый объект контейнера (копия) или None для пустого тела.";
constexpr char kPayloadDoc[] = "Содержимое контейнера как объект Python или None для пустого тела.";
constexpr char kTypeCodeDoc[] = "Код типа контейнера (без разбора тела) или None для пустого тела.";
constexpr char kIsEmptyDoc[] = "True только для пустого тела.";

}  // namespace

// The member table and declaration are static constexpr, built once and shared by every call.
const bind::ClassDecl& PyTempDataObject::decl() {
  using P = PyTempDataObject;
  static constexpr bind::Install kMembers[] = {
      bind::constructor<P, &tdo_new, kDoc>,
      bind::method<&tdo_set_container, kSetContainerDoc>,
      bind::method<&tdo_serialize, kSerializeDoc>,
      bind::static_method<P, &tdo_deserialize, kDeserializeDoc>,
      bind::static_method<P, &tdo_stp, kStpDoc>,
      bind::static_method<P, &tdo_itp, kItpDoc>,
      bind::static_method<P, &tdo_vfsd, kVfsdDoc>,
      bind::static_method<P, &tdo_fat, kFatDoc>,
      bind::static_method<P, &tdo_dmp, kDmpDoc>,
      bind::getter<&tdo_container, "container", kContainerDoc>,
      bind::getter<&tdo_payload, "payload", kPayloadDoc>,
      bind::getter<&tdo_type_code, "container_type_code", kTypeCodeDoc>,
      bind::getter<&tdo_is_empty, "is_empty", kIsEmptyDoc>,
  };
  // The class docstring is the same kDoc that the constructor binding uses.
  static constexpr bind::ClassDecl kDecl{kDoc, kMembers};
  return kDecl;
}

}  // namespace qx::py
