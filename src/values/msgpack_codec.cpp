#include "values/msgpack_codec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <qx/base/endian.hpp>
#include <qx/base/result.hpp>
#include <qx/serialization/msgpack.hpp>
#include <qx/serialization/msgpack_error.hpp>
#include <qx/serialization/msgpack_reader.hpp>
#include <qx/serialization/msgpack_writer.hpp>
#include <qx/typed/varint.hpp>
#include <qx/fdmap/fdmap.hpp>

#include "bind/errors.hpp"
#include "bind/guard.hpp"
#include "values/value_bridge.hpp"
#include "values/datetime_bridge.hpp"
#include "values/py_leaves.hpp"
#include "values/py_walk.hpp"

namespace qx::py {
namespace {

using bind::Ref;

// Native-order load, for hashing and comparing bytes.
template <class T>
T load_raw(const std::uint8_t* at) noexcept {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

// ---- decoding ----------------------------------------------------------------------

// Short ASCII strings repeat from one message to the next (map keys above
// all, and values such as codes and states): each thread keeps the str
// objects it made for them, so a repeated one costs a few loads and compares
// instead of a new object. A slot holds the bytes as two overlapping words,
// which with the length identify up to 16 bytes exactly. Two slots per
// bucket, the newer first: a miss moves the first slot to the second and
// takes the first, so two strings that share a bucket both stay.
//
// Keys are stored with their hash computed (every dict insert needs it) and
// handed out borrowed: a key replaced during a decode is kept alive until
// the outermost decode on the thread ends, so the builder never counts
// references to keys it only passes to PyDict_SetItem. Outermost: any
// Python code that runs mid-decode (an import hook, a finaliser, an audit
// hook) may decode on the same thread and replace slots whose keys the outer
// decode still holds.
template <std::size_t Slots, bool Keys>
class StrCache {
 public:
  static constexpr std::size_t kMaxSize = 16;

  StrCache() = default;
  StrCache(const StrCache&) = delete;
  StrCache& operator=(const StrCache&) = delete;
  ~StrCache() {
    // At thread exit the thread state may be gone already: park the
    // references for the next entry into the module instead.
    for (const Slot& slot : slots_) {
      if (slot.str != nullptr) bind::release_anywhere(slot.str);
    }
    for (PyObject* str : replaced_) bind::release_anywhere(str);
  }

  /// The cached str of exactly these bytes (size <= kMaxSize), or null:
  /// a new reference for values, a borrowed one for keys. Only ASCII text
  /// is ever cached, so a hit also vouches for the bytes.
  PyObject* find(const std::uint8_t* data, std::size_t size) const noexcept {
    const Words key = words(data, size);
    const Slot* bucket = &slots_[index(key, size) * 2];
    if (holds(bucket[0], key, size)) [[likely]] return Keys ? bucket[0].str : Py_NewRef(bucket[0].str);
    if (holds(bucket[1], key, size)) return Keys ? bucket[1].str : Py_NewRef(bucket[1].str);
    return nullptr;
  }

  /// The str of `size` (<= kMaxSize) ASCII bytes: a new reference for
  /// values, a borrowed one (alive until release_replaced) for keys.
  PyObject* get(const std::uint8_t* data, std::size_t size) {
    const Words key = words(data, size);
    Slot* bucket = &slots_[index(key, size) * 2];
    if (holds(bucket[0], key, size)) [[likely]] return Keys ? bucket[0].str : Py_NewRef(bucket[0].str);
    if (holds(bucket[1], key, size)) return Keys ? bucket[1].str : Py_NewRef(bucket[1].str);
    return replace(bucket, key, data, size);
  }

  /// A decode that borrows keys begins (enter) and ends (leave); the keys
  /// replaced meanwhile are released when no decode of the thread is left.
  void enter() noexcept { ++active_; }
  void leave() noexcept {
    if (--active_ == 0) release_replaced();
  }

 private:
  static_assert((Slots & (Slots - 1)) == 0 && Slots >= 2);

  struct Words {
    std::uint64_t lo;
    std::uint64_t hi;
  };
  struct Slot {
    PyObject* str = nullptr;
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::size_t size = 0;
  };

  [[gnu::always_inline]] static bool holds(const Slot& slot, Words key, std::size_t size) noexcept {
    return slot.lo == key.lo && slot.hi == key.hi && slot.size == size && slot.str != nullptr;
  }

  // The bucket's second slot goes, its first moves there, the new str
  // takes the first.
  [[gnu::noinline]] PyObject* replace(Slot* bucket, Words key, const std::uint8_t* data, std::size_t size) {
    PyObject* old = bucket[1].str;
    // Room first: the only step that may throw comes before any reference
    // is taken.
    if (Keys && old != nullptr && replaced_.size() == replaced_.capacity()) {
      replaced_.reserve(replaced_.empty() ? 16 : replaced_.size() * 2);
    }
    PyObject* fresh = ascii_to_py(data, size);
    if (fresh == nullptr) return nullptr;
    if constexpr (Keys) {
      (void)PyObject_Hash(fresh);  // cannot fail for a str; kept in the object
      if (old != nullptr) replaced_.push_back(old);  // may still be in use as a key
      bucket[1] = bucket[0];
      bucket[0] = Slot{fresh, key.lo, key.hi, size};
      return fresh;
    } else {
      bucket[1] = bucket[0];
      bucket[0] = Slot{Py_NewRef(fresh), key.lo, key.hi, size};
      Py_XDECREF(old);
      return fresh;
    }
  }

  // Overlapping loads that together cover every byte.
  static Words words(const std::uint8_t* p, std::size_t n) noexcept {
    if (n >= 8) return {load_raw<std::uint64_t>(p), load_raw<std::uint64_t>(p + n - 8)};
    if (n >= 4) return {load_raw<std::uint32_t>(p), load_raw<std::uint32_t>(p + n - 4)};
    if (n > 0) return {std::uint64_t{p[0]} | std::uint64_t{p[n / 2]} << 8 | std::uint64_t{p[n - 1]} << 16, 0};
    return {0, 0};
  }

  // The bucket: multiplicative hashing of both words folded into one. The
  // top bits of the product depend on every bit of the factor, so numbered
  // keys, which differ only in the top byte of `hi`, still spread over all
  // the buckets.
  static std::size_t index(Words key, std::size_t n) noexcept {
    const std::uint64_t x = key.lo ^ std::rotl(key.hi + n, 29);
    return static_cast<std::size_t>((x * 0x9e3779b97f4a7c15ULL) >> (65 - std::countr_zero(Slots)));
  }

  void release_replaced() noexcept {
    if constexpr (Keys) {
      if (!replaced_.empty()) [[unlikely]] {
        // Releasing a str runs no Python code, so nothing can push here
        // while the list is walked.
        for (PyObject* str : replaced_) Py_DECREF(str);
        replaced_.clear();
      }
    }
  }

  Slot slots_[Slots];
  std::vector<PyObject*> replaced_;
  std::size_t active_ = 0;  // decodes of this thread in progress, nested ones included
};

using KeyCache = StrCache<512, true>;
using ValueCache = StrCache<256, false>;

// What the codec keeps per thread: the key cache and the encoder's scratch
// buffer. Reached through one initial-exec pointer (a plain %fs load); the
// owning thread_local frees it at thread exit.
struct ThreadCodec {
  KeyCache keys;
  ValueCache values;
  ByteBuffer scratch;
};

[[gnu::tls_model("initial-exec")]] constinit thread_local ThreadCodec* thread_codec_ptr = nullptr;
[[gnu::tls_model("initial-exec")]] constinit thread_local bool thread_codec_gone = false;

struct ThreadCodecOwner {
  std::unique_ptr<ThreadCodec> codec;
  ~ThreadCodecOwner() {
    thread_codec_ptr = nullptr;
    thread_codec_gone = true;
  }
};
thread_local ThreadCodecOwner thread_codec_owner;

[[gnu::cold, gnu::noinline]] ThreadCodec& make_thread_codec() {
  if (thread_codec_gone) throw InternalError("cannot access a Thread Local Storage value during or after destruction");
  thread_codec_owner.codec = std::make_unique<ThreadCodec>();
  thread_codec_ptr = thread_codec_owner.codec.get();
  return *thread_codec_ptr;
}

ThreadCodec& thread_codec() {
  if (ThreadCodec* codec = thread_codec_ptr) [[likely]] return *codec;
  return make_thread_codec();
}

// Builds Python objects from the reader's events: lists made at their final
// size and filled in place, dicts grown as a display grows them, short ASCII
// keys and values from the caches.
// A failed event keeps its exception (taken out of the thread state, so that
// the reader can go on validating the input) for the caller to raise.
//
// FirstWins: the maps that map_value_to_py makes first-wins (the root when
// asked, and every map or fdmap that is the value of a first-wins map's
// pair) keep the first of equal keys; the value of a later one is read by
// the engine (so still checked) but nothing of it is built, so it raises
// nothing. Keys, array items and the inner value of an ext 37 convert as
// value_to_py converts them, last wins.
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
  bool bin(ByteView bytes) { return skipping() ? skip_leaf() : put(bytes_to_py(bytes)); }
  bool timestamp(std::int64_t seconds, std::uint32_t nanoseconds) {
    return skipping() ? skip_leaf() : put(timestamp_to_datetime(seconds, nanoseconds));
  }
  bool ext(std::uint8_t type, ByteView payload) {
    return skipping() ? skip_leaf() : put(ext_to_py(type, payload, 0, first_wins_here()));
  }
  bool bigint(ByteView payload) { return skipping() ? skip_leaf() : put(bigint_to_py(payload)); }
  bool u256(ByteView bytes) { return skipping() ? skip_leaf() : put(bytes_to_py(bytes)); }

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
  Ref take() { return Ref::steal(std::exchange(root_, nullptr)); }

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
    error_ = Ref::steal(PyErr_GetRaisedException());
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
  Ref error_;
  std::size_t skip_ = 0;  // FirstWins only
};

using PyBuilder = BasicPyBuilder<false>;
using FirstWinsBuilder = BasicPyBuilder<true>;
static_assert(msgpack::Builder<PyBuilder>);
static_assert(msgpack::Builder<FirstWinsBuilder>);

// Events that build nothing: the engine alone checks the input.
struct CheckOnly {
  bool nil() { return true; }
  bool boolean(bool) { return true; }
  bool int64(std::int64_t) { return true; }
  bool uint64(std::uint64_t) { return true; }
  bool float64(double) { return true; }
  bool str(ByteView, const Utf8Scan&) { return true; }
  bool bin(ByteView) { return true; }
  bool timestamp(std::int64_t, std::uint32_t) { return true; }
  bool ext(std::uint8_t, ByteView) { return true; }
  bool bigint(ByteView) { return true; }
  bool u256(ByteView) { return true; }
  bool empty_array() { return true; }
  bool empty_map() { return true; }
  bool begin_array(std::uint32_t) { return true; }
  bool begin_map(std::uint32_t) { return true; }
  bool end_array() { return true; }
  bool end_map() { return true; }
  bool begin_nested() { return true; }
  bool end_nested() { return true; }
  void abandon() noexcept {}
};
static_assert(msgpack::Builder<CheckOnly>);

// ---- encoding ----------------------------------------------------------------------

// Payloads this long are not copied into the scratch buffer: they are copied
// once, straight from their bytes or str object into the result.
constexpr std::size_t kDirectPayload = 4096;
// A scratch buffer that grew beyond this is not kept for the next call.
constexpr std::size_t kKeepScratch = std::size_t{1} << 20;

// Copies n < 32 bytes with a few fixed-size moves instead of a call.
[[gnu::always_inline]] inline void copy_short(std::uint8_t* to, const std::uint8_t* from, std::size_t n) noexcept {
  if (n >= 16) {
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n != 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Writes the walk's events as MessagePack. Writer errors do not stop the
// walk: the conversion must finish first, so that its errors (which the
// conversion would raise before the writer runs) win; the first writer
// error in pre-order is raised only when the walk succeeded.
class MsgpackSink {
 public:
  struct Token {
    std::size_t at;          // header position
    std::size_t declared;    // count the header was written for
    std::uint8_t header_len;
    bool map;
    bool overrides;          // a count error here precedes the items' errors
  };

  explicit MsgpackSink(ByteBuffer& out) noexcept : out_(out) {}
  MsgpackSink(const MsgpackSink&) = delete;
  MsgpackSink& operator=(const MsgpackSink&) = delete;
  ~MsgpackSink() {
    for (const Segment& s : segments_) Py_DECREF(s.owner);
  }

  void nil() { msgpack::write_nil(out_); }
  void boolean(bool b) { msgpack::write_bool(out_, b); }
  [[gnu::always_inline]] void int64(std::int64_t i) { msgpack::write_int(out_, i); }
  [[gnu::always_inline]] void uint64(std::uint64_t u) { msgpack::write_uint(out_, u); }
  void float64(double d) { msgpack::write_float64(out_, d); }
  void bigint(ByteView payload) {
    if (payload.size() > msgpack::kMaxLength) [[unlikely]] return defer(MsgpackError::InvalidValue);
    msgpack::write_ext_header(out_, static_cast<std::uint32_t>(payload.size()), msgpack::kBigIntType);
    out_.append(payload);
  }
  void str(const char* data, std::size_t size, PyObject* owner) {
    if (size < 32) [[likely]] {
      // fixstr: one header byte and the text in one step.
      std::uint8_t* at = out_.extend(size + 1);
      at[0] = static_cast<std::uint8_t>(0xa0 | size);
      copy_short(at + 1, reinterpret_cast<const std::uint8_t*>(data), size);
      return;
    }
    long_str(data, size, owner);
  }
  void bin(const std::uint8_t* data, std::size_t size, PyObject* owner) {
    if (size > msgpack::kMaxLength) [[unlikely]] return defer(MsgpackError::InvalidValue);
    msgpack::write_bin_header(out_, static_cast<std::uint32_t>(size));
    payload(data, size, owner);
  }
  void bin_copy(const std::uint8_t* data, std::size_t size) { bin(data, size, nullptr); }
  void timestamp(std::int64_t seconds, std::uint32_t nanoseconds) {
    if (nanoseconds >= msgpack::kNanosPerSecond) [[unlikely]] return defer(MsgpackError::InvalidValue);
    msgpack::write_timestamp(out_, seconds, nanoseconds);
  }
  void typed(const Value& value, std::uint32_t depth, PyObject* owner) {
    if (value.is(ValueKind::Ext)) {
      // A large payload is written once, straight into the result, like a
      // bin value's (the TypedValue is immutable and held to the end).
      const Value::Ext& ext = value.as_ext();
      if (ext.payload.size() >= kDirectPayload && ext.payload.size() <= msgpack::kMaxLength && ext.type <= 127) {
        msgpack::write_ext_header(out_, static_cast<std::uint32_t>(ext.payload.size()), ext.type);
        payload(ext.payload.data(), ext.payload.size(), owner);
        return;
      }
    }
    if (auto status = encode_value(value, out_, depth); !status) defer(status.error());
  }

  Token begin_array(std::size_t n, std::uint32_t depth) { return begin(n, depth, false); }
  void end_array(const Token& token, std::size_t count) { end(token, count); }
  Token begin_map(std::size_t n, std::uint32_t depth) { return begin(n, depth, true); }
  void end_map(const Token& token, std::size_t count) { end(token, count); }

  /// Bytes written so far, direct payloads included.
  [[nodiscard]] std::size_t size() const noexcept { return out_.size() + direct_bytes_; }
  /// The first writer error, if any.
  [[nodiscard]] std::optional<MsgpackError> error() const noexcept { return deferred_; }

  /// Copies the bytes written (scratch and direct payloads in order) to `to`,
  /// which has room for size() bytes.
  void copy_to(std::uint8_t* to) const noexcept {
    std::size_t from = 0;
    for (const Segment& s : segments_) {
      std::memcpy(to, out_.data() + from, s.at - from);
      to += s.at - from;
      std::memcpy(to, s.data, s.size);
      to += s.size;
      from = s.at;
    }
    if (out_.size() != from) std::memcpy(to, out_.data() + from, out_.size() - from);
  }

  /// The result bytes (scratch and direct payloads in order), or the first
  /// writer error.
  Ref finish() {
    if (deferred_) return bind::msgpack_error_to_pyerr(*deferred_);
    Ref result = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size())));
    if (!result) return result;
    copy_to(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(result.get())));
    return result;
  }

