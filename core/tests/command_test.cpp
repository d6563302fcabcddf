/*
 * Table-driven tests of command values of each kind (boolean, integer, text, bytes): how
 * serializable normalises them, how ok judges them, how to_text renders them and how is_ matches
 * them against paths of the code registry, plus checks of the registry rows themselves. Each test
 * walks a const array of cases under SCOPED_TRACE, so a failure names its case. The registry tests
 * read rows through command_code_table and find_code_row and join their paths with dotted.
 */
#include "qx/frames/command.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "hex.hpp"

namespace qx {
namespace {

using Path = std::vector<std::string_view>;

// Joins a row's path segments with '.', so {"qx", "layer", "PeerMantle"} gives
// "qx.layer.PeerMantle"; RegistryRows uses it both as the uniqueness key and to compare against
// its spot paths.
std::string dotted(const CodeRow& row) {
  std::string out;
  for (std::string_view segment : row.path()) {
    if (!out.empty()) out += '.';
    out += segment;
  }
  return out;
}

// Builds a bytes value from hex text, so that TextForm can feed ill-formed UTF-8 that a string
// literal would make awkward to read.
CommandValue bytes_of(std::string_view hex) { return CommandValue::bytes(from_hex(hex)); }

TEST(Command, Serializable) {
  struct Case {
    const char* name;
    CommandValue in;
    CommandValue out;
  };
  // Only the exact text "ok" is expected to become boolean true; "OK", "ok " and every non-text
  // value must come back equal to the input.
  const Case cases[] = {
      {"text ok", CommandValue::text("ok"), CommandValue::boolean(true)},
      {"text OK", CommandValue::text("OK"), CommandValue::text("OK")},
      {"text ok with a space", CommandValue::text("ok "), CommandValue::text("ok ")},
      {"bytes ok", CommandValue::bytes(as_bytes("ok")), CommandValue::bytes(as_bytes("ok"))},
      {"int 200", CommandValue::integer(200), CommandValue::integer(200)},
      {"bool false", CommandValue::boolean(false), CommandValue::boolean(false)},
      {"a code", CommandValue::text("qx:app:404"), CommandValue::text("qx:app:404")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(CommandObject::serializable(c.in) == c.out);
  }
}

TEST(Command, Ok) {
  struct Case {
    CommandValue command;
    bool ok;
  };
  // Text is expected to count as ok when it is "ok" or ends in ":ok" or ":200" ("x:ok", ":200"),
  // but not "200", "ok:" or an error code. Among integers only 200 is ok, and a non-empty bytes
  // value counts as ok even when it spells an error code.
  const Case cases[] = {
      {CommandValue::boolean(true), true},
      {CommandValue::boolean(false), false},
      {CommandValue::integer(200), true},
      {CommandValue::integer(201), false},
      {CommandValue::integer(0), false},
      {CommandValue::integer(1), false},
      {CommandValue::text("ok"), true},
      {CommandValue::text("OK"), false},
      {CommandValue::text(":ok"), true},
      {CommandValue::text("x:ok"), true},
      {CommandValue::text("qx:app:200"), true},
      {CommandValue::text(":200"), true},
      {CommandValue::text("200"), false},
      {CommandValue::text("qx:app:404"), false},
      {CommandValue::text(""), false},
      {CommandValue::text("ok:"), false},
      {CommandValue::bytes({}), false},
      {CommandValue::bytes(as_bytes("qx:app:404")), true},
  };
  for (const Case& c : cases) {
    // Traced by text form, since a value has no other printable name here.
    SCOPED_TRACE(c.command.to_text());
    EXPECT_EQ(CommandObject::ok(c.command.ref()), c.ok);
  }
}

TEST(Command, TextForm) {
  struct Case {
    CommandValue command;
    const char* text;
  };
  // Integers print unsigned, so all 64 bits set give 18446744073709551615. Bytes are read as
  // UTF-8, with ill-formed parts each becoming U+FFFD.
  const Case cases[] = {
      {CommandValue::boolean(true), "ok"},
      {CommandValue::boolean(false), "qx:error:false"},
      {CommandValue::integer(200), "ok"},
      {CommandValue::integer(0), "qx:error:0"},
      {CommandValue::integer(1), "qx:error:1"},
      {CommandValue::integer(404), "qx:error:404"},
      {CommandValue::integer(~std::uint64_t{0}), "qx:error:18446744073709551615"},
      {CommandValue::text("qx:app:404"), "qx:app:404"},
      {CommandValue::text(""), ""},
      {CommandValue::text("\xd0\xbe\xd0\xba"), "\xd0\xbe\xd0\xba"},
      {CommandValue::bytes(as_bytes("qx:app:404")), "qx:app:404"},
      // Each ill-formed sequence (its longest valid start) becomes one U+FFFD.
      {bytes_of("61ff"), "a\xef\xbf\xbd"},
      {bytes_of("e080"), "\xef\xbf\xbd\xef\xbf\xbd"},
      {bytes_of("e282"), "\xef\xbf\xbd"},
      {bytes_of("f09f9861"), "\xef\xbf\xbd" "a"},
      {bytes_of("eda080"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {bytes_of("f4908080"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {bytes_of("c0af"), "\xef\xbf\xbd\xef\xbf\xbd"},
      {bytes_of("e282acfffe"), "\xe2\x82\xac\xef\xbf\xbd\xef\xbf\xbd"},
      {bytes_of("f09f9880"), "\xf0\x9f\x98\x80"},
      {bytes_of("f18080"), "\xef\xbf\xbd"},
      {bytes_of("c3"), "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.command.to_text(), c.text);
  }
  // The sink overload must append to what the string already holds, not replace it.
  std::string sink = "prefix:";
  CommandValue::integer(7).to_text(sink);
  EXPECT_EQ(sink, "prefix:qx:error:7");
}

TEST(Command, IsAgainstTheRegistry) {
  struct Case {
    Path path;
    CommandValue command;
    bool expect;
  };
  // A one-segment path may name a namespace ("app") or a row ("NotFound"). The cases under qx show
  // that an exact row hides the rows below it, while a shorter path ("qx.availability") still
  // reaches them. A bytes value never matches, even under the empty path.
  const Case cases[] = {
      {{"app"}, CommandValue::text("qx:app:404"), true},
      {{"app"}, CommandValue::text("qx:app:407"), true},
      {{"app"}, CommandValue::text("qx:dns:601"), false},
      {{"NotFound"}, CommandValue::text("qx:app:404"), true},
      {{"app", "NotFound"}, CommandValue::text("qx:app:404"), true},
      {{"app", "NotFound"}, CommandValue::text("qx:app:403"), false},
      // An exact row hides the rows below it.
      {{"qx", "Types"}, CommandValue::text("qx:qx:tps"), true},
      {{"qx", "Types"}, CommandValue::text("qx:qx:tps:dnf"), false},
      {{"qx"}, CommandValue::text("qx:qx:tps:dnf"), true},
      {{"qx", "availability", "Kelmo"}, CommandValue::text("qx:qx:avl:kel:api"), false},
      {{"qx", "availability"}, CommandValue::text("qx:qx:avl:kel:api"), true},
      {{"qx", "layer", "PeerMantle"}, CommandValue::text("qx:qx:avl:pm"), true},
      {{"qx", "availability", "PeerMantle"}, CommandValue::text("qx:qx:avl:pm"), true},
      {{"qx", "layer"}, CommandValue::text("qx:qx:avl:pm"), true},
      // The "ok" row is the number 1.
      {{"ok"}, CommandValue::boolean(true), true},
      {{"ok"}, CommandValue::integer(1), true},
      {{"ok"}, CommandValue::integer(200), false},
      {{"ok"}, CommandValue::boolean(false), false},
      {{"ok"}, CommandValue::text("ok"), false},
      // The empty path accepts every code of the table.
      {{}, CommandValue::text("qx:app:404"), true},
      {{}, CommandValue::text("qx:qx:lyr:kadro:rii"), true},
      {{}, CommandValue::boolean(true), true},
      {{}, CommandValue::integer(1), true},
      {{}, CommandValue::text("qx:app:999"), false},
      {{}, CommandValue::boolean(false), false},
      {{}, CommandValue::integer(200), false},
      {{}, CommandValue::bytes(as_bytes("qx:app:404")), false},
      {{}, CommandValue::bytes({}), false},
      // Nothing under the path.
      {{"transport", "Missing"}, CommandValue::text("qx:transport:0"), false},
      {{"transport", "Missing"}, CommandValue::boolean(true), false},
      {{"transport"}, CommandValue::text("qx:transport:21"), true},
      {{"transport", "NoResponse", "More"}, CommandValue::text("qx:transport:0"), false},
      // Segments and codes are case-sensitive.
      {{"App"}, CommandValue::text("qx:app:404"), false},
      {{"app"}, CommandValue::text("QX:APP:404"), false},
      {{"app", "NotFound"}, CommandValue::bytes(as_bytes("qx:app:404")), false},
  };
  for (const Case& c : cases) {
    std::string name;
    // Segments are joined with '/' only for the trace, with a trailing slash, so the empty path
    // shows as "".
    for (std::string_view s : c.path) name += std::string(s) + "/";
    SCOPED_TRACE(name + " " + c.command.to_text());
    EXPECT_EQ(CommandObject::is_(c.command, c.path), c.expect);
  }
}

TEST(Command, RegistryRows) {
  const auto table = command_code_table();
  // The spot indices below and the transport range 11..32 depend on this count and on the row
  // order.
  ASSERT_EQ(table.size(), 93u);

  // Every row is found by its own path and matches its own code.
  std::set<std::string> paths;
  for (const CodeRow& row : table) {
    SCOPED_TRACE(dotted(row));
    // Dotted paths are unique: a repeated insert returns false in .second.
    EXPECT_TRUE(paths.insert(dotted(row)).second);
    // Compared by address, so find_code_row must return a pointer into the same storage the table
    // shows.
    EXPECT_EQ(find_code_row(row.path()), &row);
    // Only a row without text (row 0) is matched by its number, so its command is the integer 1.
    const CommandValue command = row.has_text ? CommandValue::text(std::string(row.code))
                                              : CommandValue::integer(row.number);
    EXPECT_TRUE(CommandObject::is_(command, row.path()));
    EXPECT_TRUE(CommandObject::is_(command, {}));
  }

  struct Spot {
    std::size_t index;
    const char* path;
    const char* code;
  };
  const Spot spots[] = {
      {1, "Rejected", "qx:app:402"},
      {2, "NoResponse", "qx:transport:0"},
      {10, "ServiceUnavailable", "qx:app:503"},
      {11, "transport.NoResponse", "qx:transport:0"},
      {32, "transport.UnsupportedKeyType", "qx:transport:21"},
      {33, "app.UnprocessableEntity", "qx:app:422"},
      {39, "app.PathNotFound", "qx:app:407"},
      {40, "app.MethodNotAllowed", "qx:app:405"},
      {43, "app.ServiceUnavailable", "qx:app:503"},
      {44, "dns.DomainAccessDenied", "qx:dns:601"},
      {47, "dns.DomainNotFound", "qx:dns:606"},
      {48, "cors.OriginNotAllowed", "qx:cors:701"},
      {51, "cors.ObjectTypeNotAllowed", "qx:cors:708"},
      {55, "cors.DifferentEncryptionType", "qx:cors:707"},
      {56, "kdc.DecryptRequestFailed", "qx:kdc:891"},
      {63, "kdc.ServerSessionKeySignatureFailed", "qx:kdc:898"},
      {64, "qx.UnknownError", "qx:qx:unk"},
      {68, "qx.availability.PeerMantle", "qx:qx:avl:pm"},
      {73, "qx.availability.Kelmo.KelmoDomain.TransportError", "qx:qx:avl:kel:domain:transport_error"},
      {77, "qx.availability.Core.CoreApi", "qx:qx:avl:core:dnscore"},
      {80, "qx.layer.PeerMantle", "qx:qx:avl:pm"},
      {84, "qx.layer.Kelmo.KelmoDomain.DomainNotFound", "qx:qx:lyr:kel:domain:dnf"},
      {92, "qx.layer.Kadro.RegionIsIsolated", "qx:qx:lyr:kadro:rii"},
  };
  for (const Spot& s : spots) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(dotted(table[s.index]), s.path);
    EXPECT_EQ(table[s.index].code, s.code);
  }
  EXPECT_EQ(dotted(table[0]), "ok");
  EXPECT_FALSE(table[0].has_text);
  EXPECT_EQ(table[0].number, 1);
  // The 22 transport rows are numbered in order: row i holds "qx:transport:(i - 11)", so row 11 is
  // code 0 and row 32 is code 21, matching the spot at index 32.
  for (std::size_t i = 11; i <= 32; ++i) {
    EXPECT_EQ(table[i].code, "qx:transport:" + std::to_string(i - 11)) << i;
    EXPECT_EQ(table[i].segments[0], "transport");
  }
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_TRUE(table[i].has_text) << i;
}

TEST(Command, ValuesCopyTheirBytes) {
  std::string text = "qx:app:404 and a long tail past the inline buffer";
  const CommandValue copy(CommandRef::text(text));
  // The source is overwritten after construction, so a value that still pointed into it would read
  // back x's.
  text.assign(text.size(), 'x');
  EXPECT_EQ(copy.text(), "qx:app:404 and a long tail past the inline buffer");
  EXPECT_EQ(copy.kind(), CommandKind::Str);
  // Equality compares kind as well as content: the same "1" as text and as bytes differ, and true
  // is not the integer 1.
  EXPECT_FALSE(CommandValue::text("1") == CommandValue::bytes(as_bytes("1")));
  EXPECT_FALSE(CommandValue::boolean(true) == CommandValue::integer(1));
}

}  // namespace
}  // namespace qx
