// STPContainer, ITPContainer, VFSDContainer, FATManifestContainer and
// DMPContainer: immutable holders of one core container each. Every member
// takes a shared borrow; serialize and deserialize are the core's writers and
// readers.
#include <ranges>
#include <string_view>
#include <utility>

#include "container/container_args.hpp"
#include "container/containers.hpp"
#include "values/value_bridge.hpp"

namespace qx::py {

using bind::Ref;

namespace {

// ---- members every class shares --------------------------------------------

template <class P>
Ref serialize_container(const P& self) {
  // The core writer's error is turned into a Python exception by wire_error_to_pyerr, and whatever
  // that call returns becomes the method's result. Only a successful write reaches to_py.
  auto bytes = self.core.serialize();
  if (!bytes) return bind::wire_error_to_pyerr(bytes.error());
  return bind::to_py(*bytes);
}

// One template serves all five classes: Core is taken from the type of P::core, so each class
// reads with its own core reader. python_decode_limits makes an ITP or FAT body land directly in a
// new bytes object. A successful read is moved into a new instance of P.
template <class P>
Ref deserialize_container(ByteView data) {
  using Core = decltype(P::core);
  auto core = Core::deserialize(data, python_decode_limits());
  if (!core) return bind::wire_error_to_pyerr(core.error());
  return bind::new_instance(P{std::move(*core)});
}

// Kind is a pointer to a char array with static storage. That is why the kind names further down
// are namespace-scope constexpr arrays: a string literal cannot be a template argument.
template <class P, const char* Kind>
std::string_view kind_of(const P&) {
  return Kind;
}

// A field of the core container as it is: an int, str, bytes, the
// compression tuple or None.
template <class P, auto Field>
const auto& field(const P& self) {
  // Goes through a pointer to member and returns a reference into the held core. Nothing is copied
  // here; the binder converts the field into its Python form.
  return self.core.*Field;
}

template <class P>
Ref value_payload(const P& self) {
  // value_to_py runs on each read of payload. The Python value is built again from the core value
  // every time, not cached in the object.
  return value_to_py(self.core.value);
}

// These arrays give the kind getters their addresses. Each one must stay at namespace scope with
// static storage to be usable as a template argument.
constexpr char kStp[] = "stp";
constexpr char kItp[] = "itp";
constexpr char kVfsd[] = "vfsd";
constexpr char kFat[] = "fat";
constexpr char kDmp[] = "dmp";

// Each class and method docstring opens with "signature\n--\n\n". CPython takes that part as the
// text signature and shows only the rest as the doc.
constexpr char kSerializeDoc[] =
    "serialize($self)\n--\n\nБайты контейнера: заголовок и тело, сжатое так, как указывает compression_info.";
constexpr char kDeserializeDoc[] =
    "deserialize(data)\n--\n\nЧитает контейнер этого вида из байтов data (только bytes).";
constexpr char kKindDoc[] = "Вид контейнера: \"stp\", \"itp\", \"vfsd\", \"fat\" или \"dmp\".";
constexpr char kCompressionDoc[] =
    "Сжатие тела как кортеж (on, use_map, alg, level) или None, если контейнер создан без него.";
constexpr char kVersionDoc[] = "Версия из заголовка контейнера.";

// ---- STP -------------------------------------------------------------------

std::optional<PyStpContainer> stp_new(PyObject* payload, std::optional<std::uint64_t> version,
                                      bind::OrNone<CompressionInfo> compression_info) {
  // An omitted version becomes 0, and compression_info passes through as optional. If make_stp
  // fails, the exception is already set, so the constructor only returns nullopt.
  auto stp = make_stp(payload, version.value_or(0), compression_info);
  if (!stp) return std::nullopt;
  return PyStpContainer{std::move(*stp)};
}

constexpr char kStpDoc[] =
    "STPContainer(payload, version=0, compression_info=None)\n--\n\n"
    "Контейнер STP: одно значение MessagePack (payload — любое значение, которое модуль сериализует).";
constexpr char kStpPayloadDoc[] = "Значение, которое хранит контейнер.";

// ---- ITP -------------------------------------------------------------------

std::optional<PyItpContainer> itp_new(PyObject* interpreterType, SharedBytes payload,
                                      std::uint64_t interpretatorVersion,
                                      bind::OrNone<CompressionInfo> compression_info) {
  // make_itp converts interpreterType before building anything. A bad type therefore fails before
  // the payload bytes are moved into a container.
  auto itp = make_itp(interpreterType, std::move(payload), interpretatorVersion, compression_info);
  if (!itp) return std::nullopt;
  return PyItpContainer{std::move(*itp)};
}

// A view into the container, converted while the container is held.
InTypeView itp_interpreter(const PyItpContainer& self) { return self.core.interpreter.view(); }

constexpr char kItpDoc[] =
    "ITPContainer(interpreterType, payload, interpretatorVersion, compression_info=None)\n--\n\n"
    "Контейнер ITP: байты для интерпретатора. interpreterType — имя или код вида файла либо своё имя; "
    "без compression_info тело сжимается так, как принято для этого вида файла.";
constexpr char kInterpreterDoc[] =
    "Вид файла: имя (str) для кодов таблицы видов и своих имён, число для остальных кодов.";
constexpr char kItpPayloadDoc[] = "Байты тела.";

// ---- VFSD ------------------------------------------------------------------

std::optional<PyVfsdContainer> vfsd_new(std::string path, bind::OrNone<PyObject*> payload,
                                        std::optional<std::uint64_t> version,
                                        std::optional<std::uint64_t> created_ns,
                                        std::optional<std::uint64_t> updated_ns, std::optional<std::uint64_t> epoch,
                                        bind::OrNone<std::uint64_t> count,
                                        bind::OrNone<CompressionInfo> compression_info) {
  // The braces fill VfsdArgs in its field order. A payload of None or an omitted one becomes
  // nullptr, meaning no frames. count stays optional so that make_vfsd can default it to the frame
  // count.
  auto vfsd = make_vfsd({std::move(path), payload.value_or(nullptr), version.value_or(0), created_ns.value_or(0),
                         updated_ns.value_or(0), epoch.value_or(0), count, compression_info});
  if (!vfsd) return std::nullopt;
  return PyVfsdContainer{std::move(*vfsd)};
}

// A new list is built on each read. Changing the returned list never changes the container's
// frames.
Ref vfsd_frames(const PyVfsdContainer& self) { return vfsd_frames_to_py(self.core.frames); }

constexpr char kVfsdDoc[] =
    "VFSDContainer(path, payload=None, version=0, created_ns=0, updated_ns=0, epoch=0, count=None, "
    "compression_info=None)\n--\n\n"
    "Контейнер VFSD: кадры файловой системы, каждый — кортеж (type, name, abs_id, updated_ns, payload). "
    "count по умолчанию равен числу кадров.";
constexpr char kFramesDoc[] = "Новый список кадров (type, name, abs_id, updated_ns, payload).";

// ---- FAT manifest ----------------------------------------------------------

std::optional<PyFatManifestContainer> fat_new(std::uint64_t size, std::uint64_t part_size, std::uint64_t parts_count,
                                              bind::OrNone<SharedBytes> payload,
                                              bind::OrNone<bind::ByteString> checksum,
                                              std::optional<std::uint64_t> created_ns,
                                              std::optional<std::uint64_t> version,
                                              bind::OrNone<CompressionInfo> compression_info) {
  // The checksum is passed by reference, since make_fat only checks it and copies its bytes. The
  // payload bytes are moved in.
  auto fat = make_fat(size, part_size, parts_count, std::move(payload), checksum, created_ns.value_or(0),
                      version.value_or(0), compression_info);
  if (!fat) return std::nullopt;
  return PyFatManifestContainer{std::move(*fat)};
}

Ref fat_parts(const PyFatManifestContainer& self) {
  // The ids are split into 32-byte slices; any remainder is dropped by the integer division. For
  // example, 96 bytes give three items at offsets 0, 32 and 64. The lambda captures the view by
  // value and the list is built while self is held.
  const ByteView ids = self.core.parts_abs_ids.view();
  return bind::list_of(std::views::iota(std::size_t{0}, ids.size() / 32),
                       [ids](std::size_t i) { return ids.subspan(i * 32, 32); });
}

constexpr char kFatDoc[] =
    "FATManifestContainer(size, part_size, parts_count, payload=None, checksum=None, created_ns=0, version=0, "
    "compression_info=None)\n--\n\n"
    "Манифест FAT: 32-байтовые идентификаторы частей большого объекта подряд (payload) и необязательная "
    "16-байтовая контрольная сумма.";
constexpr char kChecksumDoc[] = "Контрольная сумма (16 байт) или None.";
constexpr char kFatPayloadDoc[] = "Идентификаторы частей одной строкой байтов.";
constexpr char kPartsDoc[] = "Новый список идентификаторов частей, по 32 байта.";

// ---- DMP -------------------------------------------------------------------

std::optional<PyDmpContainer> dmp_new(std::string schema_name, PyObject* payload,
                                      std::optional<std::uint64_t> version,
                                      bind::OrNone<CompressionInfo> compression_info,
                                      std::optional<std::uint8_t> schema_kind) {
  // An omitted schema_kind becomes 0. Because its type is u8, the binder accepts only 0..255.
  auto dmp = make_dmp(std::move(schema_name), payload, version.value_or(0), compression_info, schema_kind.value_or(0));
  if (!dmp) return std::nullopt;
  return PyDmpContainer{std::move(*dmp)};
}

constexpr char kDmpDoc[] =
    "DMPContainer(schema_name, payload, version=0, compression_info=None, schema_kind=0)\n--\n\n"
    "Контейнер DMP: одно значение MessagePack под именованной схемой (schema_name не пустое).";
constexpr char kSchemaNameDoc[] = "Имя схемы.";
constexpr char kSchemaKindDoc[] = "Вид схемы, 0..255.";

}  // namespace

// ---- building the core containers ------------------------------------------

std::optional<Stp> make_stp(PyObject* payload, std::uint64_t version, std::optional<CompressionInfo> compression) {
  // On failure py_to_value has set the exception, and it is passed on unchanged.
  auto value = py_to_value(payload, 0);
  if (!value) return std::nullopt;
  return Stp{version, compression, std::move(*value)};
}

std::optional<Itp> make_itp(PyObject* interpreter, SharedBytes payload, std::uint64_t version,
                            std::optional<CompressionInfo> compression) {
  auto in = py_to_interpreter_type(interpreter);
  if (!in) return std::nullopt;
  return Itp{std::move(*in), version, compression, std::move(payload)};
}

std::optional<Vfsd> make_vfsd(VfsdArgs args) {
  // The first frame that fails stops the whole call with that frame's error. Frames already
  // converted are discarded.
  std::vector<VfsdFrame> frames;
  if (args.frames != nullptr) {
    Ref iter = Ref::steal(PyObject_GetIter(args.frames));
    if (!iter) return std::nullopt;
    // PyIter_Next returns null both at the end and on an error. The PyErr_Occurred test after the
    // loop tells the two apart.
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
      auto frame = py_to_vfsd_frame(item.get());
      if (!frame) return std::nullopt;
      frames.push_back(std::move(*frame));
    }
    if (PyErr_Occurred() != nullptr) return std::nullopt;
  }
  // With count omitted and three frames, count is 3. A count that is given is kept as it is, even
  // when it differs from the number of frames.
  const std::uint64_t count = args.count.value_or(frames.size());
  return Vfsd{std::move(args.path), std::move(frames), args.version, count,
              args.created_ns,      args.updated_ns,   args.epoch,   args.compression};
}

