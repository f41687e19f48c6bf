/*
 * Checks the text of durations around the change of each unit and that negative ones become zero.
 * Nothing is rounded up: 999,999,999 ns stays "999.999999ms".
 */
#include <gtest/gtest.h>

#include "kelvo/platform/events.hpp"

namespace ev = kelvo::events;
using namespace std::chrono_literals;

TEST(Duration, TextForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1ms, "1ms"},
      {1250us, "1.25ms"},
      {1'000'001ns, "1.000001ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {2'000'000'001ns, "2.000000001s"},
      {3600s, "3600s"},
      {-5ns, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(ev::format_duration(c.d), c.text) << c.d.count();
}

TEST(Duration, ElapsedIsZeroWhenClockGoesBack) {
  using C = std::chrono::steady_clock;
  // One reading is the base of both calls, so the 5 ms are exact and no real time is measured.
  auto t = C::now();
  EXPECT_EQ(ev::elapsed<C>(t + 5ms, t).value, "0ns");
  EXPECT_EQ(ev::elapsed<C>(t, t + 5ms).value, "5ms");
}
