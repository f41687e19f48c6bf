#include "boundary.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "kelvo.h"

namespace {

using kelvo::ffi::utf8_error;

struct Utf8Case {
  const char* name;
  std::string bytes;
  const char* error;  // null: valid
};

TEST(Utf8Check, ErrorTextsNameTheSequenceAndItsIndex) {
  const Utf8Case cases[] = {
      {"empty", "", nullptr},
      {"ascii", "kelvo", nullptr},
      {"two, three and four byte characters", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", nullptr},
      {"largest code point", "\xF4\x8F\xBF\xBF", nullptr},
      {"lone continuation byte", "ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"overlong lead byte C0", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"lead byte F5", "x\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"lead byte FF", "\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"two byte lead then ascii", "\xC3(", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"overlong three byte form", "\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"three byte sequence broken at its third byte", "ok\xE2\x82(",
       "invalid utf-8 sequence of 2 bytes from index 2"},
      {"four byte sequence broken at its fourth byte", "\xF0\x9F\x98!",
       "invalid utf-8 sequence of 3 bytes from index 0"},
      {"four byte sequence broken at its third byte", "\xF0\x9F!!",
       "invalid utf-8 sequence of 2 bytes from index 0"},
      {"above the last code point", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"input ends after a lead byte", "abc\xC3", "incomplete utf-8 byte sequence from index 3"},
      {"input ends inside a four byte sequence", "\xF0\x9F\x98",
       "incomplete utf-8 byte sequence from index 0"},
      {"input ends after a valid second byte", "\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"first fault wins", "\xC3\xA4\xFF\xC3", "invalid utf-8 sequence of 1 bytes from index 2"},
  };
  for (const auto& c : cases) {
    auto err = utf8_error(c.bytes);
    if (c.error == nullptr) {
      EXPECT_FALSE(err.has_value()) << c.name << ": " << *err;
    } else {
      ASSERT_TRUE(err.has_value()) << c.name;
      EXPECT_EQ(*err, c.error) << c.name;
    }
  }
}

TEST(ErrorSlot, StoresACopyOrTheNulReplacement) {
  char* slot = nullptr;
  kelvo::ffi::set_out_error(&slot, "reset: kelvo is already closed");
  ASSERT_NE(slot, nullptr);
  EXPECT_STREQ(slot, "reset: kelvo is already closed");
  kelvo_free_string(slot);

  slot = nullptr;
  kelvo::ffi::set_out_error(&slot, std::string("a\0b", 3));
  ASSERT_NE(slot, nullptr);
  EXPECT_STREQ(slot, "kelvo-ffi: error message contained NUL byte");
  kelvo_free_string(slot);

  slot = nullptr;
  kelvo::ffi::set_out_error_static(&slot, "kelvo_open: name must not be null");
  ASSERT_NE(slot, nullptr);
  EXPECT_STREQ(slot, "kelvo_open: name must not be null");
  kelvo_free_string(slot);

  slot = nullptr;
  kelvo::ffi::set_out_error(&slot, "");
  ASSERT_NE(slot, nullptr);
  EXPECT_STREQ(slot, "");
  kelvo_free_string(slot);

  // Without a slot nothing happens.
  kelvo::ffi::set_out_error(nullptr, "discarded");
  kelvo::ffi::set_out_error_static(nullptr, "discarded");
  kelvo_free_string(nullptr);
}

TEST(ErrorSlot, ClearOverwritesWithoutReadingTheOldText) {
  char held[] = "held by the host";
  char* slot = held;
  kelvo::ffi::clear_out_error(&slot);
  EXPECT_EQ(slot, nullptr);
  EXPECT_STREQ(held, "held by the host");
  kelvo::ffi::clear_out_error(nullptr);
}

struct NotAnException {};

TEST(AbortContainment, CatchesEveryPayloadWithItsText) {
  EXPECT_FALSE(kelvo::ffi::contain_abort([] {}).has_value());

  std::string built = "built at run time " + std::to_string(42);
  auto text = kelvo::ffi::contain_abort([&] { throw std::runtime_error(built); });
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "built at run time 42");

  text = kelvo::ffi::contain_abort([] { throw std::logic_error("fixed"); });
  EXPECT_EQ(text.value_or(""), "fixed");

  text = kelvo::ffi::contain_abort([] { throw NotAnException{}; });
  EXPECT_EQ(text.value_or(""), "unknown panic payload");

  text = kelvo::ffi::contain_abort([] { throw 7; });
  EXPECT_EQ(text.value_or(""), "unknown panic payload");

  EXPECT_EQ(kelvo::ffi::panic_message(nullptr), "unknown panic payload");
}

TEST(CopyText, RefusesInvalidUtf8) {
  EXPECT_EQ(kelvo::ffi::copy_text("").value_or("x"), "");
  EXPECT_EQ(kelvo::ffi::copy_text("n\xC3\xA4me").value_or(""), "n\xC3\xA4me");
  EXPECT_FALSE(kelvo::ffi::copy_text("bad\xFF").has_value());
}

}  // namespace
