#include "qx/user_friendly/user_friendly.hpp"

#include <gmp.h>

#include <array>
#include <cstring>
#include <memory>

#include "qx/base/debug_text.hpp"
#include "qx/base/endian.hpp"

namespace qx::user_friendly {
namespace {

static_assert(GMP_NAIL_BITS == 0, "limbs are filled with whole bytes");
constexpr std::size_t kLimbBytes = sizeof(mp_limb_t);

// Digit value of each byte, or -1: FULL for base 62, DIGITS for base 10.
using DigitTable = std::array<std::int8_t, 256>;
constexpr DigitTable make_table(std::string_view alphabet) {
  DigitTable table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr DigitTable kFullDigits = make_table(FULL);
constexpr DigitTable kDecimalDigits = make_table(DIGITS);

static_assert([] {
  for (char c : FULL) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}(), "FULL alphabet is ASCII");

// Small inputs stay on the stack; large ones take one heap block.
template <class T, std::size_t N>
class Scratch {
 public:
  explicit Scratch(std::size_t size) : data_(stack_) {
    if (size > N) {
      heap_.reset(new T[size]);
      data_ = heap_.get();
    }
  }
  T* data() noexcept { return data_; }

 private:
  T stack_[N];
  std::unique_ptr<T[]> heap_;
  T* data_;
};

}  // namespace

std::string encode_full(ByteView data) {
  std::size_t skip = 0;
  while (skip < data.size() && data[skip] == 0) ++skip;
  const std::uint8_t* bytes = data.data() + skip;
  const std::size_t size = data.size() - skip;
  if (size == 0) return std::string(1, FULL[0]);

  // Big-endian bytes into little-endian limbs; the top limb is not zero.
  const std::size_t limb_count = (size + kLimbBytes - 1) / kLimbBytes;
  Scratch<mp_limb_t, 64 + 1> limbs(limb_count + 1);
  for (std::size_t k = 0; k < limb_count; ++k) {
    const std::size_t end = size - k * kLimbBytes;
    const std::size_t begin = end > kLimbBytes ? end - kLimbBytes : 0;
    limbs.data()[k] = load_be_bytes<mp_limb_t>(bytes + begin, end - begin);
  }

  // log2(62) > 5, so a limb never needs more than 8 * kLimbBytes / 5 + 1
  // digits; mpn_get_str wants room for one more.
  const std::size_t bound = limb_count * (8 * kLimbBytes / 5 + 1) + 2;
  std::string text;
  text.resize_and_overwrite(bound, [&](char* out, std::size_t) {
    auto* digits = reinterpret_cast<unsigned char*>(out);
    const std::size_t count = mpn_get_str(digits, 62, limbs.data(), static_cast<mp_size_t>(limb_count));
    std::size_t first = 0;
    while (first < count && digits[first] == 0) ++first;
    for (std::size_t i = first; i < count; ++i) out[i - first] = FULL[digits[i]];
    return count - first;
  });
  return text;
}

std::string DecodeError::message() const {
  // The byte shows as the character U+0000..U+00FF it would be in Latin-1.
  const std::uint8_t c = byte_;
  char utf8[2];
  std::size_t n = 0;
  if (c < 0x80) {
    utf8[n++] = static_cast<char>(c);
  } else {
    utf8[n++] = static_cast<char>(0xc0 | (c >> 6));
    utf8[n++] = static_cast<char>(0x80 | (c & 0x3f));
  }
  std::string out = "invalid userFriendly char ";
  append_debug_quoted(out, std::string_view(utf8, n), '\'');
  return out;
}

Result<ByteBuffer, DecodeError> decode(std::string_view text) {
  const bool decimal = text.find('-') != std::string_view::npos;
  const DigitTable& table = decimal ? kDecimalDigits : kFullDigits;
  const int base = decimal ? 10 : 62;

  Scratch<unsigned char, 512> digits(text.size());
  std::size_t count = 0;
  for (char ch : text) {
    const auto byte = static_cast<std::uint8_t>(ch);
    const std::int8_t value = table[byte];
    if (value < 0) {
      if (byte == '-') continue;  // only reached in decimal text
      return fail(DecodeError(byte));
    }
    // Leading zero digits do not change the number.
    if (value == 0 && count == 0) continue;
    digits.data()[count++] = static_cast<unsigned char>(value);
  }
  ByteBuffer out;
  if (count == 0) return out;

  // Each digit adds under 6 bits; mpn_set_str wants one limb more than the
  // largest number fits in.
  const std::size_t limb_room = count * 6 / (8 * kLimbBytes) + 2;
  Scratch<mp_limb_t, 64 + 2> limbs(limb_room);
  const auto limb_count = static_cast<std::size_t>(mpn_set_str(limbs.data(), digits.data(), count, base));

  const mp_limb_t top = limbs.data()[limb_count - 1];
  std::size_t top_bytes = 0;
  for (mp_limb_t rest = top; rest != 0; rest >>= 8) ++top_bytes;
  std::uint8_t* at = out.extend(top_bytes + (limb_count - 1) * kLimbBytes);
  store_be_bytes(at, top, top_bytes);
  at += top_bytes;
  for (std::size_t k = limb_count - 1; k-- > 0;) {
    store_be(at, limbs.data()[k]);
    at += kLimbBytes;
  }
  return out;
}

}  // namespace qx::user_friendly
