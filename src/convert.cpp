/*
 * Converts between Python objects and the Value tree in both directions. Going in, PyWalker walks
 * an object and emits events into ValueSink, which places each value into the innermost open array
 * or map; the walk_detail helpers raise its errors, get UTF-8 text from strings and produce
 * minimal two's-complement bytes for big integers. Going out, TreeToPy converts a tree without
 * recursion, using a stack of frames on the heap, and recurses only through fdmap ext values,
 * whose level it counts. In first-wins mode the first of equal map keys is kept and later values
 * for that key are never converted. Failures return null or nullopt with a Python exception set,
 * except dict mutation during a walk, which throws InternalError.
 */
#include "convert.hpp"

#include <cstring>
#include <format>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <qx/base/result.hpp>
#include <qx/fdmap/fdmap.hpp>

#include "bind/guard.hpp"
#include "bind/once.hpp"
#include "datetime_bridge.hpp"
#include "py_leaves.hpp"
#include "py_walk.hpp"
#include "typed_value.hpp"

namespace qx::py {

// ---- the walk's helpers ----------------------------------------------------------

namespace walk_detail {

// Returns false so that a walk step can write `return raise_depth_limit();` and report the
// ValueError in one statement.
bool raise_depth_limit() {
  PyErr_SetString(PyExc_ValueError, kRecursionLimitText.data());
  return false;
}

// PyType_GetName returns a new reference; if it fails, the error it set is the one reported, and
// the TypeError is not raised.
bool raise_unsupported(PyObject* obj) {
  // The type's __name__ (datetime.date shows as date).
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
  if (!name) return false;
  PyErr_Format(PyExc_TypeError, "unsupported type for QX serialization: %U", name.get());
  return false;
}

// These throw a C++ InternalError instead of setting a Python error, so a dict iteration unwinds
// at once however deep the caller is.
void dict_changed_size() { throw InternalError(std::string(kDictChangedSizeText)); }
void dict_keys_changed() { throw InternalError(std::string(kDictKeysChangedText)); }

// Points out at UTF-8 text for obj. An exact str is read in place; anything else goes through
// str() first, and that result is kept alive in out.holder. out.owner names the object the pointer
// belongs to.
bool str_text(PyObject* obj, Text& out) {
  PyObject* str = obj;
  if (!PyUnicode_CheckExact(obj)) {
    out.holder = bind::checked(PyObject_Str(obj));
    if (!out.holder) return false;
    str = out.holder.get();
  }
  out.owner = str;
  // A compact ASCII string stores one byte per character, so its data is already valid UTF-8 and
  // its length equals the byte count; nothing needs encoding.
  if (PyUnicode_IS_ASCII(str)) {
    out.data = static_cast<const char*>(PyUnicode_DATA(str));
    out.size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    return true;
  }
  Py_ssize_t size = 0;
  // The UTF-8 form is cached inside str, so the pointer lives as long as str does, and str is kept
  // alive by obj or out.holder.
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size)) {
    out.data = utf8;
    out.size = static_cast<std::size_t>(size);
    return true;
  }
  // Only an encode error, which lone surrogates cause, is repaired; any other failure, such as
  // running out of memory, propagates.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  PyErr_Clear();
  // Lone surrogates: pass them into UTF-8, then decode leniently, so each
  // becomes U+FFFD three times (one per byte of its 3-byte form).
  bind::Ref raw = bind::Ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  if (!raw) return false;
  bind::Ref repaired =
      bind::Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(raw.get()), PyBytes_GET_SIZE(raw.get()), "replace"));
  if (!repaired) return false;
  const char* utf8 = PyUnicode_AsUTF8AndSize(repaired.get(), &size);
  if (utf8 == nullptr) return false;
  out.data = utf8;
  out.size = static_cast<std::size_t>(size);
  // The text now lives in repaired, so owner and holder both move to it. Any earlier str() result
  // in holder is released because nothing points into it any more.
  out.owner = repaired.get();
  out.holder = std::move(repaired);
  return true;
}

