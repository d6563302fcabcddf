#pragma once
// The decode builder: Python objects straight from the MessagePack reader's
// events, for msgpack_to_py, msgpack_map_to_dict and fdmap_to_dict.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include <qx/base/bytes.hpp>
#include <qx/base/result.hpp>
#include <qx/serialization/msgpack_reader.hpp>
#include <qx/serialization/utf8.hpp>

#include "bind/convert.hpp"
#include "bind/ref.hpp"
#include "values/datetime_bridge.hpp"
#include "values/py_leaves.hpp"
#include "values/str_cache.hpp"

namespace qx::py {

// Internal to each file that includes it (msgpack_codec.cpp and
// fdmap_bridge.cpp each have their own copy), so that the inliner weighs the
// builder's events as local to that file when it inlines them into the
// reader's engine, as it did when one file held the whole codec.
namespace {

/// Builds Python objects from the reader's events: lists made at their final
/// size and filled in place, dicts grown as a display grows them, short ASCII
/// keys and values from the caches.
/// A failed event keeps its exception (taken out of the thread state, so that
/// the reader can go on validating the input) for the caller to raise.
///
/// FirstWins: the maps that map_value_to_py makes first-wins (the root when
/// asked, and every map or fdmap that is the value of a first-wins map's
/// pair) keep the first of equal keys; the value of a later one is read by
/// the engine (so still checked) but nothing of it is built, so it raises
/// nothing. Keys, array items and the inner value of an ext 37 convert as
/// value_to_py converts them, last wins.
template <bool FirstWins>
class BasicPyBuilder {
 public:
  explicit BasicPyBuilder(KeyCache& keys, ValueCache& values, bool root_first_wins = false) noexcept
      : keys_(keys), values_(values) {
    inline_[0] = Frame{nullptr, nullptr, 0, FirstWins && root_first_wins ? Kind::RootFirst : Kind::Root, false};
    keys_.enter();
  }
  BasicPyBuilder(const BasicPyBuilder&) = delete;
  BasicPyBuilder& operator=(const BasicPyBuilder&) = delete;
  ~BasicPyBuilder() {
    abandon();
    keys_.leave();
  }

  bool nil() { return skipping() ? skip_leaf() : put(Py_NewRef(Py_None)); }
  bool boolean(bool b) { return skipping() ? skip_leaf() : put(Py_NewRef(b ? Py_True : Py_False)); }
  bool int64(std::int64_t i) { return skipping() ? skip_leaf() : put(PyLong_FromLongLong(i)); }
  bool uint64(std::uint64_t u) { return skipping() ? skip_leaf() : put(PyLong_FromUnsignedLongLong(u)); }
  bool float64(double d) { return skipping() ? skip_leaf() : put(PyFloat_FromDouble(d)); }
  // Short strings seen before come from the caches without validation
  // (a cached str was made from the same bytes, validated then).
  msgpack::KnownStr known_str(ByteView text) {
    if (text.size() > KeyCache::kMaxSize || skipping()) return msgpack::KnownStr::Unknown;
    if (wants_key()) {
      PyObject* key = keys_.find(text.data(), text.size());
      if (key == nullptr) return msgpack::KnownStr::Unknown;
      top_->key = key;
      top_->key_owned = false;
      return key_placed() ? msgpack::KnownStr::Placed : msgpack::KnownStr::Failed;
    }
    PyObject* value = values_.find(text.data(), text.size());
    if (value == nullptr) return msgpack::KnownStr::Unknown;
    return put(value) ? msgpack::KnownStr::Placed : msgpack::KnownStr::Failed;
  }
  bool str(ByteView text, const Utf8Scan& scan) {
    if (skipping()) return skip_leaf();
    if (scan.kind == Utf8Kind::Ascii && text.size() <= KeyCache::kMaxSize) [[likely]] {
      if (wants_key()) {
        PyObject* key = keys_.get(text.data(), text.size());
        if (key == nullptr) [[unlikely]] return failed();
        top_->key = key;
        top_->key_owned = false;
        return key_placed();
      }
      return put(values_.get(text.data(), text.size()));
    }
    return put(utf8_to_py(text.data(), text.size(), scan));
  }
  bool bin(ByteView bytes) { return skipping() ? skip_leaf() : put(bind::to_py(bytes).release()); }
  bool timestamp(std::int64_t seconds, std::uint32_t nanoseconds) {
    return skipping() ? skip_leaf() : put(timestamp_to_datetime(seconds, nanoseconds));
  }
  bool ext(std::uint8_t type, ByteView payload) {
    return skipping() ? skip_leaf() : put(ext_to_py(type, payload, 0, first_wins_here()));
  }
  bool bigint(ByteView payload) { return skipping() ? skip_leaf() : put(bigint_to_py(payload)); }
  bool u256(ByteView bytes) { return skipping() ? skip_leaf() : put(bind::to_py(bytes).release()); }

