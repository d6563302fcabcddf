// m1_fast_encrypt / m1_fast_decrypt and the base62 user-friendly codes: the
// arguments are read in place and the core writes straight into the new
// bytes or str object.
#include "crypto/m1_user_friendly.hpp"

#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <qx/m1/m1.hpp>
#include <qx/user_friendly/user_friendly.hpp>

#include "bind/bind.hpp"
#include "bind/errors.hpp"

namespace qx::py {
namespace {

using bind::Ref;

// A new bytes object of `size` bytes for the core to fill.
Ref new_bytes(std::size_t size) {
  return Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
}

std::span<std::uint8_t> bytes_span(const Ref& bytes) {
  return {reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.get())),
          static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))};
}

Ref m1_fast_encrypt(ByteView plain, ByteView key) {
  // plain is a bytes object, far below PY_SSIZE_T_MAX - 32.
  Ref out = new_bytes(plain.size() + m1::kOverhead);
  if (!out) return {};
  if (auto sealed = m1::fast_encrypt_to(plain, key, bytes_span(out)); !sealed) return bind::m1_error_to_pyerr(sealed.error());
  return out;
}

Ref m1_fast_decrypt(ByteView enc, ByteView key) {
  // Too short to hold both tags: refused by the core before it writes.
  Ref out = new_bytes(enc.size() >= m1::kOverhead ? enc.size() - m1::kOverhead : 0);
  if (!out) return {};
  if (auto opened = m1::fast_decrypt_to(enc, key, bytes_span(out)); !opened) return bind::m1_error_to_pyerr(opened.error());
  return out;
}

Ref user_friendly_encode(ByteView d) {
  const std::string text = user_friendly::encode_full(d);
  // FULL is ASCII: the text is the str's one-byte storage as it is.
  Ref out = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
  if (!out) return {};
  std::memcpy(PyUnicode_1BYTE_DATA(out.get()), text.data(), text.size());
  return out;
}

Ref user_friendly_decode(std::string_view c) {
  auto bytes = user_friendly::decode(c);
  if (!bytes) return bind::user_friendly_error_to_pyerr(bytes.error());
  return bind::to_py(*bytes);
}

constexpr char kM1DecryptDoc[] =
    "m1_fast_decrypt(enc, key)\n--\n\n"
    "Открывает блоб m1: внешний слой AES-256-GCM поверх внутреннего ChaCha20-Poly1305, подключи "
    "выводятся из key через KMAC256. Возвращает открытый текст; ValueError, если не совпал тег "
    "любого из слоёв.";
constexpr char kM1EncryptDoc[] =
    "m1_fast_encrypt(plain, key)\n--\n\n"
    "Запечатывает plain под ключом key в блоб m1 (на 32 байта длиннее открытого текста); точная "
    "обратная операция к m1_fast_decrypt.";
constexpr char kEncodeDoc[] =
    "user_friendly_encode(d)\n--\n\n"
    "Записывает байты как одно большое число в base62 полным алфавитом, без дефисов; пустой ввод "
    "и ввод из одних нулей дают \"A\".";
constexpr char kDecodeDoc[] =
    "user_friendly_decode(c)\n--\n\n"
    "Переводит текст base62 (или десятичный текст с дефисами) обратно в байты; ValueError при "
    "недопустимом символе.";

}  // namespace

PyMethodDef* m1_fast_decrypt_def() noexcept { return bind::function<&m1_fast_decrypt, kM1DecryptDoc>(); }
PyMethodDef* m1_fast_encrypt_def() noexcept { return bind::function<&m1_fast_encrypt, kM1EncryptDoc>(); }
PyMethodDef* user_friendly_encode_def() noexcept { return bind::function<&user_friendly_encode, kEncodeDoc>(); }
PyMethodDef* user_friendly_decode_def() noexcept { return bind::function<&user_friendly_decode, kDecodeDoc>(); }

}  // namespace qx::py
