/*
 * Runs tables of inputs and expected outputs through the encoder and the decoder, then sends one
 * byte string through both.
 */
#include "kelvo/platform/percent.hpp"

#include <gtest/gtest.h>

#include <string>

// The encoder works on bytes, so the two-byte character becomes two escapes, and a NUL inside the
// text is escaped like the others.
TEST(PercentEncode, KeepsTheUnreservedBytesAndEncodesEveryOther) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"postgres:18-bookworm", "postgres%3A18-bookworm"},
      {"a/b c", "a%2Fb%20c"},
      {"x?y&z=w#", "x%3Fy%26z%3Dw%23"},
      {"p@ss:w/rd%", "p%40ss%3Aw%2Frd%25"},
      {"a b'c\"d;e", "a%20b%27c%22d%3Be"},
      {"\xc3\xa4", "%C3%A4"},
      {std::string("a\0b", 3), "a%00b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kelvo::percent_encode(c.in), c.out) << c.in;
}

// Hex digits count in either case, and a malformed escape comes back as it was instead of failing.
TEST(PercentDecode, DecodesWhatIsEscapedAndKeepsWhatIsNot) {
  struct Case {
    std::string in;
    bool plus_as_space;
    std::string out;
  } cases[] = {
      {"a%20b%2Fc%3d", false, "a b/c="},
      {"%C3%a4", false, "\xc3\xa4"},
      {"%00", false, std::string("\0", 1)},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"100%", false, "100%"},      // no digits after it
      {"%4", false, "%4"},          // one digit only, at the end
      {"%4g%%41", false, "%4g%A"},  // not hex, then a "%" before an escape
      {"%", false, "%"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kelvo::percent_decode(c.in, c.plus_as_space), c.out) << c.in;
  // What the encoder writes comes back whole.
  const std::string bytes = std::string("p@ss w/rd\0%+\xff", 13);
  // The string is built with its length of 13, so the NUL and the '%', '+' and 0xFF after it take
  // part.
  EXPECT_EQ(kelvo::percent_decode(kelvo::percent_encode(bytes)), bytes);
}