// Drops leading sign bytes that add nothing: a 0x00 before a byte below 0x80, or a 0xff before a
// byte of 0x80 or more. Examples: 00 00 7f gives 7f, 00 80 stays as it is because dropping 00
// would make it negative, and ff ff 80 gives 80. A non-empty input keeps at least one byte, and an
// empty input returns empty.
ByteView minimal_twos_complement(ByteView bytes) noexcept {
  std::size_t skip = 0;
  while (bytes.size() - skip > 1) {
    const std::uint8_t first = bytes[skip];
    const std::uint8_t next = bytes[skip + 1];
    if (!((first == 0x00 && next < 0x80) || (first == 0xff && next >= 0x80))) break;
    ++skip;
  }
  return bytes.subspan(skip);
}

namespace {

// Created on first use and then reused: three interned names and the one-element kwnames tuple
// ("signed",) used for the vectorcall below.
bind::OncePtr name_bit_length, name_to_bytes, text_big, kwnames_signed;


// A subclass decides through its own methods:
// to_bytes(bit_length() // 8 + 1, "big", signed=True).
bool bigint_bytes_by_methods(PyObject* obj, Bytes& out) {
  PyObject* bit_length = bind::interned(name_bit_length, "bit_length");
  PyObject* to_bytes = bind::interned(name_to_bytes, "to_bytes");
  PyObject* big = bind::interned(text_big, "big");
  PyObject* kwnames = kwnames_signed.get([] { return Py_BuildValue("(s)", "signed"); });
  if (bit_length == nullptr || to_bytes == nullptr || big == nullptr || kwnames == nullptr) return false;

  bind::Ref bits = bind::checked(PyObject_CallMethodNoArgs(obj, bit_length));
  if (!bits) return false;
  // -1 is both the error return and a possible value, so PyErr_Occurred tells the two apart.
  const unsigned long long nbits = PyLong_AsUnsignedLongLong(bits.get());
  if (nbits == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return false;
  // nbits / 8 + 1 always leaves room for the sign bit. For example, 255 has 8 bits and gets 2
  // bytes (00 ff), and -128 has bit_length 7 and gets 1 byte (80).
  bind::Ref length = bind::Ref::steal(PyLong_FromUnsignedLongLong(nbits / 8 + 1));
  if (!length) return false;
  // args[0] is the receiver and counts in nargsf = 3 (obj, length, "big"); the trailing Py_True is
  // the value of the single keyword named in kwnames, signed.
  PyObject* args[] = {obj, length.get(), big, Py_True};
  bind::Ref raw = bind::checked(PyObject_VectorcallMethod(to_bytes, args, 3, kwnames));
  if (!raw) return false;
  // A subclass's to_bytes can return any object, so the result is checked before its buffer is
  // read.
  if (!PyBytes_Check(raw.get())) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'bytes'", Py_TYPE(raw.get())->tp_name);
    return false;
  }
  const ByteView minimal = minimal_twos_complement(
      ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(raw.get())),
               static_cast<std::size_t>(PyBytes_GET_SIZE(raw.get()))));
  out.assign(minimal.begin(), minimal.end());
  return true;
}

}  // namespace

// An exact int is read directly from its internal digits; a subclass goes through its own methods
// so that any overrides take effect.
bool bigint_bytes(PyObject* obj, bool exact, Bytes& out) {
  if (!exact) return bigint_bytes_by_methods(obj, out);
  // The same bytes as to_bytes(bit_length() // 8 + 1, "big", signed=True),
  // before the sign bytes are dropped: sign-extended big-endian.
  constexpr int kFlags = Py_ASNATIVEBYTES_BIG_ENDIAN;
  // A call with no buffer and size 0 only reports how many bytes are needed; a negative result
  // means an error is set.
  const Py_ssize_t need = PyLong_AsNativeBytes(obj, nullptr, 0, kFlags);
  if (need < 0) return false;
  // The buffer is one byte larger than needed, so the big-endian value is sign-extended into the
  // extra leading byte; the trim below removes any redundant sign bytes.
  out.resize(static_cast<std::size_t>(need) + 1);
  if (PyLong_AsNativeBytes(obj, out.data(), static_cast<Py_ssize_t>(out.size()), kFlags) < 0) return false;
  const ByteView minimal = minimal_twos_complement(ByteView(out));
  // minimal is a suffix view of out, so the size difference is exactly the number of leading bytes
  // to erase.
  const std::size_t skip = out.size() - minimal.size();
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
  return true;
}

}  // namespace walk_detail