 private:
  struct Segment {
    std::size_t at;  // where in the scratch bytes the payload belongs
    PyObject* owner;
    const void* data;
    std::size_t size;
  };

  [[gnu::noinline]] void long_str(const char* data, std::size_t size, PyObject* owner) {
    if (size > msgpack::kMaxLength) [[unlikely]] return defer(MsgpackError::InvalidValue);
    msgpack::write_str_header(out_, static_cast<std::uint32_t>(size));
    payload(data, size, owner);
  }

  void defer(MsgpackError error) noexcept {
    if (!deferred_) deferred_ = error;
  }

  void payload(const void* data, std::size_t size, PyObject* owner) {
    if (size >= kDirectPayload && owner != nullptr) {
      // The reference is taken once the list has room for it.
      segments_.push_back(Segment{out_.size(), owner, data, size});
      Py_INCREF(owner);
      direct_bytes_ += size;
      return;
    }
    out_.append(data, size);
  }

  Token begin(std::size_t n, std::uint32_t depth, bool map) {
    Token token{out_.size(), n, 0, map, !deferred_ && depth < kMsgpackWriteDepthLimit};
    if (depth >= kMsgpackWriteDepthLimit) defer(MsgpackError::RecursionLimit);
    const auto count = static_cast<std::uint32_t>(n > msgpack::kMaxLength ? msgpack::kMaxLength : n);
    if (map) {
      msgpack::write_map_header(out_, count);
    } else {
      msgpack::write_array_header(out_, count);
    }
    token.header_len = static_cast<std::uint8_t>(out_.size() - token.at);
    return token;
  }

