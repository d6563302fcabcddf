// FileObject: every member only reads (shared borrows). The file is read
// before the object exists, with the thread state released.
#include "objects/file_object.hpp"

#include <cstring>
#include <format>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "container/containers.hpp"

namespace qx::py {

// A path argument: os.fspath() of the object, which must give a str, in the
// file-system encoding (surrogate-escaped bytes come back as they were).
struct FsPath {
  std::string bytes;
};

}  // namespace qx::py

namespace qx::bind {

template <>
struct Converter<py::FsPath> {
  static constexpr std::string_view kTypeName = "str";
  static constexpr bool kOptional = false;
  static bool convert(PyObject* obj, py::FsPath& out) {
    Ref text = checked(PyOS_FSPath(obj));  // __fspath__ is Python code
    if (!text) return false;
    if (!PyUnicode_Check(text.get())) return raise_type_mismatch(text.get(), kTypeName);
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(text.get()));
    if (!encoded) return false;
    const char* data = PyBytes_AS_STRING(encoded.get());
    const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()));
    // open() would stop at the NUL and open another file.
    if (std::memchr(data, 0, size) != nullptr) {
      raise_value_error("embedded null byte");
      return false;
    }
    out.bytes.assign(data, size);
    return true;
  }
};

}  // namespace qx::bind

namespace qx::py {
namespace {

using bind::Ref;

// The file read whole with the thread state released; OSError on failure.
// A signal interrupts a blocked open or read (the interpreter installs its
// handlers without SA_RESTART): the handlers run then, and the exception of
// one that raises (KeyboardInterrupt) ends the read unchanged.
std::optional<RsFileObject> read_file(const py::FsPath& path) {
  bool handler_raised = false;
  auto file = bind::without_thread_state([&](bind::DetachedScope& detached) {
    return RsFileObject::from_path(path.bytes, [&] {
      handler_raised = !detached.run_signal_handlers();
      return !handler_raised;
    });
  });
  if (handler_raised) return std::nullopt;
  if (!file) return bind::os_error_to_pyerr(file.error());
  return std::move(*file);
}

// A bytes or bytearray (or subclass) copied; a bytearray inside its critical
// section, so that no other thread resizes it meanwhile.
SharedBytes copy_bytes_like(PyObject* obj) {
  if (PyBytes_Check(obj)) {
    return SharedBytes::copy_of(ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)),
                                         static_cast<std::size_t>(PyBytes_GET_SIZE(obj))));
  }
  bind::CriticalSection section(obj);
  return SharedBytes::copy_of(ByteView(reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj)),
                                       static_cast<std::size_t>(PyByteArray_GET_SIZE(obj))));
}

std::optional<PyFileObject> file_new(PyObject* path_or_data, bind::OrNone<std::string_view> mime_type,
                                     bind::OrNone<std::string_view> name) {
  // bytes are always data, never a path.
  if (PyBytes_Check(path_or_data) || PyByteArray_Check(path_or_data)) {
    if (!mime_type) return bind::raise_value_error("Для данных bytes требуется указать mime_type");
    PyFileObject out;
    out.file.data = copy_bytes_like(path_or_data);
    if (name) out.file.name.emplace(*name);
    out.file.intype = InType::from_str(*mime_type);
    return out;
  }
  // The path protocol's own errors, without an argument note.
  py::FsPath path;
  if (!bind::Converter<py::FsPath>::convert(path_or_data, path)) return std::nullopt;
  auto file = read_file(path);
  if (!file) return std::nullopt;
  if (mime_type) file->intype = InType::from_str(*mime_type);
  if (name) file->name.emplace(*name);
  return PyFileObject{std::move(*file)};
}

Ref file_from_path(py::FsPath path) {
  auto file = read_file(path);
  if (!file) return {};
  return bind::new_instance(PyFileObject{std::move(*file)});
}