std::optional<FatManifest> make_fat(std::uint64_t size, std::uint64_t part_size, std::uint64_t parts_count,
                                    std::optional<SharedBytes> ids,
                                    const std::optional<bind::ByteString>& checksum, std::uint64_t created_ns,
                                    std::uint64_t version, std::optional<CompressionInfo> compression) {
  // The checks run in the documented order, so a bad checksum is reported before a bad part_size
  // or payload. The payload check works like this: 48 bytes fail, while 64 bytes pass as two ids.
  if (checksum && checksum->size() != 16) return bind::raise_value_error("checksum must be bytes(16)");
  if (part_size < kFatMinPartSize) return bind::raise_value_error("part_size must be >= 1024 bytes");
  if (ids && ids->size() % 32 != 0) {
    return bind::raise_value_error("FAT manifest payload length must be divisible by 32");
  }
  // The checksum starts as none and the ids as empty; both are filled in below only when given.
  // parts_count is not compared with the number of ids.
  FatManifest fat{version, size, part_size, parts_count, created_ns, std::nullopt, compression, {}};
  if (checksum) {
    fat.checksum.emplace();
    // This fits because the size was checked to be 16 above.
    std::ranges::copy(checksum->view(), fat.checksum->begin());
  }
  if (ids) fat.parts_abs_ids = std::move(*ids);
  return fat;
}

