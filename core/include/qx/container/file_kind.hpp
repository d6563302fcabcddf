#pragma once
// File kinds: what an ITP body holds ("inType"). 72 standard kinds, each a
// code (its row in kKindTable) and a short lower-case name, or a custom name.
// The five tables below are fixed in content and row order; they are plain
// constexpr arrays so that callers (and the tables handed to Python) can
// iterate them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qx/container/compression_info.hpp"

namespace qx {

struct KindRow {
  std::string_view name;
  std::uint16_t code;
};
struct ExtensionRow {
  std::string_view extension;
  std::string_view kind;
};
struct MimeToKindRow {
  std::string_view mime;
  std::string_view kind;
};
struct KindToMimeRow {
  std::string_view kind;
  std::string_view mime;
};
struct KindCompressionRow {
  std::uint16_t code;
  CompressionInfo compression;
};

/// Codes 0 and 1 are never produced from a name; standard kinds start at 2.
inline constexpr std::uint16_t kFirstStandardKind = 2;

/// (name, code), the code being the row number.
inline constexpr std::array<KindRow, 72> kKindTable = {{
    {"none", 0},     {"unknown", 1},  {"html", 2},     {"css", 3},     {"js", 4},       {"ts", 5},
    {"tsx", 6},      {"jsx", 7},      {"svg", 8},      {"txt", 9},     {"xml", 10},     {"log", 11},
    {"pdf", 12},     {"wasm", 13},    {"py", 14},      {"c", 15},      {"h", 16},       {"cpp", 17},
    {"hpp", 18},     {"rs", 19},      {"go", 20},      {"java", 21},   {"kt", 22},      {"swift", 23},
    {"cs", 24},      {"php", 25},     {"rb", 26},      {"lua", 27},    {"sh", 28},      {"ps1", 29},
    {"sql", 30},     {"proto", 31},   {"graphql", 32}, {"asm", 33},    {"bat", 34},     {"cmd", 35},
    {"exe", 36},     {"dll", 37},     {"so", 38},      {"dylib", 39},  {"obj", 40},     {"class", 41},
    {"jar", 42},     {"apk", 43},     {"png", 44},     {"jpg", 45},    {"webp", 46},    {"avif", 47},
    {"tif", 48},     {"ico", 49},     {"wav", 50},     {"flac", 51},   {"aac", 52},     {"m4a", 53},
    {"ogg", 54},     {"opus", 55},    {"mp4", 56},     {"mkv", 57},    {"webm", 58},    {"mov", 59},
    {"docx", 60},    {"xlsx", 61},    {"pptx", 62},    {"ttf", 63},    {"otf", 64},     {"woff", 65},
    {"woff2", 66},   {"sqlite", 67},  {"parquet", 68}, {"npy", 69},    {"npz", 70},     {"pem", 71},
}};

/// Lower-case extension to kind name: every standard kind mapped to itself in
/// code order, each followed by its aliases.
inline constexpr std::array<ExtensionRow, 84> kExtensionTable = {{
    {"html", "html"},       {"htm", "html"},     {"css", "css"},     {"js", "js"},         {"ts", "ts"},
    {"tsx", "tsx"},         {"jsx", "jsx"},      {"svg", "svg"},     {"txt", "txt"},       {"xml", "xml"},
    {"log", "log"},         {"pdf", "pdf"},      {"wasm", "wasm"},   {"py", "py"},         {"c", "c"},
    {"h", "h"},             {"cpp", "cpp"},      {"cc", "cpp"},      {"cxx", "cpp"},       {"hpp", "hpp"},
    {"hh", "hpp"},          {"hxx", "hpp"},      {"rs", "rs"},       {"go", "go"},         {"java", "java"},
    {"kt", "kt"},           {"kts", "kt"},       {"swift", "swift"}, {"cs", "cs"},         {"php", "php"},
    {"rb", "rb"},           {"lua", "lua"},      {"sh", "sh"},       {"bash", "sh"},       {"ps1", "ps1"},
    {"sql", "sql"},         {"proto", "proto"},  {"graphql", "graphql"}, {"gql", "graphql"}, {"asm", "asm"},
    {"s", "asm"},           {"bat", "bat"},      {"cmd", "cmd"},     {"exe", "exe"},       {"dll", "dll"},
    {"so", "so"},           {"dylib", "dylib"},  {"obj", "obj"},     {"o", "obj"},         {"class", "class"},
    {"jar", "jar"},         {"apk", "apk"},      {"png", "png"},     {"jpg", "jpg"},       {"jpeg", "jpg"},
    {"jpe", "jpg"},         {"webp", "webp"},    {"avif", "avif"},   {"tif", "tif"},       {"tiff", "tif"},
    {"ico", "ico"},         {"wav", "wav"},      {"flac", "flac"},   {"aac", "aac"},       {"m4a", "m4a"},
    {"ogg", "ogg"},         {"opus", "opus"},    {"mp4", "mp4"},     {"mkv", "mkv"},       {"webm", "webm"},
    {"mov", "mov"},         {"docx", "docx"},    {"xlsx", "xlsx"},   {"pptx", "pptx"},     {"ttf", "ttf"},
    {"otf", "otf"},         {"woff", "woff"},    {"woff2", "woff2"}, {"sqlite", "sqlite"}, {"sqlite3", "sqlite"},
    {"parquet", "parquet"}, {"npy", "npy"},      {"npz", "npz"},     {"pem", "pem"},
}};

/// MIME type to kind name: kinds in code order except that "log" comes
/// before "xml"; a kind's MIME types in their fixed order.
inline constexpr std::array<MimeToKindRow, 83> kMimeToKind = {{
    {"text/html", "html"},
    {"application/xhtml+xml", "html"},
    {"text/css", "css"},
    {"application/javascript", "js"},
    {"text/javascript", "js"},
    {"application/ecmascript", "js"},
    {"text/ecmascript", "js"},
    {"application/typescript", "ts"},
    {"text/typescript", "ts"},
    {"text/tsx", "tsx"},
    {"text/jsx", "jsx"},
    {"image/svg+xml", "svg"},
    {"text/plain", "txt"},
    {"text/x-log", "log"},
    {"application/xml", "xml"},
    {"text/xml", "xml"},
    {"application/pdf", "pdf"},
    {"application/wasm", "wasm"},
    {"text/x-python", "py"},
    {"application/x-python-code", "py"},
    {"text/x-c", "c"},
    {"text/x-chdr", "h"},
    {"text/x-c++", "cpp"},
    {"text/x-c++hdr", "hpp"},
    {"text/x-rust", "rs"},
    {"text/x-go", "go"},
    {"text/x-java-source", "java"},
    {"text/x-kotlin", "kt"},
    {"text/x-swift", "swift"},
    {"text/x-csharp", "cs"},
    {"application/x-httpd-php", "php"},
    {"text/x-ruby", "rb"},
    {"text/x-lua", "lua"},
    {"application/x-sh", "sh"},
    {"text/x-shellscript", "sh"},
    {"text/x-powershell", "ps1"},
    {"application/sql", "sql"},
    {"application/x-protobuf", "proto"},
    {"application/graphql", "graphql"},
    {"text/x-asm", "asm"},
    {"application/x-bat", "bat"},
    {"application/x-cmd", "cmd"},
    {"application/vnd.microsoft.portable-executable", "exe"},
    {"application/x-msdownload", "dll"},
    {"application/x-sharedlib", "so"},
    {"application/x-mach-binary", "dylib"},
    {"application/x-object", "obj"},
    {"application/java-vm", "class"},
    {"application/java-archive", "jar"},
    {"application/vnd.android.package-archive", "apk"},
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/webp", "webp"},
    {"image/avif", "avif"},
    {"image/tiff", "tif"},
    {"image/x-icon", "ico"},
    {"image/vnd.microsoft.icon", "ico"},
    {"audio/wav", "wav"},
    {"audio/x-wav", "wav"},
    {"audio/flac", "flac"},
    {"audio/aac", "aac"},
    {"audio/mp4", "m4a"},
    {"audio/ogg", "ogg"},
    {"audio/opus", "opus"},
    {"video/mp4", "mp4"},
    {"video/x-matroska", "mkv"},
    {"video/webm", "webm"},
    {"video/quicktime", "mov"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"font/ttf", "ttf"},
    {"font/otf", "otf"},
    {"font/woff", "woff"},
    {"font/woff2", "woff2"},
    {"application/vnd.sqlite3", "sqlite"},
    {"application/x-sqlite3", "sqlite"},
    {"application/vnd.apache.parquet", "parquet"},
    {"application/x-npy", "npy"},
    {"application/x-npz", "npz"},
    {"application/x-pem-file", "pem"},
    {"application/pem-certificate-chain", "pem"},
    {"text/x-pem-file", "pem"},
}};

namespace file_kind_detail {

// Kinds stored as they are: already compressed, or containers of their own.
inline constexpr std::array<std::string_view, 25> kStoredKinds = {
    "pdf", "jar",  "apk",  "png",  "jpg",  "webp", "avif",  "tif",     "ico",
    "flac", "aac", "m4a",  "ogg",  "opus", "mp4",  "mkv",   "webm",    "mov",
    "docx", "xlsx", "pptx", "woff", "woff2", "parquet", "npz",
};

consteval std::array<KindToMimeRow, 70> make_kind_to_mime() {
  std::array<KindToMimeRow, 70> rows{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string_view kind = kKindTable[i + kFirstStandardKind].name;
    const auto* first = std::ranges::find(kMimeToKind, kind, &MimeToKindRow::kind);
    if (first == kMimeToKind.end()) throw "a standard kind without a MIME type";
    rows[i] = {kind, first->mime};
  }
  return rows;
}

consteval std::array<KindCompressionRow, 70> make_kind_compression() {
  std::array<KindCompressionRow, 70> rows{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const KindRow& kind = kKindTable[i + kFirstStandardKind];
    const bool stored = std::ranges::find(kStoredKinds, kind.name) != kStoredKinds.end();
    rows[i] = {kind.code, stored ? CompressionInfo() : CompressionInfo(1, 0, 0, 2)};
  }
  return rows;
}

}  // namespace file_kind_detail

/// Kind name to its first MIME type in kMimeToKind, codes 2..71 in order.
inline constexpr std::array<KindToMimeRow, 70> kKindToMime = file_kind_detail::make_kind_to_mime();

/// Default compression of an ITP body by kind, codes 2..71 in order: zstd at
/// level code 2 for text, source and uncompressed binary kinds, none for the
/// 25 kinds that are compressed already.
inline constexpr std::array<KindCompressionRow, 70> kKindCompression = file_kind_detail::make_kind_compression();

static_assert(kKindToMime[2].mime == "application/javascript" && kKindToMime[69].mime == "application/x-pem-file");
static_assert(kKindCompression[7].compression == CompressionInfo(1, 0, 0, 2) &&
              kKindCompression[42].compression == CompressionInfo());

/// The default compression of an ITP body of kind `code`: its kKindCompression
/// row; none for codes 0, 1 and above 71.
[[nodiscard]] constexpr CompressionInfo kind_default_compression(std::uint16_t code) noexcept {
  if (code < kFirstStandardKind || code >= kKindTable.size()) return {};
  return kKindCompression[code - kFirstStandardKind].compression;
}

class InTypeView;

/// A file kind: a known kind code (any 16-bit number; 0..71 are the rows of
/// kKindTable) or a custom name.
class InType {
 public:
  /// Known code 0 ("none").
  InType() noexcept = default;
  [[nodiscard]] static InType known(std::uint16_t code) noexcept {
    InType t;
    t.code_ = code;
    return t;
  }
  [[nodiscard]] static InType custom(std::string name) noexcept {
    InType t;
    t.custom_ = true;
    t.name_ = std::move(name);
    return t;
  }

