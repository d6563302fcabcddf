// QXRequest: readers take a shared borrow; setters, assembly_server and
// payload (which decodes the body in place) an exclusive one, the setters
// before their argument is converted.
#include <string>
#include <string_view>
#include <utility>

#include <qx/fdmap/dict_view.hpp>

#include "cookies/cookies.hpp"
#include "cookies/identity_views.hpp"
#include "frames/frame_common.hpp"
#include "frames/frame_data.hpp"
#include "frames/frame_objects.hpp"
#include "url/url.hpp"
#include "values/value_bridge.hpp"

namespace qx::py {
namespace {

using bind::Ref;

// A copy of the state of a Url argument (a subclass too), under its shared
// borrow, which cannot be refused.
std::optional<Url> url_of(PyObject* url) {
  // The instance test accepts Url subclasses; any other object raises TypeError.
  if (!bind::instance<PyUrl>(url)) return bind::raise(PyExc_TypeError, "url must be a Url");
  bind::Shared<PyUrl> held;
  held.take_or_panic(url);
  // Returning a copy of the core means later edits to the Python Url never reach the request.
  return held->core;
}

// Fills the request in this order: body, then transport, route, method, URL and cookies. The first
// failure returns nullopt with the exception set, and the partly built object is discarded. Only a
// transport or route that was actually given overrides the default.
std::optional<PyQXRequest> request_new(std::string_view method, PyObject* url, std::optional<PyObject*> payload,
                                       std::optional<PyObject*> cookies, bind::OrNone<std::string_view> transport,
                                       bind::OrNone<std::string_view> route, bind::OrNone<std::string_view> origin,
                                       bind::OrNone<std::int64_t> payloadSize) {
  (void)origin;  // only its type is checked; the origin property reads the cookies
  // A left-out payload is passed as nullptr, while an explicit None reaches py_to_body as Py_None.
  auto body = frames::py_to_body(payload.value_or(nullptr), payloadSize);
  if (!body) return std::nullopt;
  PyQXRequest self;
  self.request.payload = std::move(body->payload);
  self.stream = std::move(body->stream);
  if (transport) self.request.transport = SharedBytes::copy_of(*transport);
  if (route) self.request.route = SharedBytes::copy_of(*route);
  self.request.method = SharedBytes::copy_of(method);
  auto parsed = url_of(url);
  if (!parsed) return std::nullopt;
  self.request.url = std::move(*parsed);
  auto blob = py_to_cookies(cookies.value_or(nullptr));
  if (!blob) return std::nullopt;
  self.request.cookies = std::move(*blob);
  return self;
}

// ---- fields --------------------------------------------------------------------------

std::string_view request_method(const PyQXRequest& self) { return self.request.method.text(); }
// copy_of copies the text, so the request keeps no reference to the Python string.
void request_set_method(PyQXRequest& self, std::string_view method) {
  self.request.method = SharedBytes::copy_of(method);
}

// Each read builds a new Url holding a copy, so mutating the returned object does not change the
// request.
Ref request_url(const PyQXRequest& self) { return bind::new_instance(PyUrl{self.request.url}); }
// Returns a Ref rather than void because url_of can fail; an empty Ref signals the raised
// exception.
Ref request_set_url(PyQXRequest& self, PyObject* url) {
  auto parsed = url_of(url);
  if (!parsed) return {};
  self.request.url = std::move(*parsed);
  return Ref::borrow(Py_None);
}

std::string_view request_route(const PyQXRequest& self) { return self.request.route.text(); }
void request_set_route(PyQXRequest& self, bind::OrNone<std::string_view> route) {
  // None resets the route to kDefaultRoute instead of leaving it empty.
  self.request.route = route ? SharedBytes::copy_of(*route) : SharedBytes::from_static(kDefaultRoute);
}

std::string_view request_transport(const PyQXRequest& self) { return self.request.transport.text(); }
void request_set_transport(PyQXRequest& self, bind::OrNone<std::string_view> transport) {
  self.request.transport = transport ? SharedBytes::copy_of(*transport) : SharedBytes::from_static(kDefaultTransport);
}

Ref request_cookies(const PyQXRequest& self) { return new_cookies(self.request.cookies); }
// Follows the property-setter convention: -1 with an exception set, or 0 on success. setCookies
// reuses it and maps the result to None or an error.
int request_set_cookies(PyQXRequest& self, PyObject* cookies) {
  auto blob = py_to_cookies(cookies);
  if (!blob) return -1;
  self.request.cookies = std::move(*blob);
  return 0;
}
Ref request_set_cookies_method(PyQXRequest& self, PyObject* cookies) {
  return request_set_cookies(self, cookies) == 0 ? Ref::borrow(Py_None) : Ref();
}

// qx / origin: None unless both levels read as maps and the leaf decodes.
Ref request_origin(const PyQXRequest& self) {
  // Walks the cookies as a map: empty bytes, top-level bytes that do not read as a map, a missing
  // or non-map "qx" entry, and a missing "origin" each give None instead of raising.
  const ByteView blob = self.request.cookies.bytes();
  if (blob.empty()) return Ref::borrow(Py_None);
  auto top = DictView::from_wire(blob);
  if (!top) return Ref::borrow(Py_None);
  auto qx = top->get_opt<DictView>("qx");
  if (!qx || !*qx) return Ref::borrow(Py_None);
  auto origin = (*qx)->get_opt<Value>("origin");
  if (!origin || !*origin) return Ref::borrow(Py_None);
  // value_to_py may fail; its empty Ref then carries the exception.
  return value_to_py(**origin);
}

// ---- body ------------------------------------------------------------------------------

bool request_has_payload(const PyQXRequest& self) { return frames::has_payload(self.request.payload); }
Ref request_payload_size(const PyQXRequest& self) { return frames::payload_size(self.request.payload, self.stream); }
bool request_is_streaming(const PyQXRequest& self) { return self.stream.has_value(); }
Ref request_stream_source(const PyQXRequest& self) { return frames::stream_source(self.stream); }
Ref request_tdo(const PyQXRequest& self) { return frames::tdo(self.request.payload); }
// Takes the request mutably because decoding replaces the body in place.
Ref request_payload(PyQXRequest& self) { return frames::payload_awaitable(self.request.payload); }
Ref request_iter(const PyQXRequest& self) { return frames::payload_iter(self.request.payload, self.stream); }

// ---- identity --------------------------------------------------------------------------

Ref request_client(bind::Obj<PyQXRequest> self) {
  // The view holds the Python object itself, so edits made through it go through
  // identity_owner_ops to this request's cookies.
  return make_client_view(self.get(), identity_owner_ops<PyQXRequest>());
}
Ref request_object(bind::Obj<PyQXRequest> self) {
  return make_object_view(self.get(), identity_owner_ops<PyQXRequest>());
}

Ref request_assembly_server(PyQXRequest& self) {
  // Without a client domain this raises KeyError("domain"). Errors from assembly_server itself
  // become Python exceptions through wire_error_to_pyerr.
  if (!self.request.client_domain()) return bind::raise(PyExc_KeyError, "domain");
  if (auto status = self.request.assembly_server(); !status) return bind::wire_error_to_pyerr(status.error());
  return Ref::borrow(Py_None);
}

Ref request_client_identity(const PyQXRequest& self) {
  const auto& peer = self.request.peer;
  if (!peer) return Ref::borrow(Py_None);
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  Ref domain = bind::to_py(peer->domain);
  Ref type = bind::to_py(peer->client_type);
  // A peer without an address reports ip and port as None.
  Ref ip = peer->address ? bind::to_py(peer->address->ip_text()) : Ref::borrow(Py_None);
  Ref port = peer->address ? bind::to_py(peer->address->port()) : Ref::borrow(Py_None);
  // All four values are checked before any is stored; a failure drops the half-filled dict.
  if (!domain || !type || !ip || !port) return {};
  if (PyDict_SetItemString(dict.get(), "domain", domain.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "client_type", type.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "ip", ip.get()) < 0 || PyDict_SetItemString(dict.get(), "port", port.get()) < 0) {
    return {};
  }
  return dict;
}

// ---- wire --------------------------------------------------------------------------------

Ref request_serialize(const PyQXRequest& self, std::optional<std::uint8_t> version) {
  // A request holding a stream source cannot be written whole, so it is refused before any bytes
  // are produced.
  if (self.stream) return bind::raise_value_error(frames::kStreamSourceRefusal);
  // serialize_lending appends the header to the scratch buffer and lends the body bytes;
  // frame_bytes then copies both into one bytes object. The version defaults to 0.
  return frames::frame_bytes(
      [&](ByteBuffer& out) { return self.request.serialize_lending(out, version.value_or(0)); });
}

// With a stream source the header declares the stream as the response's
// does: its declared size, or a length that runs to the end of the stream.
Ref request_serialize_header(const PyQXRequest& self, std::optional<std::uint8_t> version) {
  // The same version byte is used for both header forms below.
  const std::uint8_t v = version.value_or(0);
  if (self.stream) {
    const auto& size = self.stream->declared_size;
    return frames::header_bytes([&](ByteBuffer& out) {
      // For example, a declared size of 1000 writes Declared with 1000, while no declared size
      // writes Unknown with 0.
      return self.request.write_stream_header(out, size ? PayloadMode::Declared : PayloadMode::Unknown,
                                              static_cast<std::uint64_t>(size.value_or(0)), v);
    });
  }
  return frames::header_bytes([&](ByteBuffer& out) { return self.request.write_header(out, v); });
}

// read_frame passes frames under 4096 bytes as a ByteView and larger ones as a share of the bytes
// object; the generic lambda serves both. The new request holds no stream source.
Ref request_deserialize(frames::FrameData data) {
  auto request = frames::read_frame(data, [](const auto& frame) { return RsQxRequest::deserialize(frame); });
  if (!request) return bind::wire_error_to_pyerr(request.error());
  return bind::new_instance(PyQXRequest{std::move(*request), {}});
}

Ref request_try_deserialize_header(frames::FrameData data) {
  // Parses the header straight from the view, since no payload is kept and nothing needs sharing.
  auto head = RsQxRequest::deserialize_header(data.view);
  if (!head) {
    // A truncated header returns None, meaning more bytes are needed. Every other wire error
    // raises.
    if (head.error() == WireError::truncated()) return Ref::borrow(Py_None);
    return bind::wire_error_to_pyerr(head.error());
  }
  Ref object = bind::new_instance(PyQXRequest{std::move(head->object), {}});
  if (!object) return {};
  return frames::header_tuple(std::move(object), head->payload_mode, head->payload_length, head->header_length);
}

// For example, transport "qx:quik:real" and method GET give "<QXRequest [qx:quik:real]: [GET "
// followed by the full URL and "]>".
std::string request_repr(const PyQXRequest& self) {
  std::string text = "<QXRequest [";
  text += self.request.transport.text();
  text += "]: [";
  text += self.request.method.text();
  text += ' ';
  text += self.request.url.build(UrlPart::kAll);
  text += "]>";
  return text;
}

constexpr char kRequestDoc[] =
    "QXRequest(method, url, payload=None, cookies=None, transport=None, route=None, origin=None, "
    "payloadSize=None)\n--\n\n"
    "Запрос протокола QX: метод, URL (объект Url), тело, cookies, транспорт и маршрут. Тело None — "
    "STP-контейнер с nil; асинхронно итерируемое тело хранится как источник потока для транспорта.";
constexpr char kMethodDoc[] = "Метод запроса в том виде, в каком он задан.";
constexpr char kSetMethodDoc[] = "setMethod($self, method)\n--\n\nЗаменяет метод.";
constexpr char kUrlDoc[] = "Новый Url с копией URL запроса.";
constexpr char kSetUrlDoc[] = "setUrl($self, url)\n--\n\nЗаменяет URL копией объекта Url.";
constexpr char kRouteDoc[] = "Маршрут запроса.";
constexpr char kSetRouteDoc[] = "setRoute($self, route=None)\n--\n\nЗаменяет маршрут; None — \"api\".";
constexpr char kTransportDoc[] = "Транспорт запроса.";
constexpr char kSetTransportDoc[] =
    "setTransport($self, transport=None)\n--\n\nЗаменяет транспорт; None — \"qx:quik:real\".";
constexpr char kCookiesDoc[] =
    "Новый объект Cookies с текущими байтами cookies; присваивание принимает dict, Cookies или None.";
constexpr char kSetCookiesDoc[] = "setCookies($self, cookies)\n--\n\nЗаменяет cookies: dict, Cookies или None.";
constexpr char kOriginDoc[] = "Значение qx / origin в cookies или None.";
constexpr char kHasPayloadDoc[] = "Есть ли у запроса тело.";
constexpr char kPayloadSizeDoc[] =
    "Размер тела в байтах (контейнер целиком), объявленный размер потока или None.";
constexpr char kIsStreamingDoc[] = "Хранит ли запрос источник потока.";
constexpr char kStreamSourceDoc[] =
    "_stream_source($self)\n--\n\n(объявленный размер или None, источник потока) или None.";
constexpr char kClientDoc[] = "Новый QxClientView над этим запросом.";
constexpr char kObjectDoc[] = "Новый QxObjectView над этим запросом.";
constexpr char kAssemblyServerDoc[] =
    "assembly_server($self)\n--\n\nОпределяет тип клиента по домену и адресу и записывает его в cookies.";
constexpr char kTdoDoc[] = "Готовый awaitable с новым TempDataObject над копией тела или с None.";
constexpr char kPayloadDoc[] = "Готовый awaitable с разобранным телом или с None.";
constexpr char kIterDoc[] = "Новый PayloadIter над копией тела.";
constexpr char kClientIdentityDoc[] = "Идентичность пира от транспорта (dict) или None.";
constexpr char kSerializeDoc[] = "serialize($self, version=0)\n--\n\nКадр запроса целиком (bytes).";
constexpr char kSerializeHeaderDoc[] = "serializeHeader($self, version=0)\n--\n\nЗаголовок кадра запроса (bytes).";
constexpr char kDeserializeDoc[] = "deserialize(data)\n--\n\nЗапрос из байтов целого кадра.";
constexpr char kTryDeserializeHeaderDoc[] =
    "try_deserialize_header(data)\n--\n\n"
    "Заголовок из начала кадра: (запрос без тела, смещение тела, длина тела или None), либо None, пока "
    "заголовок не получен целиком.";

}  // namespace

// The member table is built once. Only the setters and the cookies property pass kBorrowFirst; the
// getters, the other methods and the static readers use the default order.
const bind::ClassDecl& PyQXRequest::decl() {
  constexpr auto kBorrowFirst = bind::Order::kBorrowFirst;
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyQXRequest, &request_new, kRequestDoc>,
      bind::getter<&request_method, "method", kMethodDoc>,
      bind::method<&request_set_method, kSetMethodDoc, kBorrowFirst>,
      bind::getter<&request_url, "url", kUrlDoc>,
      bind::method<&request_set_url, kSetUrlDoc, kBorrowFirst>,
      bind::getter<&request_route, "route", kRouteDoc>,
      bind::method<&request_set_route, kSetRouteDoc, kBorrowFirst>,
      bind::getter<&request_transport, "transport", kTransportDoc>,
      bind::method<&request_set_transport, kSetTransportDoc, kBorrowFirst>,
      bind::property<&request_cookies, &request_set_cookies, "cookies", "cookies", kCookiesDoc, kBorrowFirst>,
      bind::method<&request_set_cookies_method, kSetCookiesDoc, kBorrowFirst>,
      bind::getter<&request_origin, "origin", kOriginDoc>,
      bind::getter<&request_has_payload, "hasPayload", kHasPayloadDoc>,
      bind::getter<&request_payload_size, "payloadSize", kPayloadSizeDoc>,
      bind::getter<&request_is_streaming, "is_streaming", kIsStreamingDoc>,
      bind::method<&request_stream_source, kStreamSourceDoc>,
      bind::getter<&request_client, "client", kClientDoc>,
      bind::getter<&request_object, "object", kObjectDoc>,
      bind::method<&request_assembly_server, kAssemblyServerDoc>,
      bind::getter<&request_tdo, "tdo", kTdoDoc>,
      bind::getter<&request_payload, "payload", kPayloadDoc>,
      bind::getter<&request_iter, "iter", kIterDoc>,
      bind::getter<&request_client_identity, "client_identity", kClientIdentityDoc>,
      bind::method<&request_serialize, kSerializeDoc>,
      bind::method<&request_serialize_header, kSerializeHeaderDoc>,
      bind::static_method<PyQXRequest, &request_deserialize, kDeserializeDoc>,
      bind::static_method<PyQXRequest, &request_try_deserialize_header, kTryDeserializeHeaderDoc>,
      bind::slot<Py_tp_repr, &request_repr>,
  };
  static constexpr bind::ClassDecl kDecl{kRequestDoc, kMembers};
  return kDecl;
}

}  // namespace qx::py
