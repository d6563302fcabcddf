#include "values/msgpack_functions.hpp"

#include <optional>

#include <qx/base/bytes.hpp>

#include "bind/bind.hpp"
#include "values/msgpack_codec.hpp"

namespace qx::py {
namespace {

// data: bytes or a bytes subclass, read in place for the call.
bind::Ref msgpack_decode(ByteView data, std::optional<bool> raw_str) {
  return msgpack_to_py(data, raw_str.value_or(false));
}

// Conversion errors pass through without an argument note: converting obj
// is the function's own work, not the binding of its argument.
bind::Ref msgpack_encode(PyObject* obj) { return py_to_msgpack(obj); }

constexpr char kMsgpackDecodeDoc[] =
    "msgpack_decode(data, raw_str=False)\n--\n\n"
    "Декодирует одно значение MessagePack, занимающее все байты data, в объекты Python.\n\n"
    "Словари сохраняют последнее из равных ключей, метки времени становятся datetime в UTC,\n"
    "fdmap (расширение 30) и типизированные значения (31-34) разворачиваются, расширения\n"
    "17-27 и 29 возвращаются как bytes. С raw_str=True строки (и ключи) возвращаются как bytes\n"
    "без проверки UTF-8. Ошибки данных и лишние байты после значения дают ValueError.";

constexpr char kMsgpackEncodeDoc[] =
    "msgpack_encode(obj)\n--\n\n"
    "Кодирует объект Python в MessagePack и возвращает bytes.\n\n"
    "Поддерживаются None, bool, int (большие — как расширение 35), float, str, bytes,\n"
    "bytearray, TypedValue, list, tuple, dict и datetime.datetime (метка времени).\n"
    "Вложенность глубже 512 уровней даёт ValueError, неподдерживаемый тип — TypeError.";

}  // namespace

PyMethodDef* msgpack_decode_def() noexcept { return bind::function<&msgpack_decode, kMsgpackDecodeDoc>(); }
PyMethodDef* msgpack_encode_def() noexcept { return bind::function<&msgpack_encode, kMsgpackEncodeDoc>(); }

}  // namespace qx::py