  /// A row of kKindTable with code 2 or more gives that known kind (exact,
  /// case-sensitive); "none", "unknown" and every other text a custom kind.
  [[nodiscard]] static InType from_name(std::string name);
  /// As from_name, copying the text when it is kept.
  [[nodiscard]] static InType from_str(std::string_view name);

  [[nodiscard]] bool is_known() const noexcept { return !custom_; }
  [[nodiscard]] bool is_custom() const noexcept { return custom_; }
  /// The code of a known kind (0 for a custom one).
  [[nodiscard]] std::uint16_t code() const noexcept { return code_; }
  /// The name of a custom kind (empty for a known one).
  [[nodiscard]] std::string_view custom_name() const noexcept { return name_; }

  /// Known 0..71: the row's name; any other known code: "bin"; custom: its name.
  [[nodiscard]] std::string name() const;
  [[nodiscard]] InTypeView view() const noexcept;

  friend bool operator==(const InType&, const InType&) = default;

 private:
  std::uint16_t code_ = 0;
  bool custom_ = false;
  std::string name_;
};

/// An InType whose custom name is borrowed (from a header being read, or from
/// an InType); lives no longer than the text it points into.
class InTypeView {
 public:
  constexpr InTypeView() noexcept = default;
  [[nodiscard]] static constexpr InTypeView known(std::uint16_t code) noexcept {
    InTypeView v;
    v.code_ = code;
    return v;
  }
  [[nodiscard]] static constexpr InTypeView custom(std::string_view name) noexcept {
    InTypeView v;
    v.custom_ = true;
    v.name_ = name;
    return v;
  }

