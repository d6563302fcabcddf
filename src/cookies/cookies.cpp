/*
 * Python classes Cookies and DictView over the wire bytes of a qx::Cookies held in their cookies
 * member. Template bodies shared by both classes implement get, keys, to_dict, [], in, len,
 * iteration and repr. Cookies adds set, set_path, view, wire_bytes and ==/!=, and DictView adds
 * getters checked by kind and lookup by key path. A single key is read through field(key) and
 * converted with map_value_to_py, so the first of equal keys wins. A whole set goes through
 * cookies_to_dict, which picks a route by the form of the bytes, and py_to_cookies builds a set
 * from None, a dict or another Cookies. Wire errors become Python exceptions through
 * bind::wire_error_to_pyerr.
 */
#include "cookies/cookies.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <qx/fdmap/dict_view.hpp>

#include "values/fdmap_bridge.hpp"
#include "values/msgpack_codec.hpp"
#include "values/value_bridge.hpp"

namespace qx::py {

using bind::Ref;

namespace {

using bind::Order;

// Returns its own reference to None, ready to hand back to Python.
Ref none() { return Ref::borrow(Py_None); }

Ref keys_list(const qx::Cookies& cookies) { return bind::to_py(cookies.keys()); }

// The value under `key` through map_value_to_py, `absent` when there is none.
Ref lookup(const qx::Cookies& cookies, std::string_view key, PyObject* absent) {
  // field has three outcomes: an error, which raises; no entry, which gives absent; or the entry's
  // Value.
  auto value = cookies.field(key);
  if (!value) return bind::wire_error_to_pyerr(value.error());
  if (!*value) return Ref::borrow(absent);
  return map_value_to_py(**value);
}

// The views point into path's strings, so path must outlive them; cookies_set_path keeps path in
// scope while segs is used.
std::vector<std::string_view> segments(const std::vector<std::string>& path) {
  return std::vector<std::string_view>(path.begin(), path.end());
}

// ---- bodies shared by Cookies and DictView ---------------------------------------

template <class C>
Ref get(const C& self, std::string_view key, std::optional<PyObject*> fallback) {
  // With no default given, a missing key returns None instead of raising.
  return lookup(self.cookies, key, fallback.value_or(Py_None));
}

template <class C>
Ref keys(const C& self) {
  return keys_list(self.cookies);
}

template <class C>
Ref to_dict(const C& self) {
  return cookies_to_dict(self.cookies);
}

template <class C>
Ref subscript(const C& self, std::string_view key) {
  // The same lookup as get, but a missing key raises KeyError carrying the key, as a mapping's []
  // requires.
  auto value = self.cookies.field(key);
  if (!value) return bind::wire_error_to_pyerr(value.error());
  if (!*value) return bind::raise(PyExc_KeyError, key);
  return map_value_to_py(**value);
}

template <class C>
int contains(const C& self, std::string_view key) {
  // sq_contains must return -1 with an error set, or 1 or 0. An unreadable set raises here, while
  // get returns absent only for a missing key.
  auto value = self.cookies.field(key);
  if (!value) {
    bind::wire_error_to_pyerr(value.error());
    return -1;
  }
  return value->has_value() ? 1 : 0;
}

template <class C>
std::size_t length(const C& self) {
  // len equals the length of the list keys() returns, so it always agrees with iteration.
  return self.cookies.keys().size();
}

template <class C>
Ref iterate(const C& self) {
  // Iterates over a list built now, so later changes to the set do not affect an iterator already
  // handed out.
  Ref list = keys_list(self.cookies);
  return list ? Ref::steal(PyObject_GetIter(list.get())) : Ref();
}

template <class C>
Ref repr(const C& self) {
  // The repr needs the whole set as a dict, so an unreadable set makes repr itself raise.
  Ref dict = cookies_to_dict(self.cookies);
  if (!dict) return {};
  return Ref::steal(PyUnicode_FromFormat("%s(%R)", C::kClass.short_name().data(), dict.get()));
}

// ---- Cookies -----------------------------------------------------------------------

std::optional<PyCookies> cookies_new(std::optional<PyObject*> source) {
  // An omitted argument arrives as nullptr, which py_to_cookies treats like None: an empty set.
  auto cookies = py_to_cookies(source.value_or(nullptr));
  if (!cookies) return std::nullopt;
  return PyCookies{std::move(*cookies)};
}

Ref cookies_field(const PyCookies& self, std::string_view key) { return lookup(self.cookies, key, Py_None); }

Ref cookies_set(PyCookies& self, std::string_view key, PyObject* value) {
  // The value is converted at depth 0 before the set is touched, so a conversion error leaves the
  // bytes as they were.
  auto converted = py_to_value(value, 0);
  if (!converted) return {};
  if (auto st = self.cookies.set(key, std::move(*converted)); !st) return bind::wire_error_to_pyerr(st.error());
  return none();
}

Ref cookies_set_path(PyCookies& self, std::vector<std::string> path, PyObject* value) {
  // path is a by-value vector of std::string, so the segment views below stay valid for the whole
  // call.
  auto converted = py_to_value(value, 0);
  if (!converted) return {};
  const std::vector<std::string_view> segs = segments(path);
  if (auto st = self.cookies.set_path(segs, std::move(*converted)); !st) return bind::wire_error_to_pyerr(st.error());
  return none();
}

// The new DictView holds its own qx::Cookies built from self.cookies, not a reference to this
// object.
Ref cookies_view(const PyCookies& self) { return bind::new_instance(PyDictView{self.cookies}); }

// None for an empty set.
std::optional<ByteView> cookies_wire_bytes(const PyCookies& self) {
  // An empty blob means an empty set, shown to Python as None instead of b"".
  const ByteView blob = self.cookies.bytes();
  if (blob.empty()) return std::nullopt;
  return blob;
}

// The truth of Python's equality between two objects.
int equal(PyObject* a, PyObject* b) {
  // Returns -1 if either the comparison or its truth test raises; otherwise 1 or 0.
  Ref result = bind::checked(PyObject_RichCompare(a, b, Py_EQ));
  if (!result) return -1;
  return bind::checked(PyObject_IsTrue(result.get()));
}

Ref truth(int value) {
  // A negative value means an error is already set, so a null result reports it.
  if (value < 0) return {};
  return bind::to_py(value != 0);
}

// == takes a shared borrow of self (refusable) and of another Cookies (not
// refusable); != is the negation of ==, with no borrow of its own.
Ref cookies_compare(bind::Obj<PyCookies> self, PyObject* other, bind::CompareOp op) {
  // != calls Python's == on the same pair of objects, which comes back into this function for the
  // borrow and conversions, and then negates the result.
  if (op == bind::CompareOp::kNe) {
    const int eq = equal(self.get(), other);
    return eq < 0 ? Ref() : truth(eq == 0 ? 1 : 0);
  }
  bind::Shared<PyCookies> mine;
  // If the shared borrow of self is refused, null is returned without comparing.
  if (!mine.take(self.get())) return {};
  // Self converts first, so its error wins when both sets are unreadable.
  Ref ours;
  Ref theirs;
  if (const auto that = bind::instance<PyCookies>(other)) {
    bind::Shared<PyCookies> borrowed;
    borrowed.take_or_panic(that.get());
    const ByteView a = mine->cookies.bytes();
    const ByteView b = borrowed->cookies.bytes();
    // Identical non-empty bytes are equal without any conversion. Sets whose bytes differ can
    // still be equal, for example in a different wire form, so they fall back to comparing dicts.
    if (!a.empty() && a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin())) return truth(1);
    ours = cookies_to_dict(mine->cookies);
    if (!ours) return {};
    theirs = cookies_to_dict(borrowed->cookies);
    if (!theirs) return {};
  } else {
    ours = cookies_to_dict(mine->cookies);
    if (!ours) return {};
    // A non-Cookies other is compared as it is with this set's dict, so Cookies == dict works.
    theirs = Ref::borrow(other);
  }
  return truth(equal(ours.get(), theirs.get()));
}

// ---- DictView ----------------------------------------------------------------------

// A typed getter: the value when `accept` takes its kind, else the default.
template <bool (*Accept)(const Value&)>
Ref typed_get(const PyDictView& self, std::string_view key, std::optional<PyObject*> fallback) {
  PyObject* absent = fallback.value_or(Py_None);
  auto value = self.cookies.field(key);
  if (!value) return bind::wire_error_to_pyerr(value.error());
  // A value of another kind returns the default without being converted; there is no coercion, so
  // a float is not returned as an int.
  if (!*value || !Accept(**value)) return Ref::borrow(absent);
  return value_to_py(**value);
}

bool is_str(const Value& v) { return v.is(ValueKind::Str); }
// Int, UInt and BigInt all count as integers; Bool is its own kind, so True is not accepted by
// get_int.
bool is_int(const Value& v) { return v.is(ValueKind::Int) || v.is(ValueKind::UInt) || v.is(ValueKind::BigInt); }
bool is_float(const Value& v) { return v.is(ValueKind::Float); }
bool is_bool(const Value& v) { return v.is(ValueKind::Bool); }
bool is_bin(const Value& v) { return v.is(ValueKind::Bin); }

Ref view_get_map(const PyDictView& self, std::string_view key, std::optional<PyObject*> fallback) {
  PyObject* absent = fallback.value_or(Py_None);
  auto value = self.cookies.field(key);
  if (!value) return bind::wire_error_to_pyerr(value.error());
  // Only Map and Ext values are converted. An Ext whose conversion is not a dict, such as a typed
  // ext, gives the default. An ext type that has no converter raises NotImplementedError from
  // ext_to_py.
  if (!*value || !((*value)->is(ValueKind::Map) || (*value)->is(ValueKind::Ext))) return Ref::borrow(absent);
  Ref converted = map_value_to_py(**value);
  if (!converted || PyDict_Check(converted.get())) return converted;
  return Ref::borrow(absent);
}

// Every wire problem on the way gives the default; only the conversion of the
// found value can raise.
Ref view_get_path(const PyDictView& self, std::vector<std::string> path, std::optional<PyObject*> fallback) {
  PyObject* absent = fallback.value_or(Py_None);
  // An empty path names nothing and returns the default.
  if (path.empty()) return Ref::borrow(absent);
  const ByteView blob = self.cookies.bytes();
  // An empty blob and a top level that cannot be read both become an empty view, so every lookup
  // then returns the default.
  auto view = blob.empty() ? Result<DictView, WireError>(DictView::empty()) : DictView::from_wire(blob);
  if (!view) view = DictView::empty();
  // Each segment but the last must name a nested blob read through get_raw. An error or a missing
  // key returns the default, and an empty nested blob counts as an empty map.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    auto raw = view->get_raw(path[i]);
    if (!raw || !*raw) return Ref::borrow(absent);
    view = (*raw)->empty() ? Result<DictView, WireError>(DictView::empty()) : DictView::from_wire(**raw);
    if (!view) return Ref::borrow(absent);
  }
  // Only the last segment is decoded into a Value, and it is converted first-wins like a
  // single-key lookup.
  auto leaf = view->get_opt<Value>(path.back());
  if (!leaf || !*leaf) return Ref::borrow(absent);
  return map_value_to_py(**leaf);
}