  void end(const Token& token, std::size_t count) {
    if (count > msgpack::kMaxLength) [[unlikely]] {
      if (token.overrides) deferred_ = MsgpackError::InvalidValue;
      return;
    }
    if (count != token.declared) [[unlikely]] rewrite_header(token, static_cast<std::uint32_t>(count));
  }

  // The container held fewer items than at its start: its header becomes
  // the smallest form for the real count, moving what follows if needed.
  void rewrite_header(const Token& token, std::uint32_t count) {
    ByteBuffer header;
    if (token.map) {
      msgpack::write_map_header(header, count);
    } else {
      msgpack::write_array_header(header, count);
    }
    const std::size_t body = token.at + token.header_len;
    const std::size_t tail = out_.size() - body;
    if (header.size() > token.header_len) {
      (void)out_.extend(header.size() - token.header_len);
    }
    std::memmove(out_.data() + token.at + header.size(), out_.data() + body, tail);
    out_.truncate(token.at + header.size() + tail);
    std::memcpy(out_.data() + token.at, header.data(), header.size());
    for (Segment& s : segments_) {
      if (s.at >= body) s.at = s.at - token.header_len + header.size();
    }
  }

  ByteBuffer& out_;
  std::vector<Segment> segments_;
  std::size_t direct_bytes_ = 0;
  std::optional<MsgpackError> deferred_;
};

