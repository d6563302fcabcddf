// _QXResponse: readers take a shared borrow; the cookies setter, payload and
// _payload_now (which decode the body in place) an exclusive one. Python
// classes may derive from it; deserialize always makes the class itself.
#include <array>
#include <utility>

#include "cookies/cookies.hpp"
#include "frames/command_object.hpp"
#include "frames/frame_common.hpp"
#include "frames/frame_data.hpp"
#include "frames/frame_objects.hpp"

namespace qx::py {
namespace {

using bind::Ref;

// The checks come in the order payloadSize (the binder), payload, command,
// cookies.
std::optional<PyQXResponse> response_new(PyObject* command, std::optional<PyObject*> payload,
                                         std::optional<PyObject*> cookies, bind::OrNone<std::int64_t> payloadSize) {
  // Each converter returns an empty result after setting a Python exception, and construction
  // stops at the first failure. For example, a bad payload is reported even when the command is
  // bad too. A payload or cookies argument that was left out reaches its converter as nullptr.
  auto body = frames::py_to_body(payload.value_or(nullptr), payloadSize);
  if (!body) return std::nullopt;
  auto value = py_to_cmdvalue(command);
  if (!value) return std::nullopt;
  auto blob = py_to_cookies(cookies.value_or(nullptr));
  if (!blob) return std::nullopt;
  // Fields are filled only after all three conversions succeed. The stream comes from the body
  // result, so an async-iterable payload leaves `stream` set, and `serialize` later refuses it.
  PyQXResponse self;
  self.response.payload = std::move(body->payload);
  self.response.command = std::move(*value);
  self.response.cookies = std::move(*blob);
  self.stream = std::move(body->stream);
  return self;
}

// Each read builds a new CommandObject from `self.response.command`.
Ref response_command(const PyQXResponse& self) {
  return bind::new_instance(PyCommandObject{self.response.command});
}
// Converts the command through `ref()` into a plain Python value rather than a wrapper object.
Ref response_command_value(const PyQXResponse& self) { return cmdvalue_to_py(self.response.command.ref()); }

Ref response_cookies(const PyQXResponse& self) { return new_cookies(self.response.cookies); }
// Returns -1 if the conversion fails, with the exception set. The stored cookies are replaced only
// after success, so a failed assignment leaves the old ones in place.
int response_set_cookies(PyQXResponse& self, PyObject* cookies) {
  auto blob = py_to_cookies(cookies);
  if (!blob) return -1;
  self.response.cookies = std::move(*blob);
  return 0;
}

bool response_has_payload(const PyQXResponse& self) { return frames::has_payload(self.response.payload); }
// The stream is passed along as well, so a streaming response can report its declared size rather
// than a body size.
Ref response_payload_size(const PyQXResponse& self) {
  return frames::payload_size(self.response.payload, self.stream);
}
bool response_is_streaming(const PyQXResponse& self) { return self.stream.has_value(); }
Ref response_stream_source(const PyQXResponse& self) { return frames::stream_source(self.stream); }
Ref response_tdo(const PyQXResponse& self) { return frames::tdo(self.response.payload); }
Ref response_payload(PyQXResponse& self) { return frames::payload_awaitable(self.response.payload); }
// The stream is passed as well as the body, so iteration can see a streaming response.
Ref response_iter(const PyQXResponse& self) { return frames::payload_iter(self.response.payload, self.stream); }
Ref response_payload_now(PyQXResponse& self) { return frames::payload_now(self.response.payload); }

// A streaming response cannot be written whole and raises ValueError. Otherwise `status_frame`
// tries to fill the fixed buffer. A nonzero length means the short status frame is the whole
// answer. A length of 0 falls through to full serialization.
Ref response_serialize(const PyQXResponse& self) {
  if (self.stream) return bind::raise_value_error(frames::kStreamSourceRefusal);
  std::array<std::uint8_t, RsQxResponse::kStatusFrameMax> status;
  if (const std::size_t n = self.response.status_frame(status); n != 0) {
    return bind::to_py(ByteView(status.data(), n));
  }
  return frames::frame_bytes([&](ByteBuffer& out) { return self.response.serialize_lending(out); });
}

// A stream header declares its length only if the stream has a declared size. For example, a
// declared size of 100 writes Declared mode with 100, and no size writes Unknown mode with 0.
Ref response_serialize_header(const PyQXResponse& self) {
  if (self.stream) {
    const auto& size = self.stream->declared_size;
    return frames::header_bytes([&](ByteBuffer& out) {
      return self.response.write_stream_header(out, size ? PayloadMode::Declared : PayloadMode::Unknown,
                                               static_cast<std::uint64_t>(size.value_or(0)));
    });
  }
  return frames::header_bytes([&](ByteBuffer& out) { return self.response.write_header(out); });
}

// Always creates the class itself, even when called on a subclass. If allocation fails, the empty
// Ref is returned with the error already set. On a read error the half-filled object is released
// along with its Ref, and the wire error becomes a Python exception.
Ref response_deserialize(frames::FrameData data) {
  // Read straight into the new object, which no one else can see yet.
  Ref object = bind::new_default_instance<PyQXResponse>();
  if (!object) return object;
  RsQxResponse& into = bind::instance_of<PyQXResponse>(object.get())->value.response;
  auto read = frames::read_frame(data, [&](const auto& frame) { return RsQxResponse::deserialize(frame, into); });
  if (!read) return bind::wire_error_to_pyerr(read.error());
  return object;
}

Ref response_try_deserialize_header(frames::FrameData data) {
  // Only the header is parsed. Too few bytes is not an error here but a request for more, so None
  // is returned. Every other wire error raises.
  auto head = RsQxResponse::deserialize_header(data.view);
  if (!head) {
    if (head.error() == WireError::truncated()) return Ref::borrow(Py_None);
    return bind::wire_error_to_pyerr(head.error());
  }
  // The response holds the decoded header object and an empty stream. The payload mode and the two
  // lengths go into the returned tuple.
  Ref object = bind::new_instance(PyQXResponse{std::move(head->object), {}});
  if (!object) return {};
  return frames::header_tuple(std::move(object), head->payload_mode, head->payload_length, head->header_length);
}

// Docstrings that start with "name(signature)\n--\n\n" follow CPython's text-signature convention,
// so that first part becomes `__text_signature__` instead of doc text.
constexpr char kResponseDoc[] =
    "_QXResponse(command, payload=None, cookies=None, payloadSize=None)\n--\n\n"
    "Ответ протокола QX: команда (bool, int, str или bytes), тело и cookies. Единственный класс модуля, "
    "от которого можно наследовать.";
constexpr char kCommandDoc[] = "Новый CommandObject с копией команды.";
constexpr char kCommandValueDoc[] = "Команда как значение: bool, int, str или bytes.";
constexpr char kCookiesDoc[] =
    "Новый объект Cookies с текущими байтами cookies; присваивание принимает dict, Cookies или None.";
constexpr char kHasPayloadDoc[] = "Есть ли у ответа тело.";
constexpr char kPayloadSizeDoc[] =
    "Размер тела в байтах (контейнер целиком), объявленный размер потока или None.";
constexpr char kIsStreamingDoc[] = "Хранит ли ответ источник потока.";
constexpr char kStreamSourceDoc[] =
    "_stream_source($self)\n--\n\n(объявленный размер или None, источник потока) или None.";
constexpr char kTdoDoc[] = "Готовый awaitable с новым TempDataObject над копией тела или с None.";
constexpr char kPayloadDoc[] = "Готовый awaitable с разобранным телом или с None.";
constexpr char kIterDoc[] = "Новый PayloadIter над копией тела.";
constexpr char kPayloadNowDoc[] = "_payload_now($self)\n--\n\nРазобранное тело или None, без awaitable.";
constexpr char kSerializeDoc[] = "serialize($self)\n--\n\nКадр ответа целиком (bytes).";
constexpr char kSerializeHeaderDoc[] = "serializeHeader($self)\n--\n\nЗаголовок кадра ответа (bytes).";
constexpr char kDeserializeDoc[] = "deserialize(data)\n--\n\nОтвет из байтов целого кадра (всегда _QXResponse).";
constexpr char kTryDeserializeHeaderDoc[] =
    "try_deserialize_header(data)\n--\n\n"
    "Заголовок из начала кадра: (ответ без тела, смещение тела, длина тела или None), либо None, пока "
    "заголовок не получен целиком.";

}  // namespace

// Attributes are installed in the order of this table. Because both the table and `kDecl` are
// static constexpr, they are built once and shared by every call. `deserialize` and
// `try_deserialize_header` are static methods bound to this class.
const bind::ClassDecl& PyQXResponse::decl() {
  static constexpr bind::Install kMembers[] = {
      bind::constructor<PyQXResponse, &response_new, kResponseDoc>,
      bind::getter<&response_command, "command", kCommandDoc>,
      bind::getter<&response_command_value, "command_value", kCommandValueDoc>,
      bind::property<&response_cookies, &response_set_cookies, "cookies", "cookies", kCookiesDoc,
                     bind::Order::kBorrowFirst>,
      bind::getter<&response_has_payload, "hasPayload", kHasPayloadDoc>,
      bind::getter<&response_payload_size, "payloadSize", kPayloadSizeDoc>,
      bind::getter<&response_is_streaming, "is_streaming", kIsStreamingDoc>,
      bind::method<&response_stream_source, kStreamSourceDoc>,
      bind::getter<&response_tdo, "tdo", kTdoDoc>,
      bind::getter<&response_payload, "payload", kPayloadDoc>,
      bind::getter<&response_iter, "iter", kIterDoc>,
      bind::method<&response_payload_now, kPayloadNowDoc>,
      bind::method<&response_serialize, kSerializeDoc>,
      bind::method<&response_serialize_header, kSerializeHeaderDoc>,
      bind::static_method<PyQXResponse, &response_deserialize, kDeserializeDoc>,
      bind::static_method<PyQXResponse, &response_try_deserialize_header, kTryDeserializeHeaderDoc>,
  };
  static constexpr bind::ClassDecl kDecl{kResponseDoc, kMembers};
  return kDecl;
}

}  // namespace qx::py