std::optional<Dmp> make_dmp(std::string schema_name, PyObject* payload, std::uint64_t version,
                            std::optional<CompressionInfo> compression, std::uint8_t schema_kind) {
  // The payload is converted before the name is checked. When both are bad, the payload's error is
  // the one raised.
  auto value = py_to_value(payload, 0);
  if (!value) return std::nullopt;
  if (schema_name.empty()) return bind::raise_value_error("schema_name must be a non-empty str");
  return Dmp{schema_kind, std::move(schema_name), version, compression, std::move(*value)};
}

// ---- class declarations ----------------------------------------------------

const bind::ClassDecl& PyStpContainer::decl() {
  using P = PyStpContainer;
  // The member table is static constexpr. The ClassDecl built from it, and the reference decl()
  // returns, therefore stay valid for the life of the process. deserialize is a static method and
  // builds a new P.
  static constexpr bind::Install kMembers[] = {
      bind::constructor<P, &stp_new, kStpDoc>,
      bind::method<&serialize_container<P>, kSerializeDoc>,
      bind::static_method<P, &deserialize_container<P>, kDeserializeDoc>,
      bind::getter<&field<P, &Stp::version>, "version", kVersionDoc>,
      bind::getter<&value_payload<P>, "payload", kStpPayloadDoc>,
      bind::getter<&field<P, &Stp::compression>, "compression_info", kCompressionDoc>,
      bind::getter<&kind_of<P, kStp>, "kind", kKindDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kStpDoc, kMembers};
  return kDecl;
}