// This thread's scratch buffer, out of its slot while in use: a nested call
// (a __str__ that encodes) finds the slot empty and uses a buffer of its own.
class ScratchLease {
 public:
  explicit ScratchLease(ThreadCodec& codec) noexcept : codec_(codec), buffer_(std::move(codec.scratch)) {
    buffer_.clear();
  }
  ~ScratchLease() {
    if (buffer_.capacity() <= kKeepScratch) codec_.scratch = std::move(buffer_);
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  ByteBuffer& buffer() noexcept { return buffer_; }

 private:
  ThreadCodec& codec_;
  ByteBuffer buffer_;
};

}  // namespace

Ref msgpack_to_py(ByteView data, bool raw_str) {
  ThreadCodec& codec = thread_codec();
  PyBuilder builder(codec.keys, codec.values);
  std::size_t cursor = 0;
  const auto status = msgpack::read(data, cursor, msgpack::ReadFlags{.raw_str = raw_str, .ext_as_bytes = true}, builder);
  if (!status) {
    // The input's own errors come first, then trailing bytes, then the
    // conversion's error.
    if (!status.error().builder_failed) return bind::msgpack_error_to_pyerr(status.error().error);
    if (cursor != data.size()) return bind::msgpack_error_to_pyerr(MsgpackError::TrailingBytes);
    builder.raise_failure();
    return {};
  }
  if (cursor != data.size()) return bind::msgpack_error_to_pyerr(MsgpackError::TrailingBytes);
  return builder.take();
}