// ---- declarations --------------------------------------------------------------------

constexpr char kCookiesDoc[] =
    "Cookies(source=None)\n--\n\n"
    "Набор cookie в виде байтов провода (fdmap или карта MessagePack). Поля читаются лениво; "
    "set, splice_set и set_path правят байты, не строя словарь, и каждый раз подставляют новые "
    "байты, так что ранее взятые view() и копии видят прежнее состояние. При нескольких записях "
    "с одним ключом видна первая.\n\n"
    "source: None, dict или Cookies.";
constexpr char kFieldDoc[] = "field($self, key)\n--\n\nЗначение первой записи с ключом key или None.";
constexpr char kGetDoc[] = "get($self, key, default=None)\n--\n\nЗначение первой записи с ключом key или default.";
constexpr char kSetDoc[] =
    "set($self, key, value)\n--\n\n"
    "Задаёт значение первой записи с ключом key или добавляет запись в конец. Остальные записи "
    "копируются байт в байт. Набор, который не читается, не меняется: ValueError.";
constexpr char kSpliceSetDoc[] = "splice_set($self, key, value)\n--\n\nТо же, что set.";
constexpr char kSetPathDoc[] =
    "set_path($self, path, value)\n--\n\n"
    "Задаёт значение по пути ключей (последовательность str): недостающие уровни создаются, "
    "значения, не являющиеся картами, заменяются картами, вложенные fdmap остаются fdmap. "
    "Новая карта пути или контейнер в value на глубине 512 и больше (глубина считается, как у "
    "писателя MessagePack: от 0 у значения записи ближайшего fdmap) дают ValueError "
    "\"fdmap msgpack value\", и набор не меняется: такой набор нельзя было бы записать заново, "
    "а с глубины 1024 и прочитать. Скаляр можно задать и глубже, по уже существующим картам.";
