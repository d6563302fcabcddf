/*
 * Test-only Python functions that run the pieces of the value bridge one at a time. Some take a
 * Python object through py_to_value and return the resulting Value as a dump string, or back
 * through value_to_py. Others decode MessagePack into a Value tree and convert it with
 * map_value_from_msgpack or pairs_to_dict. The rest compare two ways of reading an int's 64-bit
 * word and raise chosen wire errors. Each returns null with the exception set when its step fails.
 */
#include "testing/bridge_hooks.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <qx/base/bytes.hpp>
#include <qx/base/wire_error.hpp>
#include <qx/serialization/msgpack.hpp>
#include <qx/serialization/value_dump.hpp>

#include "bind/bind.hpp"
#include "bind/errors.hpp"
#include "bind/long_digits.hpp"
#include "values/value_bridge.hpp"
#include "values/via_value.hpp"

namespace qx::py::testing {
namespace {

using bind::Ref;

Ref text(const std::string& s) {
  // With backslashreplace, invalid UTF-8 in a dump shows up as escapes instead of raising a decode
  // error.
  return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace"));
}

// The Value of py_to_value, dumped.
Ref to_value_dump(PyObject* obj, std::optional<std::uint32_t> depth) {
  // An absent depth is passed as 0.
  auto value = py_to_value(obj, depth.value_or(0));
  if (!value) return {};
  return text(dump(*value));
}

Ref value_roundtrip(PyObject* obj) {
  // Python to Value and back, with depth 0, so a test can compare the result with the input.
  auto value = py_to_value(obj, 0);
  if (!value) return {};
  return value_to_py(*value);
}

// One value decoded into a tree (decode_value), then map_value_to_py.
Ref map_value_from_msgpack(ByteView data) {
  std::size_t cursor = 0;
  // Only the first value is decoded; the cursor is not checked afterwards, so bytes after it are
  // not reported.
  auto value = decode_value(data, cursor, false, true);
  if (!value) return bind::msgpack_error_to_pyerr(value.error());
  return map_value_to_py(*value);
}

// A map decoded into a tree, its pairs through pairs_to_dict.
Ref pairs_from_msgpack(ByteView data) {
  std::size_t cursor = 0;
  auto value = decode_value(data, cursor, false, true);
  if (!value) return bind::msgpack_error_to_pyerr(value.error());
  // Any decoded value other than a map raises TypeError "not a map".
  if (!value->is(ValueKind::Map)) return bind::raise(PyExc_TypeError, "not a map");
  return pairs_to_dict(value->as_map());
}

Ref dict_to_pairs_dump(bind::Dict dict) {
  auto pairs = dict_to_pairs(dict.obj);
  if (!pairs) return {};
  // The pairs are wrapped into a map Value only so that dump can print them.
  return text(dump(Value::map(std::move(*pairs))));
}

Ref datetime_to_value_dump(PyObject* obj) {
  auto value = datetime_to_value(obj);
  if (!value) return {};
  return text(dump(*value));
}

Ref decode_via_value(ByteView data, std::optional<bool> raw_str) {
  // raw_str defaults to False when left out.
  return msgpack_decode_via_value(data, raw_str.value_or(false));
}

Ref int_word_to_py(bind::IntWord kind, std::uint64_t word) {
  switch (kind) {
    // The word is reinterpreted as two's complement, so all 64 bits set give -1.
    case bind::IntWord::kSigned: return bind::to_py(static_cast<std::int64_t>(word));
    case bind::IntWord::kUnsigned: return bind::to_py(word);
    case bind::IntWord::kWider: break;
  }
  // kWider gives None: the int does not fit in one 64-bit word.
  return Ref::borrow(Py_None);
}

// An exact int's 64-bit word read both ways, as the walk reads it and
// through PyLong_Export (the route of other object layouts): None if wider.
Ref int_words(PyObject* obj) {
  // Subclasses of int are refused as well, since only exact ints are accepted.
  if (!PyLong_CheckExact(obj)) return bind::raise(PyExc_TypeError, "an exact int is required");
  std::uint64_t word = 0;
  const bind::IntWord read_kind = bind::exact_int_word(obj, word);
  // The first reading is converted before `word` is reused, so the second call cannot overwrite
  // it.
  Ref read = int_word_to_py(read_kind, word);
  if (!read) return {};
  const bind::IntWord exported_kind = bind::int_word_by_export(obj, word);
  Ref exported = int_word_to_py(exported_kind, word);
  if (!exported) return {};
  // A tuple of (walk reading, export reading); for example, 2**64 gives (None, None).
  return Ref::steal(PyTuple_Pack(2, read.get(), exported.get()));
}

Ref raise_wire_error(std::string_view kind) {
  // The texts "truncated" and "too_large" pick those errors; any other text gives an invalid error
  // with a fixed message.
  if (kind == "truncated") return bind::wire_error_to_pyerr(WireError::truncated());
  if (kind == "too_large") return bind::wire_error_to_pyerr(WireError::too_large());
  return bind::wire_error_to_pyerr(WireError::invalid("fdmap count exceeds payload"));
}

// Only the signature line before "--" is given, which Python reads as the text signature; there is
// no further doc text.
constexpr char kToValueDumpDoc[] = "to_value_dump(obj, depth=0)\n--\n\n";
constexpr char kValueRoundtripDoc[] = "value_roundtrip(obj)\n--\n\n";
constexpr char kMapValueDoc[] = "map_value_from_msgpack(data)\n--\n\n";
constexpr char kPairsDoc[] = "pairs_from_msgpack(data)\n--\n\n";
constexpr char kDictToPairsDoc[] = "dict_to_pairs_dump(dict)\n--\n\n";
constexpr char kDatetimeDoc[] = "datetime_to_value_dump(obj)\n--\n\n";
constexpr char kEncodeDoc[] = "encode_via_value(obj)\n--\n\n";
constexpr char kDecodeDoc[] = "decode_via_value(data, raw_str=False)\n--\n\n";
constexpr char kIntWordsDoc[] = "int_words(obj)\n--\n\n";
constexpr char kWireErrorDoc[] = "raise_wire_error(kind)\n--\n\n";

}  // namespace

PyMethodDef* to_value_dump_def() noexcept { return bind::function<&to_value_dump, kToValueDumpDoc>(); }
PyMethodDef* value_roundtrip_def() noexcept { return bind::function<&value_roundtrip, kValueRoundtripDoc>(); }
PyMethodDef* map_value_from_msgpack_def() noexcept { return bind::function<&map_value_from_msgpack, kMapValueDoc>(); }
PyMethodDef* pairs_from_msgpack_def() noexcept { return bind::function<&pairs_from_msgpack, kPairsDoc>(); }
PyMethodDef* dict_to_pairs_dump_def() noexcept { return bind::function<&dict_to_pairs_dump, kDictToPairsDoc>(); }
PyMethodDef* datetime_to_value_dump_def() noexcept { return bind::function<&datetime_to_value_dump, kDatetimeDoc>(); }
// Bound straight to the bridge's msgpack_encode_via_value, with no local wrapper.
PyMethodDef* encode_via_value_def() noexcept { return bind::function<&msgpack_encode_via_value, kEncodeDoc>(); }
PyMethodDef* decode_via_value_def() noexcept { return bind::function<&decode_via_value, kDecodeDoc>(); }
PyMethodDef* int_words_def() noexcept { return bind::function<&int_words, kIntWordsDoc>(); }
PyMethodDef* raise_wire_error_def() noexcept { return bind::function<&raise_wire_error, kWireErrorDoc>(); }

}  // namespace qx::py::testing
