/*
 * Implements the getters and setters of QxClientView and QxObjectView, their member tables, and
 * the functions that make them. Each getter calls read_owner, which asks the owner's ops table for
 * a fresh snapshot (cookies plus peer), then passes it to a qx identity function. A missing value
 * becomes an IndexError, a KeyError, a default or None. The two client setters hand a captureless
 * lambda and a pointer to their argument to edit_owner, and turn a WireError into a Python
 * exception with the -1 setter result.
 */
#include "cookies/identity_views.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

namespace qx::py {

using bind::Ref;

namespace {

// Shared by both view types. clear() resets owner, so any access after a garbage-collector clear
// lands in the InternalError branch instead of dereferencing null.
template <class View>
IdentitySnapshot read_owner(const View& self) {
  // Only a view cleared by the garbage collector has no owner.
  if (!self.owner || self.ops == nullptr) throw InternalError("identity view used after it was cleared");
  return self.ops->read(self.owner.get());
}

// Only QxClientView edits; QxObjectView has no setters, so this takes the client view alone.
Status<WireError> edit_owner(const PyQxClientView& self, CookieEdit edit, const void* arg) {
  if (!self.owner || self.ops == nullptr) throw InternalError("identity view used after it was cleared");
  return self.ops->edit(self.owner.get(), edit, arg);
}

// The same message Python gives for indexing an empty tuple, so ip and port fail just like
// remote_addr()[0] does when remote_addr is ().
constexpr char kNoAddressItem[] = "tuple index out of range";

// ---- QxClientView ---------------------------------------------------------------

Ref client_remote_addr(const PyQxClientView& self) {
  const IdentitySnapshot s = read_owner(self);
  // No address gives (), not None, so unpacking code sees an empty tuple.
  auto addr = qx::client_remote_addr(s.cookies, s.peer);
  if (!addr) return bind::to_py(std::tuple{});
  return bind::to_py(std::tuple{std::move(addr->ip), addr->port});
}

// None, or a tuple of exactly a str and an int in the signed 64-bit range.
using AddrArg = std::variant<std::tuple<std::string, std::int64_t>, std::monostate>;

int client_set_remote_addr(const PyQxClientView& self, AddrArg addr) {
  std::optional<ClientAddr> pair;
  if (const auto* given = std::get_if<0>(&addr)) pair = ClientAddr{std::get<0>(*given), std::get<1>(*given)};
  auto st = edit_owner(
      self,
      [](qx::Cookies& cookies, const void* arg) {
        return set_client_remote_addr(cookies, *static_cast<const std::optional<ClientAddr>*>(arg));
      },
      &pair);
  // The Python exception is set here, and -1 tells the property machinery the assignment failed.
  if (!st) {
    bind::wire_error_to_pyerr(st.error());
    return -1;
  }
  return 0;
}

Ref client_ip_of(const PyQxClientView& self) {
  const IdentitySnapshot s = read_owner(self);
  auto ip = qx::client_ip(s.cookies, s.peer);
  return ip ? bind::to_py(*ip) : bind::raise(PyExc_IndexError, kNoAddressItem);
}

Ref client_port_of(const PyQxClientView& self) {
  const IdentitySnapshot s = read_owner(self);
  auto port = qx::client_port(s.cookies, s.peer);
  return port ? bind::to_py(*port) : bind::raise(PyExc_IndexError, kNoAddressItem);
}

Ref client_type(const PyQxClientView& self) {
  const IdentitySnapshot s = read_owner(self);
  auto name = qx::client_type_name(s.cookies, s.peer);
  // The name lookup and the code lookup raise KeyError with different texts, so callers can tell a
  // code with no name from a missing code.
  return name ? bind::to_py(*name) : bind::raise(PyExc_KeyError, "unknown client-type");
}

Ref client_type_int(const PyQxClientView& self) {
  const IdentitySnapshot s = read_owner(self);
  auto code = qx::client_type_code(s.cookies, s.peer);
  return code ? bind::to_py(*code) : bind::raise(PyExc_KeyError, "'client-type'");
}

std::optional<std::string> client_domain_of(const PyQxClientView& self) {
  const IdentitySnapshot s = read_owner(self);
  return qx::client_domain(s.cookies, s.peer);
}

int client_set_domain(const PyQxClientView& self, std::string_view domain) {
  auto st = edit_owner(
      self,
      [](qx::Cookies& cookies, const void* arg) {
        // The string_view refers to the caller's argument, which stays alive for the whole
        // synchronous edit.
        return set_client_domain(cookies, *static_cast<const std::string_view*>(arg));
      },
      &domain);
  if (!st) {
    bind::wire_error_to_pyerr(st.error());
    return -1;
  }
  return 0;
}

// ---- QxObjectView ---------------------------------------------------------------

template <const char* Key>
IdentityInt object_int_of(const PyQxObjectView& self) {
  // A key that is absent, or holds an integer outside 64 bits, reads as 0.
  return qx::object_int(read_owner(self).cookies, Key).value_or(IdentityInt(std::int64_t{0}));
}

// One getter body serves every text field; the reader is chosen at compile time (nickname,
// description, name).
template <std::string (*Read)(const qx::Cookies&)>
std::string object_text_of(const PyQxObjectView& self) {
  return Read(read_owner(self).cookies);
}

// Converted while the snapshot the name may point into is alive.
Ref object_type(const PyQxObjectView& self) { return bind::to_py(qx::object_type_name(read_owner(self).cookies)); }

// Unlike the other integer fields, owner has no default: absent gives None.
std::optional<IdentityInt> object_owner(const PyQxObjectView& self) {
  return qx::object_int(read_owner(self).cookies, "owner");
}

// Only a boolean true reads as True.
bool object_confirmed(const PyQxObjectView& self) {
  return qx::object_officially_confirmed(read_owner(self).cookies);
}

// Named arrays with linkage, so they can be template arguments of object_int_of; each is the field
// key passed to qx::object_int.
constexpr char kVzisid[] = "vzisid";
constexpr char kSessionId[] = "session_id";
constexpr char kObjectType[] = "object_type";
constexpr char kViewingType[] = "viewing_type";

// ---- declarations -----------------------------------------------------------------

constexpr char kClientDoc[] =
    "Живое представление полей клиента в cookie запроса (client / domain, client-type, "
    "remote_addr). Если у запроса есть идентичность узла от транспорта, чтение берёт её. "
    "Сеттеры domain и remote_addr пишут в cookie запроса. Целые — только 64-битные: большее "
    "целое считается отсутствующим.";
constexpr char kRemoteAddrDoc[] =
    "(ip, port) или () без адреса. Присваивание: None (записывает nil) или кортеж (str, int); "
    "порт не проверяется на диапазон.";
constexpr char kIpDoc[] = "IP-адрес клиента; без адреса IndexError.";
constexpr char kPortDoc[] = "Порт клиента; без порта IndexError.";
constexpr char kTypeDoc[] = "Имя типа клиента (по умолчанию \"net\"); код без имени: KeyError.";
constexpr char kTypeIntDoc[] = "Код типа клиента; без кода KeyError (значения по умолчанию нет).";
constexpr char kDomainDoc[] = "Домен клиента или None.";

constexpr char kObjectDoc[] =
    "Живое представление полей объекта VZIS в cookie запроса (qx / vzis / ...), только для "
    "чтения; у каждого поля есть значение по умолчанию. Целые — только 64-битные: большее "
    "целое даёт значение по умолчанию.";
constexpr char kVzisidDoc[] = "vzisid объекта; 0, если нет целого.";
constexpr char kSessionIdDoc[] = "session_id объекта; 0, если нет целого.";
constexpr char kNicknameDoc[] = "Псевдоним; \"\" по умолчанию.";
constexpr char kTypeIntObjDoc[] = "Код типа объекта VZIS; 0, если нет целого.";
constexpr char kTypeObjDoc[] = "Имя типа объекта VZIS; \"zop\" по умолчанию.";
constexpr char kViewingTypeDoc[] = "Тип просмотра; 0, если нет целого.";
constexpr char kDescriptionDoc[] = "Описание; \"\" по умолчанию.";
constexpr char kNameDoc[] = "Имя объекта; \"\" по умолчанию.";
constexpr char kOwnerDoc[] = "Владелец или None.";
constexpr char kConfirmedDoc[] = "True только для логического true в of_conf.";

}  // namespace

// Built once as static constexpr tables; remote_addr and domain pair a getter with a setter, the
// rest are read-only.
const bind::ClassDecl& PyQxClientView::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::property<&client_remote_addr, &client_set_remote_addr, "remote_addr", "addr", kRemoteAddrDoc>,
      bind::getter<&client_ip_of, "ip", kIpDoc>,
      bind::getter<&client_port_of, "port", kPortDoc>,
      bind::getter<&client_type, "type", kTypeDoc>,
      bind::getter<&client_type_int, "type_int", kTypeIntDoc>,
      bind::property<&client_domain_of, &client_set_domain, "domain", "domain", kDomainDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kClientDoc, kMembers};
  return kDecl;
}