constexpr char kViewDoc[] = "view($self)\n--\n\nDictView над текущими байтами.";
constexpr char kWireBytesDoc[] = "wire_bytes($self)\n--\n\nБайты набора или None для пустого набора.";
constexpr char kKeysDoc[] =
    "keys($self)\n--\n\n"
    "Различные ключи-строки верхнего уровня в порядке первого появления. Повреждённые данные "
    "обрывают список без ошибки (в отличие от in и [], которые сообщают о них).";
constexpr char kToDictDoc[] =
    "to_dict($self)\n--\n\nВесь набор как dict; при одинаковых ключах остаётся первый. "
    "Набор, который не читается: ValueError.";

constexpr char kDictViewDoc[] =
    "Представление только для чтения над байтами Cookies на момент вызова Cookies.view(). "
    "Типизированные геттеры возвращают default, если значение другого вида (без приведения); "
    "get_int принимает и большие целые.";
constexpr char kGetStrDoc[] = "get_str($self, key, default=None)\n--\n\nЗначение-строка или default.";
constexpr char kGetIntDoc[] = "get_int($self, key, default=None)\n--\n\nЦелое значение (bool не считается) или default.";
constexpr char kGetMapDoc[] =
    "get_map($self, key, default=None)\n--\n\n"
    "Значение-карта или fdmap как dict, иначе default. Расширения, кроме fdmap: "
    "NotImplementedError.";