// ---- first-wins dicts straight from the bytes ----------------------------------------

Result<Ref, MsgpackError> msgpack_map_to_dict(ByteView data) {
  if (data.empty() || !(((data[0] & 0xf0) == 0x80) || data[0] == 0xde || data[0] == 0xdf)) {
    throw InternalError("msgpack_map_to_dict given no map");
  }
  ThreadCodec& codec = thread_codec();
  FirstWinsBuilder builder(codec.keys, codec.values, true);
  std::size_t cursor = 0;
  const auto status = msgpack::read(data, cursor, msgpack::ReadFlags{.raw_str = false, .ext_as_bytes = true}, builder);
  if (!status && !status.error().builder_failed) return fail(status.error().error);
  if (cursor != data.size()) return fail(MsgpackError::TrailingBytes);
  if (!status) {
    builder.raise_failure();
    return Ref();
  }
  return builder.take();
}

namespace {

// Where fdmap_to_dict finds an entry: its key, and its value's offset.
struct FdmapIndexEntry {
  std::size_t key;
  std::uint64_t offset;
};

// The index of up to 16 entries without allocating.
class FdmapIndex {
 public:
  explicit FdmapIndex(std::uint64_t n) : on_heap_(n > kInline) {
    if (on_heap_) heap_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kMsgpackPreallocLimit)));
  }
  void push(FdmapIndexEntry e) {
    if (on_heap_) {
      heap_.push_back(e);
    } else {
      inline_[size_] = e;
    }
    ++size_;
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] const FdmapIndexEntry& operator[](std::size_t i) const noexcept {
    return on_heap_ ? heap_[i] : inline_[i];
  }

 private:
  static constexpr std::size_t kInline = 16;
  bool on_heap_;
  std::array<FdmapIndexEntry, kInline> inline_;
  std::vector<FdmapIndexEntry> heap_;
  std::size_t size_ = 0;
};

