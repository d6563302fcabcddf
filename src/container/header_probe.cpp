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

  void put(Key key, Ref value) {
    if (!dict_) return;
    PyObject* name = bind::interned(key_cells[key], kKeyNames[key]);
    if (!value || name == nullptr || PyDict_SetItem(dict_.get(), name, value.get()) < 0) dict_ = Ref();
  }
  void put_u64(Key key, std::uint64_t v) { put(key, Ref::steal(PyLong_FromUnsignedLongLong(v))); }
  void put_str(Key key, std::string_view text) {
    put(key, Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
  }

  /// The dict, or null with the error set.
  Ref finish(CompressionInfo compression) {
    put(kCompressionInfo, compression_info_to_py(compression));
    return std::move(dict_);
  }

 private:
  Ref dict_;
};

Ref header_dict(const ContainerHeader& header) {
  HeaderDict d;
  d.put(kContainerType, Ref::steal(PyLong_FromLong(header.type_code())));
  if (const auto* itp = header.get_if<ItpHeader>()) {
    const InTypeView& in = itp->interpreter;
    if (in.is_custom()) {
      d.put_str(kInterpreterType, in.custom_name());
    } else {
      d.put(kInterpreterType, intype_code_to_py(in.code()));
    }
    d.put_u64(kInterpretatorVersion, itp->version);
  } else if (const auto* stp = header.get_if<StpHeader>()) {
    d.put_u64(kInterpretatorVersion, stp->version);
  } else if (const auto* vfsd = header.get_if<VfsdHeader>()) {
    d.put_u64(kVersion, vfsd->version);
    d.put_str(kPath, vfsd->path);
    d.put_u64(kCount, vfsd->count);
    d.put_u64(kCreatedNs, vfsd->created_ns);
    d.put_u64(kUpdatedNs, vfsd->updated_ns);
    d.put_u64(kEpoch, vfsd->epoch);
  } else if (const auto* fat = header.get_if<FatHeader>()) {
    d.put_u64(kVersion, fat->version);
    d.put_u64(kSize, fat->size);
    d.put_u64(kPartSize, fat->part_size);
    d.put_u64(kPartsCount, fat->parts_count);
    d.put(kChecksum, fat->checksum.empty() ? Ref::borrow(Py_None) : bytes_of(fat->checksum));
    d.put_u64(kCreatedNs, fat->created_ns);
  } else if (const auto* dmp = header.get_if<DmpHeader>()) {
    d.put(kSchemaKind, Ref::steal(PyLong_FromLong(dmp->schema_kind)));
    d.put_str(kSchemaName, dmp->schema_name);
    d.put_u64(kVersion, dmp->version);
    d.put_u64(kInterpretatorVersion, dmp->version);
  }
  return d.finish(header.compression());
}

Ref unpack_temp_data_header(ByteView data) {
  auto header = read_container_header(data);
  if (!header) {
    if (header.error().kind() == WireError::Kind::Truncated) {
      PyErr_SetString(bind::exception_type<IncompleteQXFrameError>(), "truncated wire buffer");
      return {};
    }
    return bind::wire_error_to_pyerr(header.error());
  }
  Ref dict = header_dict(*header);
  if (!dict) return {};
  Ref offset = Ref::steal(PyLong_FromSize_t(header->payload_offset()));
  if (!offset) return {};
  return Ref::steal(PyTuple_Pack(2, dict.get(), offset.get()));
}

constexpr char kDoc[] =
    "unpack_temp_data_header(data)\n--\n\n"
    "Читает только заголовок контейнера в начале data (bytes) и возвращает (словарь полей заголовка, длина "
    "заголовка). Если data обрывается внутри заголовка, бросает IncompleteQXFrameError.";

}  // namespace

PyMethodDef* unpack_temp_data_header_def() noexcept { return bind::function<&unpack_temp_data_header, kDoc>(); }

}  // namespace qx::py
