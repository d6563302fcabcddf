#pragma once
// CompressionInfo: how a container body is stored. Four small numbers kept in
// one 32-bit word, and carried in every container header as one flags byte.
//
//   word        bits 0-7 on | 8-15 use_map | 16-23 alg | 24-31 level
//   flags byte  bit 7 on    | bit 6 use_map | bits 5-2 alg | bits 1-0 level
//
//   on       1: the body is one zstd frame; 0: stored as is
//   use_map  1: compressed with a pretrained map (refused when on)
//   alg      0: zstd, the only algorithm
//   level    0..3, mapped to zstd levels 1, 6, 9, 19 (compress.hpp)

#include <cstdint>

#include "qx/base/result.hpp"
#include "qx/base/wire_error.hpp"

namespace qx {

class CompressionInfo {
 public:
  /// All zero: no compression.
  constexpr CompressionInfo() noexcept = default;
  constexpr CompressionInfo(std::uint8_t on, std::uint8_t use_map, std::uint8_t alg, std::uint8_t level) noexcept
      : word_(std::uint32_t{on} | std::uint32_t{use_map} << 8 | std::uint32_t{alg} << 16 |
              std::uint32_t{level} << 24) {}

  [[nodiscard]] static constexpr CompressionInfo from_word(std::uint32_t word) noexcept {
    CompressionInfo info;
    info.word_ = word;
    return info;
  }
  /// Every byte value is accepted.
  [[nodiscard]] static constexpr CompressionInfo from_flags(std::uint8_t flags) noexcept {
    return {static_cast<std::uint8_t>(flags >> 7), static_cast<std::uint8_t>(flags >> 6 & 1),
            static_cast<std::uint8_t>(flags >> 2 & 0x0f), static_cast<std::uint8_t>(flags & 3)};
  }

  [[nodiscard]] constexpr std::uint32_t word() const noexcept { return word_; }
  [[nodiscard]] constexpr std::uint8_t on() const noexcept { return static_cast<std::uint8_t>(word_); }
  [[nodiscard]] constexpr std::uint8_t use_map() const noexcept { return static_cast<std::uint8_t>(word_ >> 8); }
  [[nodiscard]] constexpr std::uint8_t alg() const noexcept { return static_cast<std::uint8_t>(word_ >> 16); }
  [[nodiscard]] constexpr std::uint8_t level() const noexcept { return static_cast<std::uint8_t>(word_ >> 24); }

  /// The flags byte. Error: TooLarge when on > 1, use_map > 1, alg > 15 or
  /// level > 3.
  [[nodiscard]] constexpr Result<std::uint8_t, WireError> flags() const noexcept {
    if (on() > 1 || use_map() > 1 || alg() > 15 || level() > 3) return fail(WireError::too_large());
    return static_cast<std::uint8_t>(on() << 7 | use_map() << 6 | alg() << 2 | level());
  }

  friend constexpr bool operator==(CompressionInfo, CompressionInfo) noexcept = default;

 private:
  std::uint32_t word_ = 0;
};

static_assert(sizeof(CompressionInfo) == 4);
static_assert(CompressionInfo(1, 0, 0, 2).flags() == 0x82 && CompressionInfo(0, 0, 3, 1).flags() == 0x0d &&
              CompressionInfo(1, 1, 15, 3).flags() == 0xff);
static_assert(CompressionInfo::from_flags(0xff) == CompressionInfo(1, 1, 15, 3));

}  // namespace qx