// The ITP getters use the constructor's keyword names, interpreterType and interpretatorVersion.
// interpreterType goes through itp_interpreter, so it reaches Python by way of intype_to_py.
const bind::ClassDecl& PyItpContainer::decl() {
  using P = PyItpContainer;
  static constexpr bind::Install kMembers[] = {
      bind::constructor<P, &itp_new, kItpDoc>,
      bind::method<&serialize_container<P>, kSerializeDoc>,
      bind::static_method<P, &deserialize_container<P>, kDeserializeDoc>,
      bind::getter<&itp_interpreter, "interpreterType", kInterpreterDoc>,
      bind::getter<&field<P, &Itp::version>, "interpretatorVersion", kVersionDoc>,
      bind::getter<&field<P, &Itp::data>, "payload", kItpPayloadDoc>,
      bind::getter<&field<P, &Itp::compression>, "compression_info", kCompressionDoc>,
      bind::getter<&kind_of<P, kItp>, "kind", kKindDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kItpDoc, kMembers};
  return kDecl;
}

// path, count, created_ns, updated_ns and epoch are returned as stored, with no docstring. frames
// is rebuilt on each read.
const bind::ClassDecl& PyVfsdContainer::decl() {
  using P = PyVfsdContainer;
  static constexpr bind::Install kMembers[] = {
      bind::constructor<P, &vfsd_new, kVfsdDoc>,
      bind::method<&serialize_container<P>, kSerializeDoc>,
      bind::static_method<P, &deserialize_container<P>, kDeserializeDoc>,
      bind::getter<&field<P, &Vfsd::version>, "version", kVersionDoc>,
      bind::getter<&field<P, &Vfsd::path>, "path">,
      bind::getter<&field<P, &Vfsd::count>, "count">,
      bind::getter<&field<P, &Vfsd::created_ns>, "created_ns">,
      bind::getter<&field<P, &Vfsd::updated_ns>, "updated_ns">,
      bind::getter<&field<P, &Vfsd::epoch>, "epoch">,
      bind::getter<&field<P, &Vfsd::compression>, "compression_info", kCompressionDoc>,
      bind::getter<&vfsd_frames, "frames", kFramesDoc>,
      bind::getter<&kind_of<P, kVfsd>, "kind", kKindDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kVfsdDoc, kMembers};
  return kDecl;
}