  bool empty_array() { return skipping() ? skip_leaf() : put(PyList_New(0)); }
  bool empty_map() { return skipping() ? skip_leaf() : put(PyDict_New()); }
  // The reader keeps the counts of all open containers together within the
  // bytes left: sizing each by its count keeps the sum bounded by the input.
  // The frame's room is made before the object, which nothing would release
  // if making room failed.
  bool begin_array(std::uint32_t count) {
    if (skipping()) return skip_open();
    room_for_frame();
    return open(PyList_New(count), Kind::Array);
  }
  bool begin_map(std::uint32_t /*count*/) {
    if (skipping()) return skip_open();
    room_for_frame();
    // Not presized: a dict made empty takes the table for str keys at its
    // first str key (as a dict display does), and grows as a display's would.
    return open(PyDict_New(), first_wins_here() ? Kind::MapFirst : Kind::Map);
  }
  bool begin_nested() {
    if (skipping()) return skip_open();
    room_for_frame();
    return open(nullptr, Kind::Nested, true);
  }
  bool end_array() { return skipping() ? skip_close() : put(close()); }
  bool end_map() { return skipping() ? skip_close() : put(close()); }
  bool end_nested() { return skipping() ? skip_close() : put(close()); }

  void abandon() noexcept {
    for (; top_ != frames_; --top_) {
      Py_XDECREF(top_->obj);
      if (top_->key_owned) Py_XDECREF(top_->key);
    }
    Py_CLEAR(root_);
    if constexpr (FirstWins) skip_ = 0;
  }

  /// FirstWins: opens a first-wins dict that the values read next go into,
  /// keys and values alternating, until close_dict(). False with the error
  /// kept when the dict cannot be made.
  bool open_dict() {
    static_assert(FirstWins);
    room_for_frame();
    return open(PyDict_New(), Kind::MapFirst);
  }
  /// Closes the dict of open_dict() as the result (for take()).
  void close_dict() {
    static_assert(FirstWins);
    if (top_->kind != Kind::MapFirst || top_->key != nullptr || skip_ != 0) {
      throw InternalError("first-wins dict closed with a pair open");
    }
    root_ = close();
  }

  /// The finished object (after a successful read).
  bind::Ref take() { return bind::Ref::steal(std::exchange(root_, nullptr)); }

  /// Raises the exception of the event that failed.
  void raise_failure() {
    if (!error_) throw InternalError("msgpack builder failed without an exception");
    PyErr_SetRaisedException(error_.release());
  }

 private:
  // Root: the frame under every container, where the result is placed.
  // MapFirst and RootFirst: first-wins places (FirstWins only).
  enum class Kind : std::uint8_t { Map, MapFirst, Array, Nested, Root, RootFirst };
  struct Frame {
    PyObject* obj;  // owned: the list or dict; Nested: its value once read
    PyObject* key;  // Map: the key waiting for its value
    Py_ssize_t next;
    Kind kind;
    bool key_owned;  // false for a key borrowed from the key cache
  };

  [[gnu::cold, gnu::noinline]] bool failed() {
    error_ = bind::Ref::steal(PyErr_GetRaisedException());
    return false;
  }

  [[gnu::always_inline]] bool wants_key() const noexcept {
    return top_->kind <= Kind::MapFirst && top_->key == nullptr;
  }

