/*
 * Checks the UTF-8 reader and the white-space trimming by running tables of byte strings through
 * them. In the first test each row goes through validation, repair into a new string, repair in
 * place and a decoding loop, and the results must agree on where faults lie and how long they are.
 * The second test sends boundary code points out to bytes and back. The last two compare trimmed
 * text with the expected remainder, including malformed bytes that must survive. The tests share
 * only a constant string, so they can run in any order.
 */
#include "kelvo/platform/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace utf8 = kelvo::utf8;

// A std::string, not a bare literal, so that table rows can join it with + to literals and to
// itself.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// One table for every reader of bytes: the refusing one (the error text) and the repairing one (one U+FFFD
// per maximal invalid subpart) must agree on where a fault begins and how far it reaches.
struct Case {
  const char* name;
  // Filled from literals, which end at the first NUL, so a row with an embedded zero byte would
  // need an explicit length.
  std::string bytes;
  const char* error;  // null: valid
  std::string repaired;
};

TEST(Utf8, ErrorTextsAndRepairAgreeOnEveryFault) {
  // A fault spans the bytes that could still begin a valid character. F0 9F 98 followed by "!" is
  // one fault of three bytes and gives one U+FFFD. F4 allows only 80 to 8F next, so in F4 90 80 80
  // it is a fault alone, and the three bytes left are one each: four U+FFFD.
  const Case cases[] = {
      {"empty", "", nullptr, ""},
      {"ascii", "kelvo", nullptr, "kelvo"},
      {"ascii longer than a word", "a fairly long line of text", nullptr, "a fairly long line of text"},
      {"two, three and four byte characters", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", nullptr,
       "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"largest code point", "\xF4\x8F\xBF\xBF", nullptr, "\xF4\x8F\xBF\xBF"},
      {"the replacement character itself", "a" + R, nullptr, "a" + R},
      {"lone continuation byte", "ab\x80", "invalid utf-8 sequence of 1 bytes from index 2", "ab" + R},
      {"overlong lead byte C0", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", R + R},
      {"lead byte F5", "x\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1",
       "x" + R + R + R + R},
      {"lead byte FF", "\xFF", "invalid utf-8 sequence of 1 bytes from index 0", R},
      {"two byte lead then ascii", "\xC3(", "invalid utf-8 sequence of 1 bytes from index 0", R + "("},
      {"overlong three byte form", "\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       R + R + R},
      {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R},
      {"three byte sequence broken at its third byte", "ok\xE2\x82(",
       "invalid utf-8 sequence of 2 bytes from index 2", "ok" + R + "("},
      {"four byte sequence broken at its fourth byte", "\xF0\x9F\x98!",
       "invalid utf-8 sequence of 3 bytes from index 0", R + "!"},
      {"four byte sequence broken at its third byte", "\xF0\x9F!!",
       "invalid utf-8 sequence of 2 bytes from index 0", R + "!!"},
      {"above the last code point", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       R + R + R + R},
      {"input ends after a lead byte", "abc\xC3", "incomplete utf-8 byte sequence from index 3", "abc" + R},
      {"input ends inside a four byte sequence", "\xF0\x9F\x98",
       "incomplete utf-8 byte sequence from index 0", R},
      {"input ends after a valid second byte", "\xE2\x82", "incomplete utf-8 byte sequence from index 0", R},
      {"first fault wins, every fault is repaired", "\xC3\xA4\xFF\xC3",
       "invalid utf-8 sequence of 1 bytes from index 2", "\xC3\xA4" + R + R},
      {"fault after a run of ascii words", "0123456789abcdef\x80",
       "invalid utf-8 sequence of 1 bytes from index 16", "0123456789abcdef" + R},
  };
  for (const auto& c : cases) {
    auto err = utf8::validation_error(c.bytes);
    EXPECT_EQ(utf8::is_valid(c.bytes), c.error == nullptr) << c.name;
    if (c.error == nullptr) {
      // The message is evaluated only when the check fails, which is when err holds a text, so
      // *err is never read while empty.
      EXPECT_FALSE(err.has_value()) << c.name << ": " << *err;
    } else {
      // ASSERT, since the next line dereferences err; a failure here leaves the whole test and
      // skips the remaining rows.
      ASSERT_TRUE(err.has_value()) << c.name;
      EXPECT_EQ(*err, c.error) << c.name;
    }
    EXPECT_EQ(utf8::to_valid(c.bytes), c.repaired) << c.name;
    std::string in_place = c.bytes;
    utf8::make_valid(in_place);
    EXPECT_EQ(in_place, c.repaired) << c.name;

    // Decoding walks the same sequences: a valid character gives its code point, which encodes back to its
    // bytes; a fault gives U+FFFD.
    std::string decoded;
    // No increment in the header: decode() moves pos past what it read.
    for (std::size_t pos = 0; pos < c.bytes.size();) {
      const std::size_t start = pos;
      const utf8::Decoded d = utf8::decode(c.bytes, pos);
      // Without progress the loop would never end, so this one must stop the test.
      ASSERT_GT(pos, start) << c.name;
      EXPECT_EQ(d.valid, utf8::sequence_at(c.bytes, start).valid) << c.name;
      if (d.valid) {
        std::string again;
        utf8::append(again, d.code_point);
        EXPECT_EQ(again, c.bytes.substr(start, pos - start)) << c.name;
      } else {
        EXPECT_EQ(static_cast<std::uint32_t>(d.code_point), 0xFFFDu) << c.name;
      }
      // Faults are appended too, so decoded matches the repaired text only if each fault is passed
      // in one step: E2 82 taken as two steps would give two U+FFFD.
      utf8::append(decoded, d.code_point);
    }
    EXPECT_EQ(decoded, c.repaired) << c.name;
  }
}

TEST(Utf8, DecodesCodePointsAtTheEdgesOfEachWidth) {
  // Neighbours on both sides of each change of length (0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
  // 0x10000), the two values around the surrogate gap, and both ends of the range.
  const std::vector<char32_t> edges = {0x0,    0x7F,   0x80,   0x7FF,   0x800,
                                       0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  for (char32_t cp : edges) {
    std::string bytes;
    utf8::append(bytes, cp);
    std::size_t pos = 0;
    const utf8::Decoded d = utf8::decode(bytes, pos);
    EXPECT_TRUE(d.valid) << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(static_cast<std::uint32_t>(d.code_point), static_cast<std::uint32_t>(cp));
    EXPECT_EQ(pos, bytes.size());
  }
}

TEST(UnicodeWhitespace, TrimsBothEnds) {
  struct Case {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"  pg  ", "pg"},
      {"\t\n\v\f\r pg", "pg"},
      {"\xC2\x85pg\xC2\xA0", "pg"},
      {"\xE3\x80\x80pg main\xE2\x80\xA8\xE2\x80\xA9", "pg main"},
      {"\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9Fx\xE1\x9A\x80", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {" \xFF ", "\xFF"},
  };
  // Blanks inside the text stay ("pg main"), and an invalid byte ends the trimming like a letter:
  // of " \xFF " only the FF is left.
  for (const auto& c : cases) EXPECT_EQ(utf8::trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(UnicodeWhitespace, TrimsTheEndOnly) {
  // A0 and 80 also end real blanks (C2 A0, E3 80 80), so judging by the last byte alone would cut
  // too much. In "bad \xA0" the stray byte stays and also keeps the space before it.
  struct Case {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"  pg \r\n", "  pg"},
      {"pg\xE3\x80\x80\xC2\xA0", "pg"},
      {"bad \xA0", "bad \xA0"},            // a stray continuation byte is no white space
      {"cut \xE3\x80", "cut \xE3\x80"},    // nor is a character the text ends inside
      {"long \xC0\xA0", "long \xC0\xA0"},  // nor an overlong form of a blank
      {" \n\t", ""},
      {"", ""},
  };
  // Leading blanks must remain: "  pg \r\n" loses its last three characters and keeps the first
  // two.
  for (const auto& c : cases) EXPECT_EQ(utf8::trim_trailing_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
