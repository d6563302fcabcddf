#include "bind/long_digits.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace qx::bind {
namespace {

// The magnitude of exported digits when it fits 64 bits.
bool exported_magnitude(const PyLongExport& exported, std::uint64_t& out) noexcept {
  // Asked on each call (it only returns the interpreter's constant layout):
  // a static would be made by the first caller, a moment a fork() could meet.
  const PyLongLayout* const layout = PyLong_GetNativeLayout();
  constexpr std::int8_t kNativeEndian = std::endian::native == std::endian::little ? -1 : 1;
  if (layout->digit_endianness != kNativeEndian) return false;
  const unsigned bits = layout->bits_per_digit;
  const auto n = static_cast<std::size_t>(exported.ndigits);
  std::uint64_t u = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // Most significant digit first.
    const std::size_t i = layout->digits_order < 0 ? n - 1 - k : k;
    const std::uint64_t digit = layout->digit_size == 4 ? static_cast<const std::uint32_t*>(exported.digits)[i]
                                                        : static_cast<const std::uint16_t*>(exported.digits)[i];
    if (u >> (64 - bits) != 0) return false;
    u = u << bits | digit;
  }
  out = u;
  return true;
}

}  // namespace

IntWord int_word_by_export(PyObject* obj, std::uint64_t& word) noexcept {
  PyLongExport exported;
  if (PyLong_Export(obj, &exported) < 0) [[unlikely]] {
    PyErr_Clear();  // cannot fail for an exact int; if it did, the general route reads the value again
    return IntWord::kWider;
  }
  if (exported.digits == nullptr) {
    word = static_cast<std::uint64_t>(exported.value);
    return IntWord::kSigned;
  }
  // Digits come only for a value outside the signed range.
  std::uint64_t magnitude = 0;
  const bool fits = exported.negative == 0 && exported_magnitude(exported, magnitude);
  PyLong_FreeExport(&exported);
  if (!fits) return IntWord::kWider;
  word = magnitude;
  return IntWord::kUnsigned;
}

}  // namespace qx::bind
