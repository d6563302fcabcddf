/*
 * Binds tools::VzisObject to Python as VZISObject: each instance holds one VzisObject, and every
 * bound function reads or replaces its vzisid, or converts between the vzisid and object ids or
 * byte arrays. Tools calls that can fail return a result checked for an error. On failure the
 * wrapper returns whatever bind::vzis_error_to_pyerr gives for that error; on success it converts
 * the value. fromObjectID and fromBytesMaxShort are static and create new instances, while
 * fromBytes overwrites the vzisid of an existing one in place.
 */
#include "tools/vzis.hpp"

#include <array>
#include <cstdint>

namespace qx::py {
namespace {

using bind::Ref;

PyVZISObject vzis_new(std::uint64_t vzisid) { return PyVZISObject{tools::VzisObject(vzisid)}; }

std::uint64_t vzis_vzisid(const PyVZISObject& self) { return self.object.vzisid(); }

// Setter of the vzisid property; it replaces the identity in place and performs no check of its
// own.
void vzis_set_vzisid(PyVZISObject& self, std::uint64_t value) { self.object.set_vzisid(value); }

// self is non-const because object_id is a non-const call on the held object.
Ref vzis_object_id(PyVZISObject& self, std::int64_t object_type) {
  const auto id = self.object.object_id(object_type);
  // A failed lookup does not return a value; the error goes to vzis_error_to_pyerr instead.
  if (!id) return bind::vzis_error_to_pyerr(id.error());
  return bind::to_py(*id);
}

// Runs the inverse of objectId: the tools call derives the vzisid from the id and type, and only a
// success creates the new instance.
Ref vzis_from_object_id(std::int64_t object_id, std::int64_t object_type) {
  const auto vzisid = tools::vzisid_from_object_id(object_id, object_type);
  if (!vzisid) return bind::vzis_error_to_pyerr(vzisid.error());
  return bind::new_instance(PyVZISObject{tools::VzisObject(*vzisid)});
}

// Returns a fixed kVzisFullSize-byte array by value, filled from the current vzisid.
std::array<std::uint8_t, tools::kVzisFullSize> vzis_to_bytes(const PyVZISObject& self) {
  return tools::vzis_full_bytes(self.object.vzisid());
}

// vzisid_from_window returns a plain value with no error path here, so any length of data is
// accepted and its result is stored directly.
void vzis_from_bytes(PyVZISObject& self, ByteView data) { self.object.set_vzisid(tools::vzisid_from_window(data)); }

std::array<std::uint8_t, tools::kVzisShortSize> vzis_to_bytes_max_short(const PyVZISObject& self) {
  return tools::vzis_short_bytes(self.object.vzisid());
}

// Unlike fromBytes, this reads data through a call that can fail and reports that failure as a
// Python error.
Ref vzis_from_bytes_max_short(ByteView data) {
  const auto vzisid = tools::vzisid_from_short_bytes(data);
  if (!vzisid) return bind::vzis_error_to_pyerr(vzisid.error());
  return bind::new_instance(PyVZISObject{tools::VzisObject(*vzisid)});
}

constexpr char kVZISObjectDoc[] =
    "VZISObject(vzisid)\n--\n\n"
    "Объект системы идентичности VZIS: 64-битный vzisid. У федераций (тип 8) и регионов (тип 9) vzisid "
    "также задаёт object_id — номер объекта внутри диапазона его типа. Байтовые формы: полная (32 байта, "
    "vzisid в последних восьми) и короткая (8 байт), обе big-endian.";
constexpr char kVzisidDoc[] = "Идентификатор vzisid (беззнаковое 64-битное целое).";
constexpr char kObjectIdDoc[] =
    "objectId($self, object_type)\n--\n\n"
    "object_id этого объекта как объекта типа object_type: vzisid минус начало диапазона типа. Тип без "
    "диапазона, неизвестный тип и vzisid вне диапазона вызывают Exception с текстом правила.";
constexpr char kFromObjectIdDoc[] =
    "fromObjectID(object_id, object_type)\n--\n\n"
    "Новый VZISObject для объекта object_id типа object_type. Тип без диапазона вызывает KeyError с кодом "
    "типа; object_id вне диапазона типа — OverflowError.";
constexpr char kToBytesDoc[] = "toBytes($self)\n--\n\nПолная форма: 32 байта, vzisid big-endian в байтах 24..31.";
constexpr char kFromBytesDoc[] =
    "fromBytes($self, data)\n--\n\n"
    "Заменяет vzisid числом big-endian из байтов 2..9 данных data (сколько их есть; меньше трёх байт "
    "дают 0). Не обратна toBytes. Возвращает None.";
constexpr char kToBytesMaxShortDoc[] = "toBytesMaxShort($self)\n--\n\nКороткая форма: 8 байт, vzisid big-endian.";
constexpr char kFromBytesMaxShortDoc[] =
    "fromBytesMaxShort(data)\n--\n\n"
    "Новый VZISObject из data, прочитанных целиком как одно число big-endian (ведущие нули не считаются); "
    "число больше 2**64 - 1 вызывает OverflowError.";

}  // namespace

const bind::ClassDecl& PyVZISObject::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyVZISObject, &vzis_new, kVZISObjectDoc>,
      bind::property<&vzis_vzisid, &vzis_set_vzisid, "vzisid", "value", kVzisidDoc>,
      bind::method<&vzis_object_id, kObjectIdDoc, bind::Order::kBorrowFirst>,
      bind::static_method<PyVZISObject, &vzis_from_object_id, kFromObjectIdDoc>,
      bind::method<&vzis_to_bytes, kToBytesDoc>,
      bind::method<&vzis_from_bytes, kFromBytesDoc, bind::Order::kBorrowFirst>,
      bind::method<&vzis_to_bytes_max_short, kToBytesMaxShortDoc>,
      bind::static_method<PyVZISObject, &vzis_from_bytes_max_short, kFromBytesMaxShortDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kVZISObjectDoc, kMembers};
  return kDecl;
}

}  // namespace qx::py