Ref file_from_bytes(bind::ByteString data, std::string_view mime_type) {
  return bind::new_instance(PyFileObject{RsFileObject{
      .data = SharedBytes::copy_of(data.view()), .name = std::nullopt, .intype = InType::from_str(mime_type)}});
}

// The ITP body shares the immutable data block; the name stays behind.
Ref file_to_tdo(const PyFileObject& self) { return bind::new_instance(PyTempDataObject{self.file.to_tdo()}); }

// A new bytes object per read: the data never shares a Python object.
ByteView file_data(const PyFileObject& self) { return self.file.data.view(); }

const std::optional<std::string>& file_name(const PyFileObject& self) { return self.file.name; }

std::string file_mime_type(const PyFileObject& self) { return self.file.intype.name(); }

Ref file_text(const PyFileObject& self) {
  Ref out = bind::to_py(self.file.data.text());
  if (!out && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    PyErr_Clear();
    return bind::raise_value_error("FileObject.text: data is not valid UTF-8");
  }
  return out;
}

std::string file_repr(const PyFileObject& self) {
  const RsFileObject& file = self.file;
  if (file.name) return std::format("<FileObject {} {} ({} bytes)>", *file.name, file.intype.name(), file.data.size());
  return std::format("<FileObject {} ({} bytes)>", file.intype.name(), file.data.size());
}

constexpr char kFileDoc[] =
    "FileObject(path_or_data, mime_type=None, name=None)\n--\n\n"
    "Файл как источник тела ITP: его байты, вид и имя. bytes и bytearray — всегда данные, и для них "
    "нужен mime_type; всё остальное — путь (str или объект с __fspath__), файл читается целиком, вид "
    "определяется по расширению имени. Заданные mime_type и name заменяют определённые по файлу.";
constexpr char kFromPathDoc[] =
    "from_path(path)\n--\n\n"
    "Читает файл целиком; имя — последний компонент пути, вид — по расширению (\"bin\", если оно неизвестно). "
    "Ошибка чтения вызывает OSError.";
constexpr char kFromBytesDoc[] =
    "from_bytes(data, mime_type)\n--\n\nОбъект из байтов с заданным видом, без имени.";
constexpr char kDeserializeDoc[] =
    "deserialize(data, mime_type)\n--\n\nТо же, что from_bytes.";
constexpr char kToTdoDoc[] =
    "to_tdo($self)\n--\n\n"
    "Новый TempDataObject с контейнером ITP: вид объекта, interpretatorVersion 0, без compression_info "
    "(при записи действует сжатие вида по умолчанию) и копия данных. Имя не переносится.";
constexpr char kDataDoc[] = "Сырые байты содержимого.";
constexpr char kNameDoc[] = "Имя файла, если объект создан из пути, иначе None.";
constexpr char kMimeTypeDoc[] = "Вид содержимого по имени; запасной вариант — \"bin\".";
constexpr char kTextDoc[] = "Содержимое как текст UTF-8; данные не в UTF-8 вызывают ValueError.";

}  // namespace

const bind::ClassDecl& PyFileObject::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyFileObject, &file_new, kFileDoc>,
      bind::static_method<PyFileObject, &file_from_path, kFromPathDoc>,
      bind::static_method<PyFileObject, &file_from_bytes, kFromBytesDoc>,
      bind::static_method<PyFileObject, &file_from_bytes, kDeserializeDoc>,
      bind::method<&file_to_tdo, kToTdoDoc>,
      bind::getter<&file_data, "data", kDataDoc>,
      bind::getter<&file_name, "name", kNameDoc>,
      bind::getter<&file_mime_type, "mime_type", kMimeTypeDoc>,
      bind::getter<&file_text, "text", kTextDoc>,
      bind::slot<Py_tp_repr, &file_repr>,
  };
  static constexpr bind::ClassDecl kDecl{kFileDoc, kMembers};
  return kDecl;
}

}  // namespace qx::py
