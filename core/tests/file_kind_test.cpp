/*
 * Checks the static kind tables and the lookups built on them. Kind codes are row indexes, with
 * codes 0 and 1 named none and unknown and the standard kinds from kFirstStandardKind onward. The
 * extension, MIME and compression tables are each tied back to the kind table by name or code. The
 * last tests cover parsing and naming InType values and turning a file name's extension into a
 * kind name.
 */
#include "qx/container/file_kind.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qx {
namespace {

TEST(FileKind, KindTableRows) {
  // Codes must equal row positions, so that a code can index the table directly.
  for (std::size_t i = 0; i < kKindTable.size(); ++i) EXPECT_EQ(kKindTable[i].code, i);
  EXPECT_EQ(kKindTable[0].name, "none");
  EXPECT_EQ(kKindTable[1].name, "unknown");
  EXPECT_EQ(kKindTable[2].name, "html");
  EXPECT_EQ(kKindTable[9].name, "txt");
  EXPECT_EQ(kKindTable[12].name, "pdf");
  EXPECT_EQ(kKindTable[17].name, "cpp");
  EXPECT_EQ(kKindTable[44].name, "png");
  EXPECT_EQ(kKindTable[45].name, "jpg");
  EXPECT_EQ(kKindTable[71].name, "pem");
  std::set<std::string_view> names;
  for (const KindRow& row : kKindTable) names.insert(row.name);
  // The set size equals the row count only if every name is distinct.
  EXPECT_EQ(names.size(), kKindTable.size());
}

TEST(FileKind, ExtensionTableHoldsEveryKindInOrderWithItsAliases) {
  // Kind rows in code order; the rows between two kinds are the first one's aliases.
  std::size_t next_code = kFirstStandardKind;
  std::string_view current;
  std::string aliases;
  // Each standard kind name is expected in turn. A row that is not the next kind must be an alias
  // of the most recent kind, and it is recorded as alias>kind.
  for (const ExtensionRow& row : kExtensionTable) {
    if (next_code < kKindTable.size() && row.extension == kKindTable[next_code].name) {
      EXPECT_EQ(row.kind, row.extension);
      current = row.kind;
      ++next_code;
    } else {
      EXPECT_EQ(row.kind, current) << row.extension;
      aliases += std::string(row.extension) + ">" + std::string(row.kind) + " ";
    }
  }
  // Reaching the end of the kind table means no standard kind is missing from the extension table.
  EXPECT_EQ(next_code, kKindTable.size());
  EXPECT_EQ(aliases,
            "htm>html cc>cpp cxx>cpp hh>hpp hxx>hpp kts>kt bash>sh gql>graphql s>asm o>obj jpeg>jpg jpe>jpg "
            "tiff>tif sqlite3>sqlite ");
  EXPECT_EQ(kExtensionTable.front().extension, "html");
  EXPECT_EQ(kExtensionTable[1].extension, "htm");
  EXPECT_EQ(kExtensionTable.back().extension, "pem");
}

TEST(FileKind, MimeTables) {
  // Code order, except that "log" comes before "xml".
  std::string order;
  std::string_view last;
  for (const MimeToKindRow& row : kMimeToKind) {
    // Consecutive rows of the same kind fold into one name, so order lists the kinds in the order
    // their groups appear.
    if (row.kind != last) order += std::string(row.kind) + " ";
    last = row.kind;
  }
  std::string expected;
  for (std::size_t code = kFirstStandardKind; code < kKindTable.size(); ++code) {
    expected += std::string(kKindTable[code].name) + " ";
  }
  const std::size_t xml = expected.find("xml log ");
  ASSERT_NE(xml, std::string::npos);
  // 8 is the length of "xml log ", which is swapped in place to give the one expected exception.
  expected.replace(xml, 8, "log xml ");
  EXPECT_EQ(order, expected);

  // There are 70 rows, one for each code from 2 to 71, each at index code - 2.
  ASSERT_EQ(kKindToMime.size(), 70u);
  for (std::size_t i = 0; i < kKindToMime.size(); ++i) EXPECT_EQ(kKindToMime[i].kind, kKindTable[i + 2].name);
  struct Case {
    std::string_view kind, mime;
  };
  // These pin the MIME type reported for a sample of kinds.
  const Case firsts[] = {{"js", "application/javascript"}, {"xml", "application/xml"},
                         {"sh", "application/x-sh"},       {"ico", "image/x-icon"},
                         {"wav", "audio/wav"},             {"sqlite", "application/vnd.sqlite3"},
                         {"pem", "application/x-pem-file"}, {"html", "text/html"}};
  for (const Case& c : firsts) {
    const auto* row = std::ranges::find(kKindToMime, c.kind, &KindToMimeRow::kind);
    ASSERT_NE(row, kKindToMime.end()) << c.kind;
    EXPECT_EQ(row->mime, c.mime);
  }
}

TEST(FileKind, KindCompressionRows) {
  ASSERT_EQ(kKindCompression.size(), 70u);
  std::string stored;
  int compressed = 0;
  for (std::size_t i = 0; i < kKindCompression.size(); ++i) {
    const KindCompressionRow& row = kKindCompression[i];
    EXPECT_EQ(row.code, i + 2);
    EXPECT_EQ(kind_default_compression(row.code), row.compression);
    // A default-constructed CompressionInfo marks a kind stored without compression. Every other
    // row must carry the same single compressed setting.
    if (row.compression == CompressionInfo()) {
      stored += std::string(kKindTable[row.code].name) + " ";
    } else {
      EXPECT_EQ(row.compression, CompressionInfo(1, 0, 0, 2));
      ++compressed;
    }
  }
  EXPECT_EQ(stored,
            "pdf jar apk png jpg webp avif tif ico flac aac m4a ogg opus mp4 mkv webm mov docx xlsx pptx woff woff2 "
            "parquet npz ");
  // The 45 compressed rows plus the 25 stored names above make up the 70 rows.
  EXPECT_EQ(compressed, 45);
  // Codes 0 and 1, and any code past the table, fall back to the default.
  EXPECT_EQ(kind_default_compression(0), CompressionInfo());
  EXPECT_EQ(kind_default_compression(1), CompressionInfo());
  EXPECT_EQ(kind_default_compression(72), CompressionInfo());
}

TEST(FileKind, FromName) {
  struct Case {
    std::string_view name;
    int code;  // -1: custom
  };
  // Only exact lower-case standard names are known. The reserved names none and unknown, bin, MIME
  // strings, case variants and padded names all become custom kinds that keep the text as given.
  const Case cases[] = {{"png", 44}, {"html", 2}, {"pem", 71}, {"PNG", -1},     {"image/png", -1},
                        {"none", -1}, {"unknown", -1}, {"bin", -1}, {"", -1}, {"txt ", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InType a = InType::from_str(c.name);
    const InType b = InType::from_name(std::string(c.name));
    EXPECT_EQ(a, b);
    if (c.code < 0) {
      ASSERT_TRUE(a.is_custom());
      EXPECT_EQ(a.custom_name(), c.name);
    } else {
      ASSERT_TRUE(a.is_known());
      EXPECT_EQ(a.code(), c.code);
    }
    // Converting to a view and back yields an equal InType.
    EXPECT_EQ(a.view().to_owned(), a);
  }
}

TEST(FileKind, Names) {
  EXPECT_EQ(InType::known(0).name(), "none");
  EXPECT_EQ(InType::known(1).name(), "unknown");
  EXPECT_EQ(InType::known(71).name(), "pem");
  // Through InType, codes past the table are named bin, while kind_name reports them as absent.
  EXPECT_EQ(InType::known(72).name(), "bin");
  EXPECT_EQ(InType::known(300).name(), "bin");
  EXPECT_EQ(InType::custom("my-kind").name(), "my-kind");
  EXPECT_EQ(kind_name(71), "pem");
  EXPECT_EQ(kind_name(72), std::nullopt);
}

TEST(FileKind, NormalizeExtension) {
  struct Case {
    std::string_view file;
    const char* kind;  // nullptr: no row
  };
  // Only the text after the last dot is looked up, case-insensitively and through aliases. A name
  // with no dot is taken whole (py). A leading-dot name, an empty extension, non-ASCII bytes or an
  // extension in no row give nothing.
  const Case cases[] = {
      {"report.PDF", "pdf"},     {"photo.JPEG", "jpg"}, {"main.CC", "cpp"},     {"a.b.TIFF", "tif"},
      {"py", "py"},              {"x.Sqlite3", "sqlite"}, {"archive.tar.gz", nullptr}, {"Makefile", nullptr},
      {".profile", nullptr},     {"notes.", nullptr},   {"", nullptr},          {"x.p\xc3\x9dg", nullptr},
      {"x.PARQUETS", nullptr},   {"x.verylongextension", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto kind = normalize_extension(c.file);
    if (c.kind == nullptr) {
      EXPECT_FALSE(kind.has_value());
    } else {
      EXPECT_EQ(kind, c.kind);
    }
  }
}

}  // namespace
}  // namespace qx
