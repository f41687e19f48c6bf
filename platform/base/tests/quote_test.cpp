/*
 * Checks the quoted form with the default options, then one text under three settings, where only
 * NUL and DEL may come out differently.
 */
#include "kelvo/platform/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndEveryControlCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : {
           Case{"", "\"\""},
           Case{"plain text", "\"plain text\""},
           Case{"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
           Case{"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
           Case{std::string("nul\0end", 7), "\"nul\\0end\""},
           Case{"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
           Case{"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
       }) {
    EXPECT_EQ(kelvo::debug_quoted(c.in), c.out) << c.out;
  }
}

TEST(DebugQuoted, NulAndDelCanBeWrittenAsAPeersMessageIs) {
  // The length 7 keeps what follows the NUL; built from the bare literal, the string would end
  // after "a".
  const std::string text("a\0b\x7f\x01\n\"", 7);
  EXPECT_EQ(kelvo::debug_quoted(text), "\"a\\0b\\u{7f}\\u{1}\\n\\\"\"");
  EXPECT_EQ(kelvo::debug_quoted(text, {.nul_escape = false, .quote_del = false}),
            "\"a\\u{0}b\x7f\\u{1}\\n\\\"\"");
  EXPECT_EQ(kelvo::debug_quoted(text, {.nul_escape = false}), "\"a\\u{0}b\\u{7f}\\u{1}\\n\\\"\"");
}

}  // namespace
