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

}  // namespace