// ---- Python -> Value -------------------------------------------------------------

namespace {

// Builds the Value tree from the walk's events. Open containers are elements
// already placed in their parent, which gains nothing else until they close,
// so the pointers to them stay valid.
class ValueSink {
 public:
  // Token carries nothing because the sink tracks open containers on its own stack; the end_*
  // calls only pop it.
  struct Token {};

  void nil() { place(Value()); }
  void boolean(bool b) { place(Value::boolean(b)); }
  void int64(std::int64_t i) { place(Value::integer(i)); }
  void uint64(std::uint64_t u) { place(Value::uinteger(u)); }
  void bigint(ByteView bytes) { place(Value::bigint(Bytes(bytes.begin(), bytes.end()))); }
  void float64(double d) { place(Value::float64(d)); }
  void str(const char* data, std::size_t size, PyObject*) { place(Value::str(std::string(data, size))); }
  void bin(const std::uint8_t* data, std::size_t size, PyObject*) { bin_copy(data, size); }
  void bin_copy(const std::uint8_t* data, std::size_t size) { place(Value::bin(Bytes(data, data + size))); }
  void timestamp(std::int64_t seconds, std::uint32_t nanoseconds) { place(Value::timestamp(seconds, nanoseconds)); }
  // The type tag is ignored here; the already-built Value is copied as it is.
  void typed(const Value& value, std::uint32_t) { place(Value(value)); }

  // The new array is first placed in its parent, and its address is then pushed. The parent
  // receives nothing else until end_array, so the address stays valid while elements are appended.
  Token begin_array(std::size_t n, std::uint32_t) {
    Value& array = place(Value(std::in_place_type<Value::Array>));
    array.as_array().reserve(n);
    open_.push_back(Open{&array, false});
    return {};
  }
  void end_array(Token, std::size_t) { open_.pop_back(); }
  Token begin_map(std::size_t n, std::uint32_t) {
    Value& map = place(Value(std::in_place_type<Value::Map>));
    map.as_map().reserve(n);
    open_.push_back(Open{&map, false});
    return {};
  }
  void end_map(Token, std::size_t) { open_.pop_back(); }

  Value take() { return std::move(root_); }

 private:
  struct Open {
    Value* container;
    bool key_placed;  // a map whose last pair waits for its value
  };

  // With nothing open, the value becomes the root. In an array it is appended. In a map,
  // key_placed alternates: a key appends a pair with a Nil placeholder, and the next value fills
  // that pair. For the events "a", 1, "b", 2 it goes true (push ("a", nil)), false (set 1), true,
  // false. The returned reference lets begin_array and begin_map push a container that was just
  // placed, even as a key.
  Value& place(Value&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    Open& top = open_.back();
    if (top.container->is(ValueKind::Array)) return top.container->as_array().emplace_back(std::move(value));
    Value::Map& pairs = top.container->as_map();
    top.key_placed = !top.key_placed;
    if (top.key_placed) return pairs.emplace_back(std::move(value), Value()).first;
    return pairs.back().second = std::move(value);
  }

  std::vector<Open> open_;
  Value root_;
};

}  // namespace

// On failure the walker has already set the Python error, and the partly built tree is dropped.
std::optional<Value> py_to_value(PyObject* obj, std::uint32_t depth) {
  ValueSink sink;
  PyWalker<ValueSink> walker(sink);
  if (!walker.walk(obj, depth)) return std::nullopt;
  return sink.take();
}

