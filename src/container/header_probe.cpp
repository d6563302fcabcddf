// unpack_temp_data_header: a container's header fields as a dict, read from
// the start of a buffer that may end anywhere after the header. A buffer that
// ends inside the header raises IncompleteQXFrameError, so a receiver can
// append bytes and try again; any other error is final.
#include <array>
#include <string_view>

#include "container/container_args.hpp"
#include "container/containers.hpp"

namespace qx::py {

using bind::Ref;

namespace {

enum Key : std::size_t {
  kContainerType,
  kInterpreterType,
  kInterpretatorVersion,
  kCompressionInfo,
  kVersion,
  kPath,
  kCount,
  kCreatedNs,
  kUpdatedNs,
  kEpoch,
  kSize,
  kPartSize,
  kPartsCount,
  kChecksum,
  kSchemaKind,
  kSchemaName,
  kKeyCount,
};

constexpr std::array<const char*, kKeyCount> kKeyNames = {
    "container_type", "interpreterType", "interpretatorVersion", "compression_info", "version", "path",
    "count",          "created_ns",      "updated_ns",           "epoch",            "size",    "part_size",
    "parts_count",    "checksum",        "schema_kind",          "schema_name",
};

constinit std::array<bind::OncePtr, kKeyCount> key_cells;

// Fills a dict in key order; the first failure sticks and stops the rest.
class HeaderDict {
 public:
  HeaderDict() : dict_(Ref::steal(PyDict_New())) {}

  template <class T>
  void put(Key key, T&& value) {
    if (!dict_) return;
    Ref item = bind::to_py(std::forward<T>(value));
    PyObject* name = bind::interned(key_cells[key], kKeyNames[key]);
    if (!item || name == nullptr || PyDict_SetItem(dict_.get(), name, item.get()) < 0) dict_ = Ref();
  }

  /// The dict, or null with the error set.
  Ref finish(CompressionInfo compression) {
    put(kCompressionInfo, compression);
    return std::move(dict_);
  }

 private:
  Ref dict_;
};

Ref header_dict(const ContainerHeader& header) {
  HeaderDict d;
  d.put(kContainerType, header.type_code());
  if (const auto* itp = header.get_if<ItpHeader>()) {
    d.put(kInterpreterType, itp->interpreter);
    d.put(kInterpretatorVersion, itp->version);
  } else if (const auto* stp = header.get_if<StpHeader>()) {
    d.put(kInterpretatorVersion, stp->version);
  } else if (const auto* vfsd = header.get_if<VfsdHeader>()) {
    d.put(kVersion, vfsd->version);
    d.put(kPath, vfsd->path);
    d.put(kCount, vfsd->count);
    d.put(kCreatedNs, vfsd->created_ns);
    d.put(kUpdatedNs, vfsd->updated_ns);
    d.put(kEpoch, vfsd->epoch);
  } else if (const auto* fat = header.get_if<FatHeader>()) {
    d.put(kVersion, fat->version);
    d.put(kSize, fat->size);
    d.put(kPartSize, fat->part_size);
    d.put(kPartsCount, fat->parts_count);
    d.put(kChecksum, fat->checksum.empty() ? std::nullopt : std::optional<ByteView>(fat->checksum));
    d.put(kCreatedNs, fat->created_ns);
  } else if (const auto* dmp = header.get_if<DmpHeader>()) {
    d.put(kSchemaKind, dmp->schema_kind);
    d.put(kSchemaName, dmp->schema_name);
    d.put(kVersion, dmp->version);
    d.put(kInterpretatorVersion, dmp->version);
  }
  return d.finish(header.compression());
}

Ref unpack_temp_data_header(ByteView data) {
  auto header = read_container_header(data);
  if (!header) {
    if (header.error().kind() == WireError::Kind::Truncated) {
      return bind::raise(bind::exception_type<IncompleteQXFrameError>(), "truncated wire buffer");
    }
    return bind::wire_error_to_pyerr(header.error());
  }
  return bind::to_py(std::pair{header_dict(*header), header->payload_offset()});
}

constexpr char kDoc[] =
    "unpack_temp_data_header(data)\n--\n\n"
    "Читает только заголовок контейнера в начале data (bytes) и возвращает (словарь полей заголовка, длина "
    "заголовка). Если data обрывается внутри заголовка, бросает IncompleteQXFrameError.";

}  // namespace

PyMethodDef* unpack_temp_data_header_def() noexcept { return bind::function<&unpack_temp_data_header, kDoc>(); }

}  // namespace qx::py
