// _core_tables(): built from the core's own tables on every call, so the
// Python layer can never disagree with the wire code, and every result is
// the caller's to change.
#include "tables/core_tables.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include <qx/container/file_kind.hpp>
#include <qx/container/type_names.hpp>
#include <qx/frames/frame_codes.hpp>
#include <qx/tools/domain.hpp>
#include <qx/tools/vzis.hpp>

#include "bind/bind.hpp"
#include "container/containers.hpp"

namespace qx::py {
namespace {

using bind::Ref;

// Constants of this table only: the wire rules never read them. 100000 is
// the region range's first vzisid, 2^32 the number of vzisids in it.
constexpr std::uint64_t kVzisObjectIdStart = 100000;
constexpr std::uint64_t kVzisObjectIdEnd = std::uint64_t{1} << 48;
constexpr std::pair<std::int32_t, std::uint64_t> kVzisMaxObjectId[] = {{9, std::uint64_t{1} << 32}};

// Each builder returns null with the exception set; what was built so far
// is released by its Ref.
bool set_item(const Ref& dict, const Ref& key, const Ref& value) {
  return key && value && PyDict_SetItem(dict.get(), key.get(), value.get()) == 0;
}

template <std::size_t N>
Ref str_tuple(const std::array<std::string_view, N>& items) {
  Ref tuple = Ref::steal(PyTuple_New(N));
  if (!tuple) return {};
  for (std::size_t i = 0; i < N; ++i) {
    Ref item = bind::to_py(items[i]);
    if (!item) return {};
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return tuple;
}

// A new dict of the rows in order; `row(r, dict)` inserts one.
template <class Rows, class Insert>
Ref dict_of(const Rows& rows, Insert insert) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& r : rows) {
    if (!insert(dict, r)) return {};
  }
  return dict;
}

// A frame header's code table, numbered from 0 (the header keeps 0 for a
// text that is not coded).
Ref frame_codes_dict(std::span<const FrameCode> rows) {
  return dict_of(rows, [](const Ref& d, const FrameCode& r) {
    return set_item(d, bind::to_py(r.name), bind::to_py(r.code - 1));
  });
}

template <class Rows>
Ref named_codes_dict(const Rows& rows) {
  return dict_of(rows, [](const Ref& d, const auto& r) { return set_item(d, bind::to_py(r.name), bind::to_py(r.code)); });
}

Ref core_tables() {
  Ref tables = Ref::steal(PyDict_New());
  if (!tables) return {};
  auto put = [&](const char* key, Ref value) {
    return value && PyDict_SetItemString(tables.get(), key, value.get()) == 0;
  };
  const bool ok =
      put("qx_core_domains", str_tuple(tools::kCoreDomainZones)) &&
      put("qx_sys_domains", str_tuple(tools::kSysDomainZones)) &&
      put("qx_domains", str_tuple(tools::kQxDomainZones)) &&
      put("base_transport", bind::to_py(kDefaultTransport)) && put("base_method", bind::to_py(kDefaultMethod)) &&
      put("base_route", bind::to_py(kDefaultRoute)) && put("common_transports", frame_codes_dict(TRANSPORT_CODES)) &&
      put("common_methods", frame_codes_dict(METHOD_CODES)) && put("common_routes", frame_codes_dict(ROUTE_CODES)) &&
      put("common_dataTypes", named_codes_dict(kDataTypes)) &&
      put("common_compressTypes", named_codes_dict(kCompressTypes)) &&
      put("common_inTypes", named_codes_dict(kKindTable)) &&
      put("in_types_compression", dict_of(kKindCompression, [](const Ref& d, const KindCompressionRow& r) {
            return set_item(d, bind::to_py(r.code), bind::to_py(r.compression));
          })) &&
      put("legacy_mime_to_intype", dict_of(kMimeToKind, [](const Ref& d, const MimeToKindRow& r) {
            return set_item(d, bind::to_py(r.mime), bind::to_py(r.kind));
          })) &&
      put("legacy_intype_to_mime", dict_of(kKindToMime, [](const Ref& d, const KindToMimeRow& r) {
            return set_item(d, bind::to_py(r.kind), bind::to_py(r.mime));
          })) &&
      put("file_extension_to_intype", dict_of(kExtensionTable, [](const Ref& d, const ExtensionRow& r) {
            return set_item(d, bind::to_py(r.extension), bind::to_py(r.kind));
          })) &&
      put("vzis_object_types", dict_of(tools::VZIS_OBJECT_TYPES, [](const Ref& d, const tools::VzisObjectType& r) {
            return set_item(d, bind::to_py(r.code), bind::to_py(r.name));
          })) &&
      put("vzis_ranges", dict_of(tools::VZIS_OBJECT_ID_RANGES, [](const Ref& d, const tools::VzisIdRange& r) {
            return set_item(d, bind::to_py(r.type), bind::to_py(std::pair{r.start, r.end}));
          })) &&
      put("vzis_object_id_start", bind::to_py(kVzisObjectIdStart)) &&
      put("vzis_object_id_end", bind::to_py(kVzisObjectIdEnd)) &&
      put("vzis_object_types_str_to_int", dict_of(tools::vzis_object_types_str_to_int(), [](const Ref& d, const auto& r) {
            return set_item(d, bind::to_py(r.first), bind::to_py(r.second));
          })) &&
      put("vzis_max_object_id", dict_of(kVzisMaxObjectId, [](const Ref& d, const auto& r) {
            return set_item(d, bind::to_py(r.first), bind::to_py(r.second));
          }));
  if (!ok) return {};
  return tables;
}

constexpr char kCoreTablesDoc[] =
    "_core_tables()\n--\n\n"
    "Возвращает новый словарь со всеми каноническими таблицами ядра: зоны доменов, транспорты, методы и "
    "маршруты, типы данных и сжатия, таблицы типов файлов, типы и диапазоны объектов VZIS.";

}  // namespace

PyMethodDef* core_tables_def() noexcept { return bind::function<&core_tables, kCoreTablesDoc>(); }

}  // namespace qx::py
