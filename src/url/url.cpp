/*
 * Python bindings for the QX Url class and its live parameter view. A PyUrl holds a core Url;
 * getters read its fields directly, and every setter goes through a core writer whose Status
 * becomes 0 or a ValueError via applied(). url_params gives a PyUrlParams that keeps a reference
 * to its Url object, and each view operation borrows that Url through read_url (shared) or
 * write_url (exclusive), so reads and writes reach the Url's current state. Text output goes
 * through url_text and a thread scratch buffer. The decl() tables at the end bind these functions
 * to Python names, slots and docstrings.
 */
#include "url/url.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <string_view>
#include <utility>
#include <vector>

#include "qx/base/scratch.hpp"
#include "url/param_value.hpp"

namespace qx::py {
namespace {

using bind::Ref;

// The value of a property that takes a str or None (None clears it): a view
// of the str's UTF-8 text, which lives as long as the call.
struct TextOrNone {
  // Disengaged means None was passed; an engaged optional holding an empty view is an empty str,
  // which the writers receive as text rather than as a clear.
  std::optional<std::string_view> text;
};

}  // namespace
}  // namespace qx::py

namespace qx::bind {

// A required argument that may be None: the errors are those of str.
template <>
struct Converter<py::TextOrNone> {
  [[maybe_unused]] static constexpr std::string_view kTypeName = "str";
  static constexpr bool kOptional = false;
  // Accepts None or any str, subclasses included; anything else gets the str type mismatch error.
  static bool accepts(PyObject* obj) noexcept { return obj == Py_None || PyUnicode_Check(obj); }
  static bool convert(PyObject* obj, py::TextOrNone& out) {
    if (obj == Py_None) return true;
    // emplace engages the optional before converting, so a str always yields a present value; on
    // failure the error stays set and false is returned.
    return Converter<std::string_view>::convert(obj, out.text.emplace());
  }
};

}  // namespace qx::bind