WireError fdmap_reader_error(MsgpackError error) {
  return error == MsgpackError::Truncated ? WireError::truncated() : WireError::invalid("fdmap msgpack value");
}

}  // namespace

Result<Ref, WireError> fdmap_to_dict(ByteView payload) {
  constexpr msgpack::ReadFlags kFlags{.raw_str = false, .ext_as_bytes = true};
  // The index, read and checked whole first, as fdmap_to_value reads it.
  if (payload.empty()) return fail(WireError::truncated());
  auto n = read_varint(payload);
  if (!n) return fail(n.error());
  if (n->value > payload.size()) return fail(WireError::invalid("fdmap count exceeds payload"));
  FdmapIndex index(n->value);
  CheckOnly check;
  std::size_t cursor = n->length;
  for (std::uint64_t i = 0; i < n->value; ++i) {
    const std::size_t key = cursor;
    if (auto st = msgpack::read(payload, cursor, kFlags, check); !st) return fail(fdmap_reader_error(st.error().error));
    if (cursor >= payload.size()) return fail(WireError::truncated());
    auto offset = read_varint(payload.subspan(cursor));
    if (!offset) return fail(offset.error());
    cursor += offset->length;
    index.push({key, offset->value});
  }

  // Then each key and its value in turn, as pairs_to_dict converts them; a
  // conversion error is kept while the values left are still checked, since
  // any error of the input comes first.
  const std::size_t region = cursor;
  ThreadCodec& codec = thread_codec();
  FirstWinsBuilder builder(codec.keys, codec.values);
  bool building = builder.open_dict();
  std::size_t previous_end = region;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (index[i].offset >= payload.size() - region) return fail(WireError::truncated());
    std::size_t at = region + static_cast<std::size_t>(index[i].offset);
    if (at < previous_end) return fail(WireError::invalid("fdmap value overlaps previous value"));
    if (building) {
      std::size_t key = index[i].key;
      // The key's bytes were checked above: only the builder can fail here.
      if (auto st = msgpack::read(payload, key, kFlags, builder); !st) building = false;
    }
    if (building) {
      if (auto st = msgpack::read(payload, at, kFlags, builder); !st) {
        if (!st.error().builder_failed) return fail(fdmap_reader_error(st.error().error));
        building = false;
      }
    } else if (auto st = msgpack::read(payload, at, kFlags, check); !st) {
      return fail(fdmap_reader_error(st.error().error));
    }
    previous_end = at;
  }
  if (!building) {
    builder.raise_failure();
    return Ref();
  }
  builder.close_dict();
  return builder.take();
}

