/*
 * Tests the zone checks, the pattern language of CompiledDomainPattern, its limits and token form,
 * the bounded compile cache, and the list and dictionary matchers built on patterns. Most pattern
 * cases go through check_matches, which asks the compiled matcher and, for inputs of at most 2048
 * bytes, the full-table reference, so both must give the expected answer. The randomised tests use
 * fixed seeds and stop at the first disagreement, printing the pattern and the name. The last test
 * reads shared matchers from four threads at once.
 */
#include "qx/tools/domain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "domain_reference.hpp"

namespace qx::tools {
namespace {

// The cases accept a zone name on its own or after a dot, and they reject other suffixes, other
// letter case, a trailing dot and trailing spaces.
TEST(DomainZones, CoreDomain) {
  struct Case {
    std::string_view name;
    bool expect;
  };
  const Case cases[] = {
      {"core", true},    {"vz", true},       {"vzis", true},    {"abs", true},    {"x.core", true},
      {"a.b.vzis", true}, {".vz", true},     {"x.y.abs", true}, {"a.core", true}, {"x..vzis", true},
      {"score", false},  {"vzs", false},     {"abs.x", false},  {"", false},      {"xvz", false},
      {"CORE", false},   {"x.Core", false},  {"core.", false},  {".", false},     {"core ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(is_core_domain(c.name), c.expect);
  }
}

// Unlike the core zones, a bare sys zone name is rejected here; only a suffix that starts with a
// dot counts.
TEST(DomainZones, SysDomain) {
  struct Case {
    std::string_view name;
    bool expect;
  };
  const Case cases[] = {
      {"a.qx", true},  {".sys", true}, {".qx", true}, {"x.y.sys", true}, {"qx", false},     {"sys", false},
      {"asys", false}, {"aqx", false}, {"", false},   {"a.QX", false},   {"a.qx.", false}, {"sys.x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(is_sys_domain(c.name), c.expect);
  }
}

struct MatchCase {
  std::string pattern;
  std::string name;
  bool expect;
};

void check_matches(const std::vector<MatchCase>& cases) {
  for (const MatchCase& c : cases) {
    // Both texts are cut to 40 bytes, and the name's full length is added, so the 8192-byte cases
    // stay readable in the trace.
    SCOPED_TRACE("pattern '" + c.pattern.substr(0, 40) + "' name '" + c.name.substr(0, 40) + "' (" +
                 std::to_string(c.name.size()) + " bytes)");
    EXPECT_EQ(CompiledDomainPattern::compile(c.pattern).matches(c.name), c.expect);
    // The reference table has (tokens + 1) x (characters + 1) bytes; an 8192-token pattern against
    // an 8192-character name would need about 67 MB, so long cases check only the compiled
    // matcher.
    if (c.name.size() <= 2048 && c.pattern.size() <= 2048) {
      EXPECT_EQ(reference::matches(c.pattern, c.name), c.expect);
    }
  }
}

TEST(DomainPattern, Language) {
  // "***" is kAny then kStar, so a name must end in at least one character other than '.', '@' or
  // '~'. That is why "x." fails and "a" matches.
  check_matches({
      {"*.example", "a.example", true},
      {"*.example", "a.b.example", false},
      {"*.example", ".example", false},
      {"*.example", "@.example", false},
      {"**.example", "a.b.example", true},
      {"**.example", ".example", true},
      {"**.example", "example", false},
      {"**", "", true},
      {"**", "@x", true},
      {"@*", "@ab", true},
      {"@*", "ab", false},
      {"*", "@ab", false},
      {"*", "a~b", false},
      {"*", "ab", true},
      {"*", "", false},
      {"***", "ab", true},
      {"***", "x.ab", true},
      {"***", "x.", false},
      {"***", "a", true},
      {"a.example", "A.example", false},
      {"A.example", "A.example", true},
      {"", "", true},
      {"", "a", false},
      {"a", "a", true},
      {"a", "", false},
      {"a", "aa", false},
      {"a", "@a", false},
      {"@a", "@a", true},
      {"@**", "@", true},
      {"@**", "", false},
      {"*.api.**.example.com", "node-17.api.eu-west.prod.example.com", true},
      {"*.api.**.example.com", "node-17.api.example.com", false},
      {"*.api.**.example.com", "node-17.api..example.com", true},
      {"*.api.**.example.com", "a.b.api.x.example.com", false},
      {"*.*", "a.b", true},
      {"*.*", "a.b.c", false},
      {"*b", "abb", true},
      {"*b", "b", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axx.byyc", false},
      {"a**c", "a.b.c", true},
      {"x**", "x", true},
      {"**x**", "axb", true},
      {"**x**", "ab", false},
      // Runs of ** merge; "****" is not "**", so the '@' rule holds for it.
      {"****", "", true},
      {"****", "a.b", true},
      {"****", "@a", false},
      {"**@**", "x@y", true},
      {"*~*", "a~b", true},
  });
}

TEST(DomainPattern, UnicodeAndStrayBytes) {
  // Only '*' is special, so '?' is a literal that '日' does not equal. Comparison is by code point,
  // so "é" never matches the plain 'e'.
  check_matches({
      {"*.пример", "a.пример", true},
      {"*.пример", "ж.пример", true},
      {"*.пример", "a.примеr", false},
      {"é", "e", false},
      {"é", "é", true},
      {"*", "日本語", true},
      {"?", "日", false},
      {"日*", "日本", true},
      {"*😀", "a😀", true},
      {"*😀", "😀", false},
      // A stray byte is a character of its own, equal only to the same byte.
      {"\xff*", "\xff" "a", true},
      {"\xff*", "\xfe" "a", false},
      {"*\xe2\x82", "a\xe2\x82", true},
      {"*\x82\xac", "a\xe2\x82\xac", false},
      {"**\x82\xac", "\xe2\x82\xac", false},
      {"\xe2\x82\xac", "€", true},
      {"\xed\xa0\x80", "\xed\xa0\x80", true},
      {"*", "\xed\xa0\x80", true},
      // A non-ASCII literal never equals an ASCII character, not even the one
      // its code point ends in (U+0161 in 'a', U+0436 in '6', U+012E in '.').
      {"*š*", "xay", false},
      {"*š*", "xšy", true},
      {"**ж**", "x6y", false},
      {"*Į**", "a.b", false},
  });
}

TEST(DomainPattern, SizeLimitAndLongNames) {
  const std::string a8192(8192, 'a');
  const std::string a8193(8193, 'a');
  // Forty labels "label0." to "label39." and then "example.com". Four of them end in '9' (label9,
  // label19, label29, label39), so the case with eight "9." steps fails and the case with four
  // steps plus ".com" matches.
  const std::string labels = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "label" + std::to_string(i) + ".";
    return s + "example.com";
  }();
  // Names of 8192 bytes are the longest accepted; at 8193 bytes even "**" fails. In the "*" + 100
  // 'a' case against 164 'a', the star takes the first 64.
  check_matches({
      {"**", a8192, true},
      {"**", a8193, false},
      {"*", a8192, true},
      {"*", a8193, false},
      {a8192, a8192, true},
      {"**a", a8192, true},
      {"*" + std::string(100, 'a'), std::string(164, 'a'), true},
      {"*", std::string(63, 'a'), true},
      {"*", std::string(64, 'a'), true},
      {"*", std::string(64, 'a') + ".", false},
      {"*", "." + std::string(64, 'a'), false},
      {"*" + std::string(70, 'b'), std::string(200, 'a') + std::string(70, 'b'), true},
      {"**.example.com", labels, true},
      {"*.example.com", labels, false},
      {"label0.**.label39.*.com", labels, true},
      {"label0.*.label39.*.com", labels, false},
      {"**label17.*.label19.**", labels, true},
      {"**label17.*.label20.**", labels, false},
      {"**9.**9.**9.**9.**9.**9.**9.**9.**", labels, false},
      {"**9.**9.**9.**9.**.com", labels, true},
  });
}

// The shapes are made of many wildcards followed by a literal. Ten "**a" then "b" fail on 40 'a'
// because no 'b' exists. 4096 copies of "**a" need at least 4096 'a', so 4095 fails and 8192
// matches.
TEST(DomainPattern, HostileShapes) {
  std::string pattern;
  for (int i = 0; i < 10; ++i) pattern += "**a";
  EXPECT_FALSE(CompiledDomainPattern::compile(pattern + "b").matches(std::string(40, 'a')));

  pattern.clear();
  for (int i = 0; i < 4096; ++i) pattern += "**a";
  EXPECT_TRUE(CompiledDomainPattern::compile(pattern).matches(std::string(8192, 'a')));
  EXPECT_FALSE(CompiledDomainPattern::compile(pattern + "b").matches(std::string(8191, 'a') + "c"));
  EXPECT_FALSE(CompiledDomainPattern::compile(pattern).matches(std::string(4095, 'a')));

  // A pattern of 1 MiB: more characters than any name may have, or ** runs.
  const std::string big(1 << 20, 'a');
  EXPECT_FALSE(CompiledDomainPattern::compile(big).matches(std::string(8192, 'a')));
  // There are 1048575 stars before the 'a'. Stars pair up, so the pattern is kAny, kStar, 'a': at
  // least one plain character before a final 'a'. It is not match_all, so a name starting with '@'
  // fails.
  std::string stars(1 << 20, '*');
  stars.back() = 'a';
  EXPECT_TRUE(CompiledDomainPattern::compile(stars).matches(std::string(8192, 'a')));
  EXPECT_FALSE(CompiledDomainPattern::compile(stars).matches("@" + std::string(8191, 'a')));
}

// The compiled form merges runs, so "****" is one kAny, yet match_all still holds only for exactly
// "**". A stray byte becomes U+DC00 + byte, as in the reference.
TEST(DomainPattern, Tokens) {
  using P = CompiledDomainPattern;
  struct Case {
    std::string pattern;
    std::vector<std::uint32_t> tokens;
    bool at_prefix;
    bool match_all;
  };
  const Case cases[] = {
      {"", {}, false, false},
      {"*", {P::kStarToken}, false, false},
      {"**", {P::kAnyToken}, false, true},
      {"***", {P::kAnyToken, P::kStarToken}, false, false},
      {"****", {P::kAnyToken}, false, false},
      {"*****", {P::kAnyToken, P::kStarToken}, false, false},
      {"@*.a", {'@', P::kStarToken, '.', 'a'}, true, false},
      {"é*", {0xe9, P::kStarToken}, false, false},
      {"\xff", {0xdcff}, false, false},
      {"*.**.**", {P::kStarToken, '.', P::kAnyToken, '.', P::kAnyToken}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const P p = P::compile(c.pattern);
    EXPECT_EQ(p.tokens(), c.tokens);
    EXPECT_EQ(p.at_prefix(), c.at_prefix);
    EXPECT_EQ(p.match_all(), c.match_all);
  }
}

// More distinct characters than the matcher keeps masks for: the rest are
// compared one position at a time.
TEST(DomainPattern, ManyDistinctCharacters) {
  // 92 printable ASCII characters without '*', plus four wider ones, give 96 distinct characters
  // in all.
  std::string alphabet;
  for (char c = '!'; c <= '}'; ++c) {
    if (c != '*') alphabet += c;
  }
  alphabet += "éжぁ😀";
  const std::string name = alphabet + "." + alphabet + std::string(100, 'q') + alphabet;
  // After the second alphabet, the name holds exactly 100 'q' and then '!', the first character of
  // the third alphabet. So 101 'q' cannot match, and 100 'q' followed by '!' can.
  check_matches({
      {alphabet + ".**", name, true},
      {"**" + alphabet, name, true},
      {"**" + alphabet + "**", name, true},
      {"**}éжぁ😀q**", name, true},
      {"**}éжぁ😀.**", name, true},
      {"**}éжぁ😀x**", name, false},
      {"**😀" + std::string(101, 'q') + "**", name, false},
      {"**😀" + std::string(100, 'q') + "!**", name, true},
  });
}

// Random patterns and names, both over a small alphabet (so that matches are
// common), checked against the full table.
TEST(DomainPattern, AgreesWithFullTable) {
  // A fixed seed makes every failing round repeat on the next run.
  std::mt19937_64 rng(20240611);
  const std::vector<std::string> atoms = {".", "@", "~", "*", "**", "a", "b", "c", "ж", "š"};
  // 'a' and 'b' appear twice so they are drawn more often, and names never contain '*'.
  const std::vector<std::string> name_atoms = {".", "@", "~", "a", "b", "c", "ж", "a", "b"};
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  int matched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string name;
    // One round in four draws a name of up to 199 atoms; the rest stay under 12.
    const std::size_t name_len = rng() % 4 == 0 ? rng() % 200 : rng() % 12;
    for (std::size_t i = 0; i < name_len; ++i) name += pick(name_atoms);
    std::string pattern;
    // The copy goes byte by byte, so a wildcard may replace one byte of 'ж' or 'š' and leave a
    // stray byte in the pattern, which exercises the U+DC00 mapping.
    if (rng() % 2 == 0) {
      // Derived from the name: some characters become wildcards.
      for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned roll = static_cast<unsigned>(rng() % 10);
        if (roll == 0) {
          pattern += "*";
        } else if (roll == 1) {
          pattern += "**";
        } else if (roll == 2) {
          pattern += pick(atoms);
        } else {
          pattern += name[i];
        }
      }
    } else {
      const std::size_t len = rng() % 10;
      for (std::size_t i = 0; i < len; ++i) pattern += pick(atoms);
    }
    const bool expect = reference::matches(pattern, name);
    matched += expect;
    ASSERT_EQ(CompiledDomainPattern::compile(pattern).matches(name), expect) << "pattern '" << pattern << "' name '" << name << "'";
  }
  // At least a tenth of the 20000 rounds must match, so neither answer dominates the comparison.
  EXPECT_GT(matched, 2000);  // the generator reaches both answers
}

// The same over many distinct characters (past the masked ones) and long
// names, with patterns cut from the names so that most of them match.
TEST(DomainPattern, AgreesWithFullTableManyCharacters) {
  std::mt19937_64 rng(7);
  // One pass uses ASCII only and one adds multi-byte characters and the stray byte 0xff; each pass
  // needs its own count of matches.
  for (const bool ascii_only : {true, false}) {
    std::vector<std::string> alphabet;
    for (char c = '!'; c <= '~'; ++c) {
      if (c != '*') alphabet.emplace_back(1, c);
    }
    if (!ascii_only) {
      for (const char* wide : {"é", "ж", "ぁ", "😀", "\xff"}) alphabet.emplace_back(wide);
    }
    int matched = 0;
    for (int round = 0; round < 1000; ++round) {
      std::string name;
      const std::size_t len = rng() % 200;
      for (std::size_t i = 0; i < len; ++i) name += alphabet[rng() % alphabet.size()];
      std::string pattern;
      for (std::size_t i = 0; i < name.size();) {
        // Out of 40 rolls, one gives "**" and one gives "*", each skipping 1 to 6 name bytes; all
        // other rolls copy one byte, so most patterns stay close to the name.
        const unsigned roll = static_cast<unsigned>(rng() % 40);
        const std::size_t skip = 1 + rng() % 6;
        if (roll == 0) {
          pattern += "**";
          i += skip;
        } else if (roll == 1) {
          pattern += "*";
          i += skip;
        } else {
          pattern += name[i++];
        }
      }
      const bool expect = reference::matches(pattern, name);
      matched += expect;
      ASSERT_EQ(CompiledDomainPattern::compile(pattern).matches(name), expect)
          << "pattern '" << pattern << "' name '" << name << "'";
    }
    EXPECT_GT(matched, 100);
  }
}

// The same text must return the same object, and a text that differs by a trailing space is a
// separate entry. The address of first is compared only before the 10000 inserts that may evict
// it.
TEST(DomainMatcher, CachesByTextAndStaysBounded) {
  DomainMatcher matcher;
  const CompiledDomainPattern* first = &matcher.get_or_compile("*.example");
  EXPECT_TRUE(first->matches("a.example"));
  EXPECT_EQ(&matcher.get_or_compile("*.example"), first);
  EXPECT_EQ(matcher.size(), 1u);
  EXPECT_FALSE(matcher.get_or_compile("*.example ").matches("a.example"));
  EXPECT_EQ(matcher.size(), 2u);

  for (int i = 0; i < 10000; ++i) {
    const std::string text = "*.n" + std::to_string(i);
    ASSERT_TRUE(matcher.get_or_compile(text).matches("x.n" + std::to_string(i)));
    ASSERT_LE(matcher.size(), DomainMatcher::kMaxEntries);
  }
  // Whether or not it was evicted, "*.example" must still answer correctly after the flood of
  // entries.
  EXPECT_TRUE(matcher.get_or_compile("*.example").matches("b.example"));

  // Texts of 1 MiB: the byte budget empties the cache long before the count does.
  DomainMatcher big;
  for (int i = 0; i < 6; ++i) {
    const std::string text = std::string(1 << 20, 'a') + "*" + std::to_string(i);
    ASSERT_FALSE(big.get_or_compile(text).matches("a"));
    ASSERT_LE(big.size(), 4u);
  }
}

// The 9000-byte text has no star, and the cases expect it to match itself even though it is longer
// than the 8192 bytes a pattern match allows.
TEST(DomainMatcherList, ExactNamesAndPatterns) {
  const std::string long_name(9000, 'x');
  const std::vector<std::string> texts = {"a.example", "*.test", "a.example", long_name, "@*.at", "**.deep.net"};
  const DomainMatcherList list{std::span<const std::string>(texts)};
  struct Case {
    std::string name;
    bool expect;
  };
  const Case cases[] = {
      {"a.example", true},  {"x.test", true},   {"b.example", false}, {"x.y.test", false},
      {long_name, true},    {long_name + "x", false}, {"@x.at", true}, {"x.at", false},
      {"a.deep.net", true}, {"deep.net", false}, {"", false},         {"A.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    EXPECT_EQ(list.match_any(c.name), c.expect);
  }
  // An empty list matches nothing, not even "", while a list that holds "" matches the empty name.
  EXPECT_FALSE(DomainMatcherList().match_any(""));
  const std::vector<std::string_view> only_empty = {""};
  EXPECT_TRUE(DomainMatcherList(only_empty).match_any(""));
}

// In the ordered dict, "a.x" is added last and still wins for "a.x" because exact names are
// checked first. "b.x" reaches "*.x" before "**". "@a.x" fails the '@' rule of "*.x" and falls to
// "**". A name of 8193 bytes gets nothing.
TEST(DomainMatcherDict, ExactFirstThenPatternsInOrder) {
  DomainMatcherDict dict;
  dict.add("a.example", 1);
  dict.add("**.example", 2);
  EXPECT_EQ(dict.match("a.example"), 1);
  EXPECT_EQ(dict.match("b.example"), 2);
  EXPECT_EQ(dict.match("example"), std::nullopt);

  DomainMatcherDict ordered;
  ordered.add("*.x", 1);
  ordered.add("**", 2);
  ordered.add("a.x", -7);
  EXPECT_EQ(ordered.match("a.x"), -7);
  EXPECT_EQ(ordered.match("b.x"), 1);
  EXPECT_EQ(ordered.match("@a.x"), 2);
  EXPECT_EQ(ordered.match(std::string(8193, 'a')), std::nullopt);
}

// Shared lists and patterns are read from many threads at once; each thread
// has its own scratch space.
TEST(DomainThreads, SharedListsAnswerAlike) {
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) texts.push_back("**.zone" + std::to_string(i) + ".*.example.com");
  for (int i = 0; i < 100; ++i) texts.push_back("host" + std::to_string(i) + ".example.com");
  const DomainMatcherList list{std::span<const std::string>(texts)};
  const CompiledDomainPattern wide = CompiledDomainPattern::compile("**ж*ж**");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < 2000; ++i) {
        const std::size_t k = (i + t) % 100;
        wrong += !list.match_any("a.b.zone" + std::to_string(k) + ".c.example.com");
        wrong += !list.match_any("host" + std::to_string(k) + ".example.com");
        wrong += list.match_any("host" + std::to_string(k) + ".example.org");
        // "**ж*ж**" needs 'ж', at least one plain character, then 'ж'; the 'y' between them
        // satisfies the lone star.
        wrong += !wide.matches(std::string(k + 70, 'x') + "жyж");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qx::tools
