#include "kelvo/platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kelvo::base64::Alphabet;
using kelvo::base64::DecodeRules;

// The test vectors of RFC 4648 section 10, both ways, and the two characters the alphabets differ in.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string bytes;
    std::string padded;
    std::string unpadded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf\0", 4), "+/+/AA==", "-_-_AA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelvo::base64::encode(c.bytes), c.padded) << c.padded;
    EXPECT_EQ(kelvo::base64::encoded_size(c.bytes.size(), true), c.padded.size()) << c.padded;
    EXPECT_EQ(kelvo::base64::encoded_size(c.bytes.size(), false), c.unpadded.size()) << c.padded;
    EXPECT_EQ(kelvo::base64::decode(c.padded, {}), c.bytes) << c.padded;
    if (c.bytes.size() != 4) continue;
    EXPECT_EQ(kelvo::base64::encode(c.bytes, Alphabet::url, false), c.unpadded);
    EXPECT_EQ(kelvo::base64::decode(c.unpadded, {Alphabet::url, false, false}), c.bytes);
  }
}

TEST(Base64, DecodesOnlyWhatTheRulesAccept) {
  const DecodeRules pem{Alphabet::standard, true, true};
  const DecodeRules strict_url{Alphabet::url, false, false};
  struct Case {
    const char* text;
    DecodeRules rules;
    bool accepted;
  };
  const Case cases[] = {
      {"Zm9v\r\nYmE=\n", pem, true},
      {" Zm 9v\tYg =\n=", pem, true},  // blanks anywhere, even between the "=" signs
      {"Zm9vYmE=", {}, true},
      {"Zm9v\nYmE=", {}, false},  // line breaks only where the rules skip them
      {"Zm9vYmE", pem, false},    // padding missing
      {"Zm9vYg=", pem, false},    // one "=" short
      {"Zm9vYmE==", pem, false},  // one too many
      {"Zg===", pem, false},
      {"Zg==Zg==", pem, false},  // text after the padding
      {"Z===", pem, false},
      {"Zh==", pem, false},  // bits set below the last byte
      {"Zm9=", pem, false},
      {"Zm9v-_", pem, false},  // the other alphabet
      {"Zg", strict_url, true},
      {"Zg==", strict_url, false},
      {"Z", strict_url, false},  // one character into a quantum
      {"Zm9vY", strict_url, false},
      {"Zh", strict_url, false},
      {"Zm+v", strict_url, false},
      {"Zm9 v", strict_url, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kelvo::base64::decode(c.text, c.rules).has_value(), c.accepted) << c.text;
  }
}

}  // namespace
