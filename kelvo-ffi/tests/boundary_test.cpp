/*
 * Checks the helpers that carry errors and text across the C boundary: storing and clearing the
 * error slot, turning thrown values into text, and copying UTF-8 input. Stored texts are released
 * through kelvo_free_string, as a host would do.
 */
#include "boundary.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "kelvo.h"

namespace {

TEST(ErrorSlot, StoresACopyOrTheNulReplacement) {
  char* slot = nullptr;
  kelvo::ffi::set_out_error(&slot, "reset: kelvo is already closed");
  ASSERT_NE(slot, nullptr);
  EXPECT_STREQ(slot, "reset: kelvo is already closed");
  kelvo_free_string(slot);

  slot = nullptr;
  // The explicit length 3 keeps the embedded NUL; built from the bare literal, the string would
  // end after "a" and the replacement text would not be exercised.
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
  // An empty message still gives a non-null slot, so a host can tell it from no error.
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
  // The slot points at an array on the stack, so a clear that freed the old pointer would be
  // invalid here.
  char* slot = held;
  kelvo::ffi::clear_out_error(&slot);
  EXPECT_EQ(slot, nullptr);
  EXPECT_STREQ(held, "held by the host");
  kelvo::ffi::clear_out_error(nullptr);
}

// Has no std::exception base, so there is no what() to take a text from.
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
  // C3 A4 is a valid two-byte sequence for U+00E4, while the FF below can occur nowhere in UTF-8.
  EXPECT_EQ(kelvo::ffi::copy_text("n\xC3\xA4me").value_or(""), "n\xC3\xA4me");
  EXPECT_FALSE(kelvo::ffi::copy_text("bad\xFF").has_value());
}

}  // namespace