// Every step checks, under the dict's critical section, that the size is still start. remaining
// goes below zero only when more pairs come back than the starting count although the size is
// unchanged; that is reported as a key change on the next step.
std::optional<Value::Map> dict_to_pairs(PyObject* dict) {
  // Read as the walk reads a dict, each key and value at depth 0.
  Value::Map pairs;
  pairs.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
  const Py_ssize_t start = PyDict_GET_SIZE(dict);
  Py_ssize_t pos = 0;
  Py_ssize_t remaining = start;
  for (;;) {
    Ref key;
    Ref value;
    {
      // The section covers only the checks and one PyDict_Next step. Key and value are taken as
      // their own references before it ends, so the conversions below, which can run Python code,
      // happen outside it.
      CriticalSection section(dict);
      if (PyDict_GET_SIZE(dict) != start) walk_detail::dict_changed_size();
      if (remaining == -1) walk_detail::dict_keys_changed();
      PyObject* k = nullptr;
      PyObject* v = nullptr;
      if (PyDict_Next(dict, &pos, &k, &v) != 0) {
        key = Ref::borrow(k);
        value = Ref::borrow(v);
      }
    }
    if (!key) break;
    --remaining;
    // Each key and value starts at depth 0, as the walk treats a dict's members.
    auto k = py_to_value(key.get(), 0);
    if (!k) return std::nullopt;
    auto v = py_to_value(value.get(), 0);
    if (!v) return std::nullopt;
    pairs.emplace_back(std::move(*k), std::move(*v));
  }
  return pairs;
}

// datetime_parts sets the Python error itself when it fails.
std::optional<Value> datetime_to_value(PyObject* datetime) {
  DatetimeParts parts;
  if (!datetime_parts(datetime, parts)) return std::nullopt;
  return Value::timestamp(parts.seconds, parts.nanoseconds);
}

// ---- Value -> Python -------------------------------------------------------------

namespace {

PyObject* new_dict(std::size_t size) {
  // A plain dict already has room for 5 entries.
  return size > 5 ? _PyDict_NewPresized(static_cast<Py_ssize_t>(size)) : PyDict_New();
}

// Returns a new reference, or null with an error set. Str uses strict decoding, so stored bytes
// that are not UTF-8 raise UnicodeDecodeError. U256 comes back as bytes. Nested, Array, Map and
// Ext are handled by TreeToPy before this is reached, so reaching the default is an internal
// error.
PyObject* leaf_to_py(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Nil: return Py_NewRef(Py_None);
    case ValueKind::Bool: return Py_NewRef(value.as_bool() ? Py_True : Py_False);
    case ValueKind::Int: return PyLong_FromLongLong(value.as_int());
    case ValueKind::UInt: return PyLong_FromUnsignedLongLong(value.as_uint());
    case ValueKind::Float: return PyFloat_FromDouble(value.as_float());
    case ValueKind::Str: {
      const std::string& text = value.as_str();
      return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    }
    case ValueKind::Bin: return bytes_to_py(ByteView(value.as_bin()));
    case ValueKind::Timestamp:
      return timestamp_to_datetime(value.as_timestamp().seconds, value.as_timestamp().nanoseconds);
    case ValueKind::BigInt: return bigint_to_py(ByteView(value.as_bigint().payload));
    case ValueKind::U256: return bytes_to_py(ByteView(value.as_u256().bytes));
    default: break;
  }
  throw InternalError("leaf_to_py given a container");
}

// Converts a value tree without recursion: one frame per open array or map,
// on the heap. Recursion happens only through ext-30 values, once per fdmap
// level, and fdmap_to_value bounds those levels.
class TreeToPy {
 public:
  // fdmap_depth_ is passed to every ext_to_py call, so an fdmap nested inside an fdmap is decoded
  // one level deeper.
  explicit TreeToPy(std::uint32_t fdmap_depth) noexcept : fdmap_depth_(fdmap_depth) {}