  // Whether the value placed next is one that map_value_to_py converts
  // first-wins: a first-wins map's value (not its key), or a first-wins root.
  [[gnu::always_inline]] bool first_wins_here() const noexcept {
    if constexpr (FirstWins) {
      return (top_->kind == Kind::MapFirst && top_->key != nullptr) || top_->kind == Kind::RootFirst;
    } else {
      return false;
    }
  }

  // A key was placed in the top frame: a first-wins map that holds it
  // already skips the value that follows.
  [[gnu::always_inline]] bool key_placed() {
    if constexpr (FirstWins) {
      if (top_->kind == Kind::MapFirst) {
        const int present = PyDict_Contains(top_->obj, top_->key);
        if (present < 0) [[unlikely]] return failed();
        if (present == 1) skip_ = 1;
      }
    }
    return true;
  }

  // Skipping: skip_ is 1 + the containers of the skipped value open so far.
  [[gnu::always_inline]] bool skipping() const noexcept {
    if constexpr (FirstWins) {
      return skip_ != 0;
    } else {
      return false;
    }
  }
  bool skip_leaf() noexcept {
    if (skip_ == 1) end_skip();
    return true;
  }
  bool skip_open() noexcept {
    ++skip_;
    return true;
  }
  bool skip_close() noexcept {
    if (--skip_ == 1) end_skip();
    return true;
  }
  // The skipped value is complete: its key goes, unused.
  void end_skip() noexcept {
    skip_ = 0;
    if (top_->key_owned) Py_DECREF(top_->key);
    top_->key = nullptr;
    top_->key_owned = false;
  }

  void room_for_frame() {
    if (top_ + 1 == frames_ + capacity_) [[unlikely]] grow();
  }

  bool open(PyObject* obj, Kind kind, bool empty_ok = false) {
    if (obj == nullptr && !empty_ok) return failed();
    *++top_ = Frame{obj, nullptr, 0, kind, false};
    return true;
  }

  PyObject* close() noexcept {
    return (top_--)->obj;
  }

  // Places a finished object (a new reference; null = its creation failed).
  [[gnu::always_inline]] bool put(PyObject* obj) {
    if (obj == nullptr) [[unlikely]] return failed();
    Frame& top = *top_;
    switch (top.kind) {
      case Kind::Map:
      case Kind::MapFirst: {
        if (top.key == nullptr) {
          top.key = obj;
          top.key_owned = true;
          return key_placed();
        }
        // The hash of an unhashable key fails here, as the dict reports it.
        const int rc = PyDict_SetItem(top.obj, top.key, obj);
        Py_DECREF(obj);
        if (top.key_owned) Py_DECREF(top.key);
        top.key = nullptr;
        return rc == 0 || failed();
      }
      case Kind::Array: PyList_SET_ITEM(top.obj, top.next++, obj); return true;
      case Kind::Nested: top.obj = obj; return true;
      case Kind::Root:
      case Kind::RootFirst: root_ = obj; return true;
    }
    return true;
  }

  void grow() {
    const std::size_t capacity = capacity_ * 4;
    const std::size_t used = static_cast<std::size_t>(top_ - frames_) + 1;
    auto bigger = std::make_unique<Frame[]>(capacity);
    std::memcpy(bigger.get(), frames_, used * sizeof(Frame));
    heap_ = std::move(bigger);
    frames_ = heap_.get();
    top_ = frames_ + used - 1;
    capacity_ = capacity;
  }

  static constexpr std::size_t kInlineFrames = 16;

  KeyCache& keys_;
  ValueCache& values_;
  Frame inline_[kInlineFrames];
  std::unique_ptr<Frame[]> heap_;
  Frame* frames_ = inline_;  // [0] is the root frame
  Frame* top_ = inline_;
  std::size_t capacity_ = kInlineFrames;
  PyObject* root_ = nullptr;
  bind::Ref error_;
  std::size_t skip_ = 0;  // FirstWins only
};

using PyBuilder = BasicPyBuilder<false>;
using FirstWinsBuilder = BasicPyBuilder<true>;
static_assert(msgpack::Builder<PyBuilder>);
static_assert(msgpack::Builder<FirstWinsBuilder>);

}  // namespace

}  // namespace qx::py
