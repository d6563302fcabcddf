#include "values/value_bridge.hpp"

#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <qx/base/result.hpp>
#include <qx/fdmap/fdmap.hpp>

#include "bind/convert.hpp"
#include "bind/errors.hpp"
#include "bind/guard.hpp"
#include "bind/readers.hpp"
#include "typed/typed_value.hpp"
#include "values/datetime_bridge.hpp"
#include "values/py_leaves.hpp"
#include "values/py_walk.hpp"

namespace qx::py {

using bind::Ref;

// ---- Python -> Value -------------------------------------------------------------

namespace {

// Builds the Value tree from the walk's events. Open containers are elements
// already placed in their parent, which gains nothing else until they close,
// so the pointers to them stay valid.
class ValueSink {
 public:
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
  void typed(const Value& value, std::uint32_t, PyObject*) { place(Value(value)); }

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

std::optional<Value> py_to_value(PyObject* obj, std::uint32_t depth) {
  ValueSink sink;
  PyWalker<ValueSink> walker(sink);
  if (!walker.walk(obj, depth)) return std::nullopt;
  return sink.take();
}

std::optional<Value::Map> dict_to_pairs(PyObject* dict) {
  // Read as the walk reads a dict, each key and value at depth 0.
  bind::DictReader reader(dict);
  Value::Map pairs;
  pairs.reserve(static_cast<std::size_t>(reader.start_size()));
  Ref key;
  Ref value;
  while (reader.next(key, value)) {
    auto k = py_to_value(key.get(), 0);
    if (!k) return std::nullopt;
    auto v = py_to_value(value.get(), 0);
    if (!v) return std::nullopt;
    pairs.emplace_back(std::move(*k), std::move(*v));
  }
  return pairs;
}

std::optional<Value> datetime_to_value(PyObject* datetime) {
  DatetimeParts parts;
  if (!datetime_parts(datetime, parts)) return std::nullopt;
  return Value::timestamp(parts.seconds, parts.nanoseconds);
}

// ---- Value -> Python -------------------------------------------------------------

namespace {

// Not presized: a dict made empty takes the table for str keys at its first
// str key, as a dict display does.
PyObject* new_dict() { return PyDict_New(); }

PyObject* leaf_to_py(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Nil: return Py_NewRef(Py_None);
    case ValueKind::Bool: return bind::to_py(value.as_bool()).release();
    case ValueKind::Int: return bind::to_py(value.as_int()).release();
    case ValueKind::UInt: return bind::to_py(value.as_uint()).release();
    case ValueKind::Float: return bind::to_py(value.as_float()).release();
    case ValueKind::Str: return bind::to_py(value.as_str()).release();
    case ValueKind::Bin: return bind::to_py(ByteView(value.as_bin())).release();
    case ValueKind::Timestamp:
      return timestamp_to_datetime(value.as_timestamp().seconds, value.as_timestamp().nanoseconds);
    case ValueKind::BigInt: return bigint_to_py(ByteView(value.as_bigint().payload));
    case ValueKind::U256: return bind::to_py(ByteView(value.as_u256().bytes)).release();
    default: break;
  }
  throw InternalError("leaf_to_py given a container");
}

// Converts a value tree without recursion: one frame per open array or map,
// on the heap. Recursion happens only through ext-30 values, once per fdmap
// level, and fdmap_to_value bounds those levels.
class TreeToPy {
 public:
  explicit TreeToPy(std::uint32_t fdmap_depth) noexcept : fdmap_depth_(fdmap_depth) {}

  Ref convert(const Value& root, bool first_wins) { return run(&root, first_wins); }

  // A dict of `pairs`, as if they were a map value.
  Ref convert_pairs(std::span<const Value::Pair> pairs, bool first_wins) {
    Ref dict = Ref::steal(new_dict());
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
    for (;;) {
      Ref done = open(value, first_wins);
      if (!done) {
        if (PyErr_Occurred() != nullptr) return {};
        continue;  // a container was opened: `value` is its first element
      }
      // Hand the object up, closing every container it completes.
      for (;;) {
        if (stack_.empty()) return done;
        Frame& top = stack_.back();
        if (!top.is_map) {
          PyList_SET_ITEM(top.out.get(), static_cast<Py_ssize_t>(top.next), done.release());
          if (++top.next < top.items.size()) {
            value = &top.items[top.next];
            first_wins = false;
            break;
          }
        } else if (!top.key) {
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
              done = close();
              continue;
            }
          }
          top.key = std::move(done);
          value = &top.pairs[top.next].second;
          first_wins = top.first_wins;
          break;
        } else {
          if (bind::checked(PyDict_SetItem(top.out.get(), top.key.get(), done.get())) < 0) return {};
          top.key.reset();
          done.reset();
          if (++top.next < top.pairs.size()) {
            value = &top.pairs[top.next].first;
            first_wins = false;
            break;
          }
        }
        done = close();
      }
    }
  }

  Ref close() {
    Ref out = std::move(stack_.back().out);
    stack_.pop_back();
    return out;
  }

  // The object of a leaf (or of an empty container), or null without an
  // exception after opening a container, `value` then pointing at its first
  // element. Null with the exception set on failure.
  Ref open(const Value*& value, bool& first_wins) {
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
          Ref dict = Ref::steal(new_dict());
          if (!dict || pairs.empty()) return dict;
          stack_.push_back(Frame{{}, pairs, 0, std::move(dict), {}, true, first_wins});
          value = &pairs.front().first;
          first_wins = false;
          return {};
        }
        case ValueKind::Ext: {
          const Value::Ext& ext = value->as_ext();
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
  if (payload.empty()) return bind::to_py(0).release();
  return PyLong_FromNativeBytes(payload.data(), payload.size(), Py_ASNATIVEBYTES_BIG_ENDIAN);
}

PyObject* ext_to_py(std::uint8_t type, ByteView payload, std::uint32_t fdmap_depth, bool first_wins) {
  if (type == kFdmapExtType) {
    auto map = fdmap_ext_to_value(payload, fdmap_depth);
    if (!map) return nullptr;
    return TreeToPy(fdmap_depth + 1).convert(*map, first_wins).release();
  }
  if (is_typed_ext(type)) return bind::checked(typed_ext_to_py(type, payload)).release();
  return bind::raise(PyExc_NotImplementedError, kExtUnsupportedText);
}

Ref value_to_py(const Value& value) { return TreeToPy(0).convert(value, false); }

Ref map_value_to_py(const Value& value) { return TreeToPy(0).convert(value, true); }

Ref pairs_to_dict(std::span<const Value::Pair> pairs) { return TreeToPy(0).convert_pairs(pairs, true); }

std::optional<Value> fdmap_ext_to_value(ByteView payload, std::uint32_t depth) {
  auto map = fdmap_to_value(payload, depth);
  if (!map) return bind::fdmap_error_to_pyerr(map.error());
  return std::move(*map);
}

}  // namespace qx::py
