/*
 * Maps kind names and file extensions to kind codes using kKindTable and kExtensionTable. A name
 * matching a standard row makes a known InType, and any other name a custom one that keeps the
 * text. normalize_extension takes the text after the last dot, lowercases it and looks it up in
 * the extension table.
 */
#include "qx/container/file_kind.hpp"

namespace qx {
namespace {

// The row code of a standard kind named `name` (code 2 or more), or nothing.
std::optional<std::uint16_t> standard_code(std::string_view name) noexcept {
  // The search starts at kFirstStandardKind, so names of earlier rows never match and become
  // custom names.
  for (std::size_t i = kFirstStandardKind; i < kKindTable.size(); ++i) {
    if (kKindTable[i].name == name) return kKindTable[i].code;
  }
  return std::nullopt;
}

// No extension in the table is longer than this.
constexpr std::size_t kLongestExtension = std::ranges::max(kExtensionTable, {}, [](const ExtensionRow& row) {
                                            return row.extension.size();
                                          }).extension.size();

}  // namespace

InType InType::from_name(std::string name) {
  if (auto code = standard_code(name)) return known(*code);
  return custom(std::move(name));
}

InType InType::from_str(std::string_view name) {
  if (auto code = standard_code(name)) return known(*code);
  return custom(std::string(name));
}

std::string InType::name() const {
  if (is_custom()) return std::string(custom_name());
  // A known code with no name in the table is named "bin".
  return std::string(kind_name(code()).value_or("bin"));
}

std::optional<std::string_view> normalize_extension(std::string_view text) noexcept {
  // Text without a dot is used whole; for example "Photo.JPG" becomes "JPG" and then "jpg".
  if (const std::size_t dot = text.rfind('.'); dot != std::string_view::npos) text.remove_prefix(dot + 1);
  // A longer text cannot match any row, and this bound keeps the copy within `lowered`.
  if (text.size() > kLongestExtension) return std::nullopt;
  std::array<char, kLongestExtension> lowered{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only ASCII capitals are lowered; all other bytes are kept unchanged.
    lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view extension(lowered.data(), text.size());
  for (const ExtensionRow& row : kExtensionTable) {
    if (row.extension == extension) return row.kind;
  }
  return std::nullopt;
}

}  // namespace qx