  Ref convert(const Value& root, bool first_wins) { return run(&root, first_wins); }

  // A dict of `pairs`, as if they were a map value.
  Ref convert_pairs(std::span<const Value::Pair> pairs, bool first_wins) {
    // An empty pair list returns its empty dict at once. Otherwise the map frame is pushed first,
    // so run starts at the first key with the dict already waiting on the stack.
    Ref dict = Ref::steal(new_dict(pairs.size()));
    if (!dict || pairs.empty()) return dict;
    stack_.push_back(Frame{{}, pairs, 0, std::move(dict), {}, true, first_wins});
    return run(&pairs.front().first, false);
  }

 private:
  struct Frame {
    std::span<const Value> items;           // array
    std::span<const Value::Pair> pairs;     // map
    std::size_t next;                       // element or pair being converted
    Ref out;                                // the list or dict
    Ref key;                                // map: converted key, value pending
    bool is_map;
    bool first_wins;
  };

  // Starts at `value` (in first-wins mode or not) and returns the object of
  // the bottom frame, or of `value` when no frame was open.
  Ref run(const Value* value, bool first_wins) {
    // open either returns a finished object or pushes a frame and moves value to that container's
    // first element; the inner loop then hands each finished object up the stack.
    for (;;) {
      Ref done = open(value, first_wins);
      if (!done) {
        if (PyErr_Occurred() != nullptr) return {};
        continue;  // a container was opened: `value` is its first element
      }
      // Hand the object up, closing every container it completes.
      for (;;) {
        // With no frame left, done is the object for the whole starting value.
        if (stack_.empty()) return done;
        Frame& top = stack_.back();
        if (!top.is_map) {
          // PyList_SET_ITEM takes over the reference, hence release. The list was created at full
          // length and its slots are filled in order, so next indexes the slot to fill.
          PyList_SET_ITEM(top.out.get(), static_cast<Py_ssize_t>(top.next), done.release());
          if (++top.next < top.items.size()) {
            value = &top.items[top.next];
            first_wins = false;
            break;
          }
        } else if (!top.key) {
          // Before a key is stored, it is looked up in the dict built so far. For the pairs ("a",
          // 1), ("a", 2), the second "a" is found, so 2 is skipped and the result is {"a": 1}.
          // Without first_wins, PyDict_SetItem overwrites, so the last pair wins.
          if (top.first_wins) {
            const int present = bind::checked(PyDict_Contains(top.out.get(), done.get()));
            if (present < 0) return {};
            if (present == 1) {
              // The first of equal keys stays; this value is never converted.
              done.reset();
              if (++top.next < top.pairs.size()) {
                value = &top.pairs[top.next].first;
                first_wins = false;
                break;
              }
              // When the skipped pair was the map's last, the map closes here and its dict is
              // handed further up by continue.
              done = close();
              continue;
            }
          }
          // The key is held until its value is converted. The value inherits the map's mode, so
          // maps nested under a first-wins map are also first-wins, while keys are always
          // converted with first_wins false.
          top.key = std::move(done);
          value = &top.pairs[top.next].second;
          first_wins = top.first_wins;
          break;
        } else {
          // PyDict_SetItem adds its own references, so both local references are dropped right
          // after.
          if (bind::checked(PyDict_SetItem(top.out.get(), top.key.get(), done.get())) < 0) return {};
          top.key.reset();
          done.reset();
          if (++top.next < top.pairs.size()) {
            value = &top.pairs[top.next].first;
            first_wins = false;
            break;
          }
        }
        // The frame's last element is stored, so its finished list or dict becomes the object
        // handed to the parent frame.
        done = close();
      }
    }
  }

  // The object is moved out before pop_back, because popping destroys the frame together with its
  // out.
  Ref close() {
    Ref out = std::move(stack_.back().out);
    stack_.pop_back();
    return out;
  }