// Every member is a getter, which is what makes QxObjectView read-only.
const bind::ClassDecl& PyQxObjectView::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::getter<&object_int_of<kVzisid>, "vzisid", kVzisidDoc>,
      bind::getter<&object_int_of<kSessionId>, "sessionId", kSessionIdDoc>,
      bind::getter<&object_text_of<&qx::object_nickname>, "nickname", kNicknameDoc>,
      bind::getter<&object_int_of<kObjectType>, "typeInt", kTypeIntObjDoc>,
      bind::getter<&object_type, "type", kTypeObjDoc>,
      bind::getter<&object_int_of<kViewingType>, "viewingType", kViewingTypeDoc>,
      bind::getter<&object_text_of<&qx::object_description>, "description", kDescriptionDoc>,
      bind::getter<&object_text_of<&qx::object_name>, "name", kNameDoc>,
      bind::getter<&object_owner, "owner", kOwnerDoc>,
      bind::getter<&object_confirmed, "officiallyConfirmed", kConfirmedDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kObjectDoc, kMembers};
  return kDecl;
}

// Each call makes a new view. ops is kept by address, so the table must outlive the view, as the
// static one from identity_owner_ops does.
Ref make_client_view(PyObject* owner, const IdentityOwnerOps& ops) {
  return bind::new_instance(PyQxClientView{Ref::borrow(owner), &ops});
}

Ref make_object_view(PyObject* owner, const IdentityOwnerOps& ops) {
  return bind::new_instance(PyQxObjectView{Ref::borrow(owner), &ops});
}

}  // namespace qx::py