Ref py_to_msgpack(PyObject* obj) {
  ScratchLease scratch(thread_codec());
  MsgpackSink sink(scratch.buffer());
  PyWalker<MsgpackSink> walker(sink);
  if (!walker.walk(obj, 0)) return {};
  return sink.finish();
}

// ---- dicts straight to fdmaps ------------------------------------------------------

bool py_dict_to_fdmap(PyObject* dict, ByteBuffer& out, std::optional<WireError>& writer_error) {
  // Keys go to the index, each followed by its value's offset; values go to
  // the value region. Each key and value is walked at depth 0, as
  // dict_to_pairs converts them, and every writer error waits until the
  // whole dict has converted.
  ByteBuffer index;
  ScratchLease region(thread_codec());
  MsgpackSink keys(index);
  MsgpackSink values(region.buffer());
  PyWalker<MsgpackSink> key_walker(keys);
  PyWalker<MsgpackSink> value_walker(values);
  bind::DictReader reader(dict);
  const auto count = static_cast<std::uint64_t>(reader.start_size());
  Ref key;
  Ref value;
  while (reader.next(key, value)) {
    if (!key_walker.walk(key.get(), 0)) return false;
    const std::uint64_t offset = values.size();
    if (!value_walker.walk(value.get(), 0)) return false;
    if (offset > kVarintMax) {
      writer_error = WireError::too_large();
      return true;
    }
    (void)write_varint(offset, index);
  }
  // Values are checked before keys, as the writer checks them.
  if (values.error() || keys.error()) {
    writer_error = WireError::invalid("fdmap msgpack value");
    return true;
  }
  const std::uint64_t length = varint_length(count) + keys.size() + values.size();
  if (length > msgpack::kMaxLength) {
    writer_error = WireError::too_large();
    return true;
  }
  out.reserve(out.size() + msgpack::ext_header_len(length) + length);
  msgpack::write_ext_header(out, static_cast<std::uint32_t>(length), kFdmapExtType);
  (void)write_varint(count, out);
  keys.copy_to(out.extend(keys.size()));
  values.copy_to(out.extend(values.size()));
  return true;
}

}  // namespace qx::py