constexpr char kGetBytesDoc[] = "get_bytes($self, key, default=None)\n--\n\nЗначение bytes или default.";
constexpr char kGetBoolDoc[] = "get_bool($self, key, default=None)\n--\n\nЗначение bool или default.";
constexpr char kGetFloatDoc[] = "get_float($self, key, default=None)\n--\n\nЗначение float (целое не считается) или default.";
constexpr char kGetPathDoc[] =
    "get_path($self, path, default=None)\n--\n\n"
    "Значение по пути ключей или default; любая ошибка данных на пути даёт default. На каждом "
    "уровне вложенное значение проходится целиком, так что время растёт как глубина пути, "
    "умноженная на размер вложенных данных: путь из 1000 ключей через набор в 300 КБ читается "
    "около 0,28 с. Пути идентичности — два-три уровня.";
constexpr char kToValueDoc[] = "to_value($self)\n--\n\nВесь набор как dict; при одинаковых ключах остаётся первый.";

}  // namespace

// Built once on first call. splice_set is bound to the same cookies_set body as set.
const bind::ClassDecl& PyCookies::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyCookies, &cookies_new, kCookiesDoc>,
      bind::method<&cookies_field, kFieldDoc, Order::kBorrowFirst>,
      bind::method<&get<PyCookies>, kGetDoc, Order::kBorrowFirst>,
      bind::method<&cookies_set, kSetDoc, Order::kBorrowFirst>,
      bind::method<&cookies_set, kSpliceSetDoc, Order::kBorrowFirst>,
      bind::method<&cookies_set_path, kSetPathDoc, Order::kBorrowFirst>,
      bind::method<&cookies_view, kViewDoc>,
      bind::method<&cookies_wire_bytes, kWireBytesDoc>,
      bind::method<&keys<PyCookies>, kKeysDoc>,
      bind::method<&to_dict<PyCookies>, kToDictDoc>,
      bind::slot<Py_mp_subscript, &subscript<PyCookies>, "key", "value", Order::kBorrowFirst>,
      bind::slot<Py_sq_contains, &contains<PyCookies>, "key", "value", Order::kBorrowFirst>,
      bind::slot<Py_mp_length, &length<PyCookies>>,
      bind::slot<Py_tp_iter, &iterate<PyCookies>>,
      bind::slot<Py_tp_repr, &repr<PyCookies>>,
      bind::richcompare<&cookies_compare, bind::kCompareEq | bind::kCompareNe>,
  };
  static constexpr bind::ClassDecl kDecl{kCookiesDoc, kMembers};
  return kDecl;
}

