#include "kelvo/platform/percent.hpp"

#include <gtest/gtest.h>

#include <string>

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