// For FAT, "payload" returns parts_abs_ids as one byte string. "parts_abs_ids" returns fat_parts's
// list of 32-byte slices, so the getter name and the field name do not match.
const bind::ClassDecl& PyFatManifestContainer::decl() {
  using P = PyFatManifestContainer;
  static constexpr bind::Install kMembers[] = {
      bind::constructor<P, &fat_new, kFatDoc>,
      bind::method<&serialize_container<P>, kSerializeDoc>,
      bind::static_method<P, &deserialize_container<P>, kDeserializeDoc>,
      bind::getter<&field<P, &FatManifest::version>, "version", kVersionDoc>,
      bind::getter<&field<P, &FatManifest::size>, "size">,
      bind::getter<&field<P, &FatManifest::part_size>, "part_size">,
      bind::getter<&field<P, &FatManifest::parts_count>, "parts_count">,
      bind::getter<&field<P, &FatManifest::created_ns>, "created_ns">,
      bind::getter<&field<P, &FatManifest::checksum>, "checksum", kChecksumDoc>,
      bind::getter<&field<P, &FatManifest::compression>, "compression_info", kCompressionDoc>,
      bind::getter<&field<P, &FatManifest::parts_abs_ids>, "payload", kFatPayloadDoc>,
      bind::getter<&kind_of<P, kFat>, "kind", kKindDoc>,
      bind::getter<&fat_parts, "parts_abs_ids", kPartsDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kFatDoc, kMembers};
  return kDecl;
}

// DMP reads its value through the same value_payload as STP and shares STP's payload docstring.
// schema_name and schema_kind are returned as stored.
const bind::ClassDecl& PyDmpContainer::decl() {
  using P = PyDmpContainer;
  static constexpr bind::Install kMembers[] = {
      bind::constructor<P, &dmp_new, kDmpDoc>,
      bind::method<&serialize_container<P>, kSerializeDoc>,
      bind::static_method<P, &deserialize_container<P>, kDeserializeDoc>,
      bind::getter<&field<P, &Dmp::schema_name>, "schema_name", kSchemaNameDoc>,
      bind::getter<&field<P, &Dmp::schema_kind>, "schema_kind", kSchemaKindDoc>,
      bind::getter<&field<P, &Dmp::version>, "version", kVersionDoc>,
      bind::getter<&value_payload<P>, "payload", kStpPayloadDoc>,
      bind::getter<&field<P, &Dmp::compression>, "compression_info", kCompressionDoc>,
      bind::getter<&kind_of<P, kDmp>, "kind", kKindDoc>,
  };
  // As with every class here, the static ClassDecl is what the returned reference refers to.
  static constexpr bind::ClassDecl kDecl{kDmpDoc, kMembers};
  return kDecl;
}

}  // namespace qx::py
