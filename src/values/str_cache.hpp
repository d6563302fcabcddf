#pragma once
// The per-thread caches of short ASCII str objects that the MessagePack
// decoder hands out for map keys and values.

#include <Python.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <qx/base/thread_slot.hpp>

#include "bind/guard.hpp"
#include "values/py_leaves.hpp"

namespace qx::py {

/// Short ASCII strings repeat from one message to the next (map keys above
/// all, and values such as codes and states): each thread keeps the str
/// objects it made for them, so a repeated one costs a few loads and compares
/// instead of a new object. A slot holds the bytes as two overlapping words,
/// which with the length identify up to 16 bytes exactly. Two slots per
/// bucket, the newer first: a miss moves the first slot to the second and
/// takes the first, so two strings that share a bucket both stay.
///
/// Keys are stored with their hash computed (every dict insert needs it) and
/// handed out borrowed: a key replaced during a decode is kept alive until
/// the outermost decode on the thread ends, so the builder never counts
/// references to keys it only passes to PyDict_SetItem. Outermost: any
/// Python code that runs mid-decode (an import hook, a finaliser, an audit
/// hook) may decode on the same thread and replace slots whose keys the outer
/// decode still holds.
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

  // Native-order load, for hashing and comparing bytes.
  template <class T>
  static T load(const std::uint8_t* at) noexcept {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
  }

  // Overlapping loads that together cover every byte.
  static Words words(const std::uint8_t* p, std::size_t n) noexcept {
    if (n >= 8) return {load<std::uint64_t>(p), load<std::uint64_t>(p + n - 8)};
    if (n >= 4) return {load<std::uint32_t>(p), load<std::uint32_t>(p + n - 4)};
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

/// The caches of the calling thread. They live until the thread ends.
struct ThreadStrCaches {
  KeyCache keys;
  ValueCache values;
};

/// The caches one decode uses: the calling thread's or, in a call made after
/// they are destroyed (from a late thread_local or key destructor, or at
/// exit() for the main thread), caches of the call's own. Declared before
/// the builder that borrows keys from them, so that they outlive it.
class CallStrCaches {
 public:
  CallStrCaches() : caches_(ThreadSlot<ThreadStrCaches>::get_or(own_)) {}
  CallStrCaches(const CallStrCaches&) = delete;
  CallStrCaches& operator=(const CallStrCaches&) = delete;

  [[nodiscard]] KeyCache& keys() noexcept { return caches_.keys; }
  [[nodiscard]] ValueCache& values() noexcept { return caches_.values; }

 private:
  std::unique_ptr<ThreadStrCaches> own_;  // empty while the thread's live
  ThreadStrCaches& caches_;
};

}  // namespace qx::py
