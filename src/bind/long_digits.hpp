#pragma once
// The value of an exact int in -2^63 .. 2^64 - 1 as one 64-bit word, for
// the routes that read many ints (the walk over Python objects, typed
// columns).
//
// Where the object layout is known (CPython 3.14 with 30-bit digits, with
// either object header), the sign and digits are read in place, as CPython's
// own inline PyUnstable_Long_CompactValue reads one digit:
//
//   lv_tag      digit count << 3 | small-int flag (4) | sign (0 +, 1 zero, 2 -)
//   ob_digit[]  30-bit digits, least significant first
//
// On any other layout the one-digit value is read inline as well and the
// rest goes through PyLong_Export. Subclasses never come here: their callers
// read them through the public API.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if PY_VERSION_HEX >= 0x030E0000 && PY_VERSION_HEX < 0x030F0000 && PyLong_SHIFT == 30
#define QX_LONG_DIGITS_IN_PLACE 1
#else
#define QX_LONG_DIGITS_IN_PLACE 0
#endif

namespace qx::bind {

/// Which 64-bit range an int's word lies in.
enum class IntWord : std::uint8_t {
  kSigned,    // -2^63 .. 2^63 - 1: the word is the two's complement
  kUnsigned,  // 2^63 .. 2^64 - 1
  kWider,     // outside both (the word is not set)
};

/// The word of an exact int through PyLong_Export, on every layout.
[[nodiscard]] IntWord int_word_by_export(PyObject* obj, std::uint64_t& word) noexcept;

#if QX_LONG_DIGITS_IN_PLACE
static_assert(sizeof(digit) == 4 && _PyLong_NON_SIZE_BITS == 3 && _PyLong_SIGN_MASK == 3);
static_assert(std::is_same_v<decltype(_PyLongValue::lv_tag), std::uintptr_t>);
static_assert(offsetof(PyLongObject, long_value) == sizeof(PyObject));
#endif

/// The word of an exact int (type int, not a subclass).
[[gnu::always_inline]] inline IntWord exact_int_word(PyObject* obj, std::uint64_t& word) noexcept {
  auto* number = reinterpret_cast<PyLongObject*>(obj);
  if (PyUnstable_Long_IsCompact(number)) [[likely]] {
    word = static_cast<std::uint64_t>(PyUnstable_Long_CompactValue(number));
    return IntWord::kSigned;
  }
#if QX_LONG_DIGITS_IN_PLACE
  const _PyLongValue& value = number->long_value;
  const std::uintptr_t tag = value.lv_tag;
  const std::uintptr_t count = tag >> _PyLong_NON_SIZE_BITS;  // 2 or more here
  if (count > 3) return IntWord::kWider;
  // Two or three digits without a branch between them, as widths of both
  // often alternate: d[count - 1] is the top digit either way, kept only
  // for three. 60 bits below a third digit: it may add 4.
  const digit* d = value.ob_digit;
  const std::uint64_t top = std::uint64_t{d[count - 1]} & (0 - std::uint64_t{count == 3});
  if (top >> 4 != 0) return IntWord::kWider;
  const std::uint64_t magnitude = top << 60 | std::uint64_t{d[1]} << 30 | d[0];
  const bool negative = (tag & _PyLong_SIGN_MASK) == 2;
  word = negative ? 0 - magnitude : magnitude;
  if (magnitude >> 63 == 0) [[likely]] return IntWord::kSigned;
  if (!negative) return IntWord::kUnsigned;
  return magnitude == std::uint64_t{1} << 63 ? IntWord::kSigned : IntWord::kWider;
#else
  return int_word_by_export(obj, word);
#endif
}

}  // namespace qx::bind