// DictView binds no mutators and no comparison. Its to_value is the same to_dict body that Cookies
// binds as to_dict.
const bind::ClassDecl& PyDictView::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::method<&get<PyDictView>, kGetDoc, Order::kBorrowFirst>,
      bind::method<&typed_get<&is_str>, kGetStrDoc, Order::kBorrowFirst>,
      bind::method<&typed_get<&is_int>, kGetIntDoc, Order::kBorrowFirst>,
      bind::method<&view_get_map, kGetMapDoc, Order::kBorrowFirst>,
      bind::method<&typed_get<&is_bin>, kGetBytesDoc, Order::kBorrowFirst>,
      bind::method<&typed_get<&is_bool>, kGetBoolDoc, Order::kBorrowFirst>,
      bind::method<&typed_get<&is_float>, kGetFloatDoc, Order::kBorrowFirst>,
      bind::method<&view_get_path, kGetPathDoc, Order::kBorrowFirst>,
      bind::method<&to_dict<PyDictView>, kToValueDoc>,
      bind::method<&keys<PyDictView>, kKeysDoc>,
      bind::slot<Py_mp_subscript, &subscript<PyDictView>, "key", "value", Order::kBorrowFirst>,
      bind::slot<Py_sq_contains, &contains<PyDictView>, "key", "value", Order::kBorrowFirst>,
      bind::slot<Py_mp_length, &length<PyDictView>>,
      bind::slot<Py_tp_iter, &iterate<PyDictView>>,
      bind::slot<Py_tp_repr, &repr<PyDictView>>,
  };
  static constexpr bind::ClassDecl kDecl{kDictViewDoc, kMembers};
  return kDecl;
}

// ---- module-level operations ------------------------------------------------------------

std::optional<qx::Cookies> py_to_cookies(PyObject* source) {
  // nullptr, meaning an omitted argument, and None both give an empty set.
  if (source == nullptr || source == Py_None) return qx::Cookies();
  if (const auto that = bind::instance<PyCookies>(source)) {
    bind::Shared<PyCookies> borrowed;
    // Another Cookies is copied under a shared borrow, so it cannot change while its cookies are
    // read.
    borrowed.take_or_panic(that.get());
    return borrowed->cookies;
  }
  if (PyDict_Check(source)) {
    // Straight from the objects to the fdmap: the bytes and errors of
    // encode_cookie_map(dict_to_pairs(source)) without the value tree.
    if (PyDict_GET_SIZE(source) == 0) return qx::Cookies();
    ByteBuffer blob;
    std::optional<WireError> writer_error;
    // There are two failure routes: false means a Python error raised while walking the objects,
    // and writer_error means the walk succeeded but encoding failed, which is reported afterwards.
    if (!py_dict_to_fdmap(source, blob, writer_error)) return std::nullopt;
    if (writer_error) return bind::wire_error_to_pyerr(*writer_error);
    return qx::Cookies(SharedBytes::from_buffer(blob));
  }
  return bind::raise(PyExc_TypeError, "cookies must be a dict, Cookies or None");
}

Ref cookies_to_dict(const qx::Cookies& cookies) {
  // Straight from the bytes to the dict; the value tree only to name what is
  // wrong with a blob that is neither form.
  const ByteView blob = cookies.bytes();
  // cookie_form sorts the bytes into Empty, Fdmap, PlainMap or Other, and each form has its own
  // direct route to a dict.
  switch (qx::cookie_form(blob)) {
    case qx::CookieForm::Empty: return Ref::steal(PyDict_New());
    case qx::CookieForm::Fdmap: {
      auto payload = qx::cookie_fdmap_payload(blob);
      if (!payload) return bind::wire_error_to_pyerr(payload.error());
      auto dict = fdmap_to_dict(*payload);
      if (!dict) return bind::wire_error_to_pyerr(dict.error());
      return std::move(*dict);
    }
    case qx::CookieForm::PlainMap: {
      auto dict = msgpack_map_to_dict(blob);
      // Any MessagePack decode failure is reported as one fixed invalid-payload error, without the
      // decoder's own detail.
      if (!dict) return bind::wire_error_to_pyerr(WireError::invalid("bad msgpack payload"));
      return std::move(*dict);
    }
    case qx::CookieForm::Other: break;
  }
  return cookies_to_dict_via_tree(cookies);
}

Ref cookies_to_dict_via_tree(const qx::Cookies& cookies) {
  // decoded_entries decodes every entry, and pairs_to_dict keeps the first of equal keys, as the
  // direct routes do.
  auto pairs = cookies.decoded_entries();
  if (!pairs) return bind::wire_error_to_pyerr(pairs.error());
  return pairs_to_dict(*pairs);
}

Ref new_cookies(qx::Cookies cookies) { return bind::new_instance(PyCookies{std::move(cookies)}); }

}  // namespace qx::py