  [[nodiscard]] constexpr bool is_known() const noexcept { return !custom_; }
  [[nodiscard]] constexpr bool is_custom() const noexcept { return custom_; }
  [[nodiscard]] constexpr std::uint16_t code() const noexcept { return code_; }
  [[nodiscard]] constexpr std::string_view custom_name() const noexcept { return name_; }

  [[nodiscard]] InType to_owned() const {
    return custom_ ? InType::custom(std::string(name_)) : InType::known(code_);
  }

  friend constexpr bool operator==(const InTypeView&, const InTypeView&) = default;

 private:
  std::uint16_t code_ = 0;
  bool custom_ = false;
  std::string_view name_;
};

inline InTypeView InType::view() const noexcept {
  return is_known() ? InTypeView::known(code()) : InTypeView::custom(custom_name());
}

/// The kKindTable name of codes 0..71; nothing for other codes.
[[nodiscard]] constexpr std::optional<std::string_view> kind_name(std::uint16_t code) noexcept {
  if (code >= kKindTable.size()) return std::nullopt;
  return kKindTable[code].name;
}

/// The part after the last '.' (the whole text without one), ASCII letters
/// lowered, looked up in kExtensionTable: its kind name, or nothing.
[[nodiscard]] std::optional<std::string_view> normalize_extension(std::string_view text) noexcept;

}  // namespace qx
