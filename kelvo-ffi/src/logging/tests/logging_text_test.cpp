// The text forms of host log lines and the allow-list helpers, one table per rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "allow_list.hpp"
#include "text.hpp"

namespace {

using namespace kelvo::logging;

// The debug form keeps ".0" on whole values and changes to an exponent from 1e16 upward and below
// 1e-4, while the plain form writes finite values without an exponent. Rows sit on both sides of
// each switch: 9999999999999998.0 is the largest double below 1e16 and still prints in full, and
// 9.9e-5 falls just under 0.0001.
TEST(FloatForms, DebugAndPlain) {
  struct Case {
    double value;
    std::string debug;
    std::string plain;
  } cases[] = {
      {1.0, "1.0", "1"},
      {0.5, "0.5", "0.5"},
      {-2.5, "-2.5", "-2.5"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {123456.789, "123456.789", "123456.789"},
      {100.0, "100.0", "100"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998"},
      {1e16, "1e16", "10000000000000000"},
      {-1e16, "-1e16", "-10000000000000000"},
      {1.2345e20, "1.2345e20", "123450000000000000000"},
      {1e-4, "0.0001", "0.0001"},
      {9.9e-5, "9.9e-5", "0.000099"},
      {1.5e-5, "1.5e-5", "0.000015"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308",
       "17976931348623157" + std::string(292, '0')},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
  };
  // The checks are EXPECT rather than ASSERT, so a failing row does not stop the later ones, and
  // each failure prints the row's other form to identify it.
  for (const auto& c : cases) {
    // Comparing text instead of numbers lets the table tell -0.0 from 0.0, which are equal as
    // doubles, and check NaN, which is not even equal to itself.
    EXPECT_EQ(float_debug(c.value), c.debug) << c.plain;
    EXPECT_EQ(float_plain(c.value), c.plain) << c.debug;
  }
  // the smallest subnormal: 4.9406564584124654e-324 reads back from 5e-324
  EXPECT_EQ(float_debug(std::numeric_limits<double>::denorm_min()), "5e-324");
  // 5e-324 puts its digit in the 324th decimal place, hence 323 zeros after the point. The largest
  // double works the other way: 17 digits plus 292 zeros make the 309 digits that e308 calls for.
  EXPECT_EQ(float_plain(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
}

TEST(IntegerForms, Extremes128) {
  EXPECT_EQ(uint128_decimal(0), "0");
  // Inverting zero sets all 128 bits, which gives 2^128 - 1, the largest unsigned value.
  EXPECT_EQ(uint128_decimal(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455");
  // The bit is shifted as unsigned and then converted, giving -2^127. Its positive counterpart
  // does not fit in __int128, so a conversion that simply negates a signed value would overflow on
  // this input.
  const __int128 min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  EXPECT_EQ(int128_decimal(min), "-170141183460469231731687303715884105728");
  EXPECT_EQ(int128_decimal(-1), "-1");
  EXPECT_EQ(int128_decimal(42), "42");
}

TEST(QuotedForm, EscapesAndPrintableCharacters) {
  // Some literals are split after a hex escape because C++ takes every following hex digit into
  // it: "\xFFb" would be read as one escape, not as a byte and the letter b.
  struct Case {
    const char* name;
    // This must be a std::string with an explicit length for the NUL row, since a plain C string
    // would end after the "a".
    std::string text;
    const char* quoted;
  } cases[] = {
      {"plain", "pg-main", R"("pg-main")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"tab, carriage return, line feed", "a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {"NUL", std::string("a\0b", 3), R"("a\0b")"},
      {"other control characters", "\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"C1 control", "\xC2\x85", R"("\u{85}")"},
      {"no-break space",
       "a\xC2\xA0"
       "b",
       R"("a\u{a0}b")"},
      {"zero-width space is a format character", "\xE2\x80\x8B", R"("\u{200b}")"},
      {"line separator", "\xE2\x80\xA8", R"("\u{2028}")"},
      {"private use", "\xEE\x80\x80", R"("\u{e000}")"},
      {"unassigned", "\xCD\xB8", R"("\u{378}")"},
      {"blank, single quote and letters stay", "it's \xC3\xA9t\xC3\xA9", "\"it's \xC3\xA9t\xC3\xA9\""},
      {"four-byte character stays", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"replacement character stays", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"invalid bytes become U+FFFD",
       "a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"truncated sequence becomes one U+FFFD", "\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
      {"surrogate encoding is invalid", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_quoted(out, c.text);
    EXPECT_EQ(out, c.quoted) << c.name;
  }
}

// The limit counts characters, not bytes: 72 two-byte characters take 144 bytes and stay whole.
// The ellipsis comes on top of the 72 kept characters, and a cut must never split a multi-byte
// sequence.
TEST(ShownTarget, CutAfter72Characters) {
  const std::string e = "\xC3\xA9";  // two bytes, one character
  // The std::string fill constructor repeats a single char only, so a two-byte character needs
  // this helper.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string target;
    std::string shown;
  } cases[] = {
      {"short", "kelvo::matches", "kelvo::matches"},
      {"empty", "", ""},
      {"exactly 72", std::string(72, 'a'), std::string(72, 'a')},
      {"73", std::string(73, 'a'), std::string(72, 'a') + "\xE2\x80\xA6"},
      {"much longer", std::string(500, 'b'), std::string(72, 'b') + "\xE2\x80\xA6"},
      {"72 two-byte characters", repeat(e, 72), repeat(e, 72)},
      {"73 two-byte characters are cut by characters", repeat(e, 73), repeat(e, 72) + "\xE2\x80\xA6"},
      {"mixed", std::string(71, 'a') + "\xF0\x9F\x98\x80" + "z",
       std::string(71, 'a') + "\xF0\x9F\x98\x80\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_shown_target(out, c.target);
    EXPECT_EQ(out, c.shown) << c.name;
  }
}

// Trailing slashes and a trailing "." are skipped, so "a/b/." gives "b", but a final ".." gives no
// name instead of falling back to "a". Only the last component has to be valid UTF-8: a bad byte
// in a directory name does no harm.
TEST(FileBasename, OrdinaryLastComponentOnly) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
  } cases[] = {
      {"/work/kelvo-ffi/src/logging/worker", "worker"},
      {"worker", "worker"},
      {"src/dispatcher.cpp", "dispatcher.cpp"},
      {"a/b/", "b"},
      {"a//b", "b"},
      {"a/b/.", "b"},
      {"./x.cpp", "x.cpp"},
      {"a/..", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"/.", std::nullopt},
      {"", std::nullopt},
      {"a/\xFF.cpp", std::nullopt},
      {"\xFF/ok.cpp", "ok.cpp"},
      {"a/\xC3\xA9.cpp", "\xC3\xA9.cpp"},
  };
  for (const auto& c : cases) {
    auto got = file_basename(c.path);
    // The result is copied into an optional string so both sides have one type, and "no name"
    // stays distinct from an empty name.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.name) << c.path;
  }
}

// Parsing is all or nothing: one bad element or any stray text empties the whole list, so ["a", 1]
// gives nothing rather than "a". Two white space rules apply: around the array only the four JSON
// characters are allowed, while inside strings Unicode white space is trimmed too, and entries
// left blank are dropped.
TEST(ParseAllowList, ArraysOfStringsOnly) {
  using L = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string json;
    L list;
  } cases[] = {
      {"trimmed, empty dropped, order kept", R"([" pg ", "", "kafka"])", {"pg", "kafka"}},
      {"duplicates kept", R"(["a","a"])", {"a", "a"}},
      {"empty array", "[]", {}},
      {"JSON white space around", " \t\r\n[\"a\"]\r\n\t ", {"a"}},
      {"Unicode white space inside strings", R"(["\u00a0pg\u3000", "\u2028"])", {"pg"}},
      {"escapes", R"(["a\"b", "\u00e9"])", {"a\"b", "\xC3\xA9"}},
      {"multi-byte characters", "[\"\xC3\xA9t\xC3\xA9\"]", {"\xC3\xA9t\xC3\xA9"}},
      {"array of numbers", "[1, 2]", {}},
      {"one element not a string", R"(["a", 1])", {}},
      {"nested array", R"([["a"]])", {}},
      {"empty object", "{}", {}},
      {"null", "null", {}},
      {"lone string", R"("pg")", {}},
      {"text after the array", R"(["a"] x)", {}},
      {"second array after the array", R"(["a"]["b"])", {}},
      {"empty text", "", {}},
      {"white space only", " \n\t ", {}},
      {"vertical tab is not JSON white space", "\v[\"a\"]", {}},
      {"no-break space is not JSON white space", "\xC2\xA0[\"a\"]", {}},
      {"byte order mark", "\xEF\xBB\xBF[\"a\"]", {}},
      {"trailing comma", R"(["a",])", {}},
      {"comment", R"(/* c */ ["a"])", {}},
      {"line comment after", "[\"a\"] // c", {}},
      {"unterminated", R"(["a")", {}},
      {"single quotes", "['a']", {}},
      {"invalid UTF-8 inside a string", "[\"a\xFF\"]", {}},
      {"invalid UTF-8 in another string", "[\"ok\", \"\xC3\"]", {}},
      {"deep nesting", std::string(100000, '['), {}},
  };
  // The row of 100000 opening brackets must also return an empty list; a parser that recursed once
  // per bracket without a limit could exhaust the stack.
  for (const auto& c : cases) EXPECT_EQ(parse_allow_list(c.json), c.list) << c.name;
}

// Text is split at commas first, without regard to quotes, so dependency="a,b" becomes the pieces
// dependency="a and b", and only the first has the key. Pieces are trimmed before the key is
// compared, then the value loses its blanks and quotes. An empty value is kept as an empty string.
TEST(ExtractListValues, PiecesThatBeginWithTheKey) {
  using L = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* text;
    // The key includes its equals sign and must match from the start of the piece, which rules out
    // both "xdependency=a" and "dependency =a".
    const char* key;
    L values;
  } cases[] = {
      {"quoted value", R"(dependency="pg-main-x1y2z3", elapsed=1.5s)", "dependency=", {"pg-main-x1y2z3"}},
      {"bare value", "dependency=pg-main", "dependency=", {"pg-main"}},
      {"two values", R"(dependency="a", phase="x", dependency="b")", "dependency=", {"a", "b"}},
      {"comma inside a value cuts it", R"(dependency="a,b")", "dependency=", {"a"}},
      {"empty value", "dependency=, x=1", "dependency=", {""}},
      {"several quotes go", R"(dependency=""pg"")", "dependency=", {"pg"}},
      {"white space around pieces and values", "  x=1 ,  dependency=  \"pg\"  ", "dependency=", {"pg"}},
      {"key must begin the piece", "xdependency=a, dep=b", "dependency=", {}},
      {"blank before the equals sign", "dependency =a", "dependency=", {}},
      {"other key", R"(component="svc-abc123", dependency="pg")", "component=", {"svc-abc123"}},
      {"empty text", "", "dependency=", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_list_values(c.text, c.key), c.values) << c.name;
}

// One entry found inside one name is enough, and the direction matters: "pg" is inside
// "pg-main-x1y2z3", but "pg-main-x" is not inside "pg-main". An empty list on either side matches
// nothing. The empty string is a substring of every name, so it matters that parse_allow_list
// drops blank entries.
TEST(AllowListMatches, SubstringOfSomeName) {
  using L = std::vector<std::string>;
  struct Case {
    const char* name;
    L allow;
    L names;
    bool matches;
  } cases[] = {
      {"entry inside the name", {"pg"}, {"pg-main-x1y2z3"}, true},
      {"equal", {"pg-main"}, {"pg-main"}, true},
      {"case-sensitive", {"PG"}, {"pg-main-x1y2z3"}, false},
      {"entry longer than the name", {"pg-main-x"}, {"pg-main"}, false},
      {"second name matches", {"b"}, {"a", "b"}, true},
      {"second entry matches", {"zzz", "main"}, {"x", "pg-main"}, true},
      {"empty allow-list", {}, {"pg"}, false},
      {"no names", {"pg"}, {}, false},
      {"empty name", {"pg"}, {""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(allow_list_matches(c.allow, c.names), c.matches) << c.name;
}

}  // namespace