  // The object of a leaf (or of an empty container), or null without an
  // exception after opening a container, `value` then pointing at its first
  // element. Null with the exception set on failure.
  Ref open(const Value*& value, bool& first_wins) {
    // The loop repeats only for Nested, which unwraps to its inner value. Empty lists and dicts
    // return at once without a frame, so every open frame has a valid first element.
    for (;;) {
      switch (value->kind()) {
        case ValueKind::Nested:
          // Not a map: converted as value_to_py converts it, in either mode.
          value = &value->as_nested();
          first_wins = false;
          continue;
        case ValueKind::Array: {
          const Value::Array& items = value->as_array();
          Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
          if (!list || items.empty()) return list;
          stack_.push_back(Frame{items, {}, 0, std::move(list), {}, false, false});
          value = &items.front();
          first_wins = false;
          return {};
        }
        case ValueKind::Map: {
          const Value::Map& pairs = value->as_map();
          Ref dict = Ref::steal(new_dict(pairs.size()));
          if (!dict || pairs.empty()) return dict;
          stack_.push_back(Frame{{}, pairs, 0, std::move(dict), {}, true, first_wins});
          value = &pairs.front().first;
          first_wins = false;
          return {};
        }
        case ValueKind::Ext: {
          const Value::Ext& ext = value->as_ext();
          // first_wins is passed on, so a map decoded from an fdmap follows the same duplicate-key
          // rule as the map that contains it.
          return Ref::steal(ext_to_py(ext.type, ByteView(ext.payload), fdmap_depth_, first_wins));
        }
        default: return Ref::steal(leaf_to_py(*value));
      }
    }
  }

  std::uint32_t fdmap_depth_;
  std::vector<Frame> stack_;
};

}  // namespace

PyObject* bigint_to_py(ByteView payload) {
  // An empty payload is 0. Otherwise the bytes are read as signed big-endian, because the flags do
  // not include the unsigned option.
  if (payload.empty()) return PyLong_FromLong(0);
  return PyLong_FromNativeBytes(payload.data(), payload.size(), Py_ASNATIVEBYTES_BIG_ENDIAN);
}

// An fdmap ext is decoded into a Value at the current depth and converted by a new TreeToPy one
// level deeper; this is the only recursion, and fdmap_to_value bounds it. Typed exts have their
// own converter, and any other ext type raises NotImplementedError.
PyObject* ext_to_py(std::uint8_t type, ByteView payload, std::uint32_t fdmap_depth, bool first_wins) {
  if (type == kFdmapExtType) {
    auto map = fdmap_ext_to_value(payload, fdmap_depth);
    if (!map) return nullptr;
    return TreeToPy(fdmap_depth + 1).convert(*map, first_wins).release();
  }
  if (is_typed_ext(type)) return bind::checked(typed_ext_to_py(type, payload)).release();
  PyErr_SetString(PyExc_NotImplementedError, kExtUnsupportedText.data());
  return nullptr;
}

// value_to_py lets the last of equal keys win. map_value_to_py and pairs_to_dict keep the first.
Ref value_to_py(const Value& value) { return TreeToPy(0).convert(value, false); }

Ref map_value_to_py(const Value& value) { return TreeToPy(0).convert(value, true); }

Ref pairs_to_dict(std::span<const Value::Pair> pairs) { return TreeToPy(0).convert_pairs(pairs, true); }

std::optional<Value> fdmap_ext_to_value(ByteView payload, std::uint32_t depth) {
  auto map = fdmap_to_value(payload, depth);
  if (!map) {
    // The Python error carries the decoder's debug text after an "fdmap decode: " prefix, so the
    // failing layer can be identified.
    const std::string text = std::format("fdmap decode: {}", map.error().debug());
    PyErr_SetString(PyExc_ValueError, text.c_str());
    return std::nullopt;
  }
  return std::move(*map);
}

void wire_error_to_pyerr(const WireError& error) {
  // Uses the error's display text instead of its debug text, unlike the fdmap path above.
  const std::string text = error.display();
  PyErr_SetString(PyExc_ValueError, text.c_str());
}

}  // namespace qx::py
