#pragma once
// What a request or response keeps of a parsed header: its inline texts and
// cookie blob are views into the caller's input, so they are copied, all of
// them into one block (a copy of the header bytes, made on first need).
// Texts that are not in the input (defaults and coded names) are static and
// cost nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "qx/base/bytes.hpp"
#include "qx/base/shared_bytes.hpp"

namespace qx::frames_detail {

class HeaderCopy {
 public:
  HeaderCopy(ByteView frame, std::size_t header_length) noexcept : header_(frame.first(header_length)) {}

  /// `piece` owned: a slice of the copied header when it lies in the input,
  /// else the static bytes it points at.
  [[nodiscard]] SharedBytes keep(ByteView piece) {
    if (piece.empty()) return {};
    const std::uint8_t* begin = header_.data();
    const std::uint8_t* end = begin + header_.size();
    if (!std::less_equal<>()(begin, piece.data()) || !std::less<>()(piece.data(), end)) {
      return SharedBytes::from_static(piece);
    }
    if (!block_) block_ = SharedBytes::copy_of(header_);
    return block_->slice(static_cast<std::size_t>(piece.data() - begin), piece.size());
  }
  [[nodiscard]] SharedBytes keep(std::string_view text) { return keep(as_bytes(text)); }

 private:
  ByteView header_;
  std::optional<SharedBytes> block_;
};

}  // namespace qx::frames_detail