namespace qx::py {
namespace {

// Tag type that selects the ScratchLease used by url_text.
struct UrlTextScratch {};

// The parts of `url` in `mask` as a str, written through this thread's
// scratch buffer.
Ref url_text(const Url& url, std::uint8_t mask) {
  // The lease holds the buffer until return, so the str is built from the written bytes before the
  // buffer can be reused.
  ScratchLease<UrlTextScratch> lease;
  url.write_parts(mask, lease.buffer());
  return bind::to_py(as_text(lease.buffer().view()));
}

// The TypeError of an argument that is neither a str nor a Url (no note:
// the argument is not converted as a str by the binding layer).
Ref refuse_url_argument(PyObject* url) {
  // The empty Ref lets callers return this result directly as their own failure.
  bind::raise_type_mismatch(url, "str");
  return {};
}

// ---- Url ----------------------------------------------------------------------

std::optional<PyUrl> url_new(bind::OrNone<PyObject*> url) {
  if (!url) return PyUrl{};
  PyObject* source = *url;
  if (PyUnicode_Check(source)) {
    std::string_view text;
    if (!bind::Converter<std::string_view>::convert(source, text)) return std::nullopt;
    // An empty str is also the default Url and never reaches the parser.
    if (text.empty()) return PyUrl{};
    auto parsed = Url::parse(text);
    // A parse failure sets ValueError, and the construction fails with no object made.
    if (!parsed) return bind::url_error_to_pyerr(parsed.error());
    return PyUrl{*std::move(parsed)};
  }
  if (bind::instance<PyUrl>(source)) {
    bind::Shared<PyUrl> other;
    // A shared borrow of the source; a conflicting exclusive hold raises PanicException, not a
    // normal error.
    other.take_or_panic(source);
    return PyUrl{other->core};  // every field, is_ip too: a copy writes like its source
  }
  // Neither str nor Url: TypeError, and the constructor fails.
  refuse_url_argument(source);
  return std::nullopt;
}

// self is held exclusively for the whole call, so no other borrow of it can succeed meanwhile.
Ref url_set_url(bind::Exclusive<PyUrl> self, PyObject* url) {
  if (PyUnicode_Check(url)) {
    std::string_view text;
    // A failed conversion leaves its error set and the Url untouched.
    if (!bind::Converter<std::string_view>::convert(url, text)) return {};
    // Parsed aside and committed whole: a text that fails changes nothing.
    if (auto done = self->core.set_url(text); !done) return bind::url_error_to_pyerr(done.error());
    return Ref::borrow(Py_None);
  }
  if (bind::instance<PyUrl>(url)) {
    // The same object: it already holds itself (and could not be borrowed
    // for reading while this call holds it for writing).
    if (url != self.object()) {
      bind::Shared<PyUrl> other;
      other.take_or_panic(url);
      // Assigns the whole core, as in construction from a Url.
      self->core = other->core;
    }
    return Ref::borrow(Py_None);
  }
  return refuse_url_argument(url);
}

// Names are OR-ed into a bit mask, so order and duplicates do not matter and unknown names add
// nothing; for example ["params", "path", "path"] gives kPath | kParams and only those parts are
// written.
Ref url_build(const PyUrl& self, std::vector<std::string> parts) {
  std::uint8_t mask = 0;
  for (const std::string& part : parts) {
    if (part == "transport") mask |= UrlPart::kTransport;
    else if (part == "route") mask |= UrlPart::kRoute;
    else if (part == "scheme") mask |= UrlPart::kScheme;
    else if (part == "hostname") mask |= UrlPart::kHostname;
    else if (part == "path") mask |= UrlPart::kPath;
    else if (part == "params") mask |= UrlPart::kParams;
    else if (part == "fragment") mask |= UrlPart::kFragment;
  }
  return url_text(self.core, mask);
}

// Backs both toString() and str(url).
Ref url_to_string(const PyUrl& self) { return url_text(self.core, UrlPart::kAll); }

std::string url_ip_to_ipv6(std::string_view ip) { return ip_to_ipv6(ip); }

std::string url_ip_and_port_to_ipv6_with_port(std::string_view ip, std::uint64_t port) {
  return ip_and_port_to_ipv6_with_port(ip, port);
}

// A text that does not split sets ValueError; otherwise the pair is converted to a Python (host,
// port) tuple.
Ref url_ipv6_with_port_to_ipv6_and_port(std::string_view ipv6) {
  auto split = ipv6_with_port_to_ipv6_and_port(ipv6);
  if (!split) return bind::url_error_to_pyerr(split.error());
  return bind::to_py(*split);
}

std::string url_ipv4_with_port_to_ipv6_with_port(std::string_view ipv4) {
  return ipv4_with_port_to_ipv6_with_port(ipv4);
}

// A writer's result as a setter's: 0, or -1 with its ValueError set.
int applied(const Status<UrlError>& done) {
  // The writer's error, if any, has left the Url unchanged (see kUrlDoc), so -1 only reports it.
  if (done) [[likely]] return 0;
  bind::url_error_to_pyerr(done.error());
  return -1;
}

// Getters return references into core; the binding turns a disengaged optional into None.
const std::optional<std::string>& url_transport(const PyUrl& self) { return self.core.transport; }
int url_set_transport(PyUrl& self, TextOrNone v) { return applied(self.core.set_transport(v.text)); }

const std::optional<std::string>& url_route(const PyUrl& self) { return self.core.route; }
int url_set_route(PyUrl& self, TextOrNone v) { return applied(self.core.set_route(v.text)); }

// None when not set (a default Url).
std::optional<std::string_view> url_scheme(const PyUrl& self) {
  // An empty scheme is reported as None.
  if (self.core.scheme.empty()) return std::nullopt;
  return self.core.scheme;
}
// None is stored as an empty scheme, so it reads back as None.
int url_set_scheme(PyUrl& self, TextOrNone v) { return applied(self.core.set_scheme(v.text.value_or(""))); }

// Host alone when there is no port; with a port always the bracketed form, whatever is_ip says.
Ref url_hostname(const PyUrl& self) {
  const Url& url = self.core;
  if (!url.host) return Ref::borrow(Py_None);
  if (!url.port) return bind::to_py(*url.host);
  std::string text;
  // 24 covers '[', "]:" and the up to 20 digits of a 64-bit port. For example, host "::1" with
  // port 8080 gives "[::1]:8080".
  text.reserve(url.host->size() + 24);
  text += '[';
  text += *url.host;
  text += "]:";
  text += std::to_string(*url.port);
  return bind::to_py(text);
}

// Read-only: the port has no setter here.
const std::optional<std::uint64_t>& url_port(const PyUrl& self) { return self.core.port; }

const std::string& url_path(const PyUrl& self) { return self.core.path; }
// Takes a str only; None is rejected, unlike the other text setters.
int url_set_path(PyUrl& self, std::string_view v) { return applied(self.core.set_path(v)); }

const std::optional<std::string>& url_fragment(const PyUrl& self) { return self.core.fragment; }
int url_set_fragment(PyUrl& self, TextOrNone v) { return applied(self.core.set_fragment(v.text)); }

bool url_is_ip(const PyUrl& self) { return self.core.is_ip; }
// Even a bool assignment can be refused by the writer's check.
int url_set_is_ip(PyUrl& self, bool v) { return applied(self.core.set_is_ip(v)); }

// A new view on each access; it reaches the Url only through self.object(), so it sees later
// changes.
Ref url_params(bind::Shared<PyUrl> self) { return bind::new_instance(PyUrlParams{Ref::borrow(self.object())}); }

// Converted while the Url is held: the list changes only when every entry
// converted and passed the writer's check, so a failure (or a dict changed
// meanwhile) leaves it as it was.
int url_set_params(PyUrl& self, bind::Dict value) {
  // Built in a fresh list and handed to set_params in one step.
  UrlParams params;
  bind::DictReader reader(value.obj);
  Ref key, item;
  while (reader.next(key, item)) {
    std::string_view name;  // a key that is not a str: "'int' object is not an instance of 'str'"
    if (!bind::Converter<std::string_view>::convert(key.get(), name)) return -1;
    auto converted = py_to_param_value(item.get());
    if (!converted) return -1;
    // Parameters keep the dict's iteration order.
    params.insert(name, *std::move(converted));
  }
  return applied(self.core.set_params(std::move(params)));
}

// ---- UrlParams -------------------------------------------------------------------
// Each operation holds the view (shared, as its receiver) and then its Url:
// shared to read, exclusive to write. The Url's borrow cannot be refused, so
// a conflict there is PanicException.

bind::Shared<PyUrl> read_url(const PyUrlParams& self) {
  // Held for the caller's whole expression, so the Url stays borrowed for reading while the
  // returned guard lives.
  bind::Shared<PyUrl> url;
  url.take_or_panic(self.url.get());
  return url;
}

bind::Exclusive<PyUrl> write_url(const PyUrlParams& self) {
  bind::Exclusive<PyUrl> url;
  url.take_or_panic(self.url.get());
  return url;
}

// Names in stored order, as a new list.
Ref keys_of(const Url& url) {
  return bind::list_of(url.params, [](const auto& entry) -> const std::string& { return entry.key; });
}

// A missing key gives default, or None when default is absent or None.
Ref params_get(const PyUrlParams& self, std::string_view key, bind::OrNone<PyObject*> default_) {
  const auto url = read_url(self);
  // A Literal value goes through ast.literal_eval again on every read.
  if (const ParamValue* value = url->core.params.find(key)) return param_value_to_py(*value);
  return Ref::borrow(default_ ? *default_ : Py_None);
}

Ref params_keys(const PyUrlParams& self) { return keys_of(read_url(self)->core); }

Ref params_items(const PyUrlParams& self) {
  const auto url = read_url(self);
  return bind::list_of(url->core.params, [](const auto& entry) {
    // Each pair is the name and a freshly converted value, in stored order.
    return std::tuple<const std::string&, Ref>(entry.key, param_value_to_py(entry.value));
  });
}

std::size_t params_len(const PyUrlParams& self) { return read_url(self)->core.params.size(); }

Ref params_iter(const PyUrlParams& self) {
  // The iterator runs over a list taken now, so later changes to the params do not affect it.
  Ref keys = keys_of(read_url(self)->core);
  if (!keys) return {};
  return Ref::steal(PyObject_GetIter(keys.get()));
}

Ref params_getitem(const PyUrlParams& self, std::string_view key) {
  const auto url = read_url(self);
  if (const ParamValue* value = url->core.params.find(key)) return param_value_to_py(*value);
  // The KeyError carries the missing key.
  return bind::raise(PyExc_KeyError, key);
}

bool params_contains(const PyUrlParams& self, std::string_view key) { return read_url(self)->core.params.contains(key); }

// __setitem__ and __delitem__. The new value is converted (its str() or
// repr() may run Python code) before the Url is held.
int params_setitem(const PyUrlParams& self, std::string_view key, std::optional<PyObject*> value) {
  // A present value means assignment; an absent one means del view[key].
  if (value) {
    auto converted = py_to_param_value(*value);
    if (!converted) return -1;
    // The Url is held for writing only around set_param, after the conversion has finished.
    return applied(write_url(self)->core.set_param(key, *std::move(converted)));
  }
  // Holds the removal's result: an error, or whether the key existed.
  auto removed = write_url(self)->core.remove_param(key);
  if (!removed) {
    bind::url_error_to_pyerr(removed.error());
    return -1;
  }
  // Removed; a missing key falls through to KeyError.
  if (*removed) return 0;
  bind::raise(PyExc_KeyError, key);
  return -1;
}

// ---- docstrings -------------------------------------------------------------------

constexpr char kUrlDoc[] =
    "Url(url=None)\n--\n\n"
    "URL протокола QX: цепочка протоколов (транспорт~маршрут~схема), хост и порт, путь, "
    "типизированные параметры запроса и фрагмент. Без аргумента, с None или пустой строкой "
    "создаётся URL по умолчанию (qx:///); строка разбирается (ValueError, если она не URL); "
    "объект Url копируется целиком. Присваивание части URL (свойства, параметры) отклоняется "
    "с ValueError, если текст URL прочитался бы с другой изменённой частью или не разобрался бы; "
    "тогда URL остаётся прежним.";
// Method docstrings open with a "name(args)\n--\n\n" header, the form CPython reads as the text
// signature.
constexpr char kSetUrlDoc[] =
    "setUrl($self, url)\n--\n\n"
    "Заменяет URL разбором строки или копией другого объекта Url. Строка, которая не "
    "разбирается, вызывает ValueError и оставляет объект без изменений.";
constexpr char kBuildDoc[] =
    "build($self, parts)\n--\n\n"
    "Текст выбранных частей URL. parts: последовательность имён из \"transport\", \"route\", "
    "\"scheme\", \"hostname\", \"path\", \"params\", \"fragment\"; любое из первых трёх даёт "
    "всю цепочку протоколов с \"://\". Прочие имена ничего не добавляют.";
constexpr char kToStringDoc[] = "toString($self)\n--\n\nПолный текст URL (то же, что str()).";
constexpr char kIpToIpv6Doc[] =
    "ip_to_ipv6(ip)\n--\n\n"
    "IPv6-форма адреса: текст с ':' возвращается как есть, 127.0.0.1 становится ::1, "
    "остальное получает префикс ::ffff:.";
constexpr char kIpAndPortDoc[] =
    "ip_and_port_to_ipv6_with_port(ip, port)\n--\n\n"
    "Адрес и порт в виде \"[ipv6]:port\".";
constexpr char kIpv6WithPortDoc[] =
    "ipv6_with_port_to_ipv6_and_port(ipv6)\n--\n\n"
    "Разбирает \"[host]:port\" в кортеж (host, port); ValueError, если текст не такой.";
constexpr char kIpv4WithPortDoc[] =
    "ipv4_with_port_to_ipv6_with_port(ipv4)\n--\n\n"
    "\"ip:port\" в виде \"[ipv6]:port\"; текст без единственного ':' возвращается как есть.";
// Property docstrings carry no signature header.
constexpr char kTransportDoc[] = "Транспорт: первый элемент цепочки протоколов, или None.";
constexpr char kRouteDoc[] = "Маршрут: второй элемент цепочки протоколов, или None.";
constexpr char kSchemeDoc[] = "Схема: последний элемент цепочки протоколов; None, если она не задана.";
constexpr char kHostnameDoc[] = "Хост; с портом в виде \"[host]:port\"; None без хоста.";
constexpr char kPortDoc[] = "Порт или None.";
constexpr char kPathDoc[] = "Путь.";
constexpr char kFragmentDoc[] = "Фрагмент (текст после '#') или None.";
constexpr char kIsIpDoc[] = "True, если хост записан в квадратных скобках.";
constexpr char kParamsDoc[] =
    "Параметры запроса: живое представление UrlParamsView, изменения сразу видны в URL. "
    "Присваивание словаря заменяет все параметры.";

constexpr char kUrlParamsDoc[] =
    "Параметры запроса URL (UrlParamsView): живое представление параметров одного объекта Url "
    "в порядке их следования. Значения типизированы: None, bool, int, float, str, а прочее "
    "(большие int, списки, словари) хранится как литерал Python.";
constexpr char kGetDoc[] = "get($self, key, default=None)\n--\n\nЗначение параметра key или default.";
constexpr char kKeysDoc[] = "keys($self)\n--\n\nСписок имён параметров по порядку.";
constexpr char kItemsDoc[] = "items($self)\n--\n\nСписок пар (имя, значение) по порядку.";

}  // namespace

// url_to_string serves both toString and the tp_str slot; isIp is the Python name of is_ip.
const bind::ClassDecl& PyUrl::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyUrl, &url_new, kUrlDoc>,
      bind::method<&url_set_url, kSetUrlDoc>,
      bind::method<&url_build, kBuildDoc>,
      bind::method<&url_to_string, kToStringDoc>,
      bind::slot<Py_tp_str, &url_to_string>,
      bind::static_method<PyUrl, &url_ip_to_ipv6, kIpToIpv6Doc>,
      bind::static_method<PyUrl, &url_ip_and_port_to_ipv6_with_port, kIpAndPortDoc>,
      bind::static_method<PyUrl, &url_ipv6_with_port_to_ipv6_and_port, kIpv6WithPortDoc>,
      bind::static_method<PyUrl, &url_ipv4_with_port_to_ipv6_with_port, kIpv4WithPortDoc>,
      bind::property<&url_transport, &url_set_transport, "transport", "v", kTransportDoc>,
      bind::property<&url_route, &url_set_route, "route", "v", kRouteDoc>,
      bind::property<&url_scheme, &url_set_scheme, "scheme", "v", kSchemeDoc>,
      bind::getter<&url_hostname, "hostname", kHostnameDoc>,
      bind::getter<&url_port, "port", kPortDoc>,
      bind::property<&url_path, &url_set_path, "path", "v", kPathDoc>,
      bind::property<&url_fragment, &url_set_fragment, "fragment", "v", kFragmentDoc>,
      bind::property<&url_is_ip, &url_set_is_ip, "isIp", "v", kIsIpDoc>,
      bind::property<&url_params, &url_set_params, "params", "value", kParamsDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kUrlDoc, kMembers};
  return kDecl;
}

// Only get, keys and items are methods; length, iteration, indexing, membership and item
// assignment and deletion come from slots.
const bind::ClassDecl& PyUrlParams::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::method<&params_get, kGetDoc>,
      bind::method<&params_keys, kKeysDoc>,
      bind::method<&params_items, kItemsDoc>,
      bind::slot<Py_mp_length, &params_len>,
      bind::slot<Py_tp_iter, &params_iter>,
      bind::slot<Py_mp_subscript, &params_getitem, "key">,
      bind::slot<Py_sq_contains, &params_contains, "key">,
      bind::slot<Py_mp_ass_subscript, &params_setitem, "key", "value">,
  };
  static constexpr bind::ClassDecl kDecl{kUrlParamsDoc, kMembers};
  return kDecl;
}

}  // namespace qx::py
