/*
 * Turns a nanosecond count into the short text of duration fields. The largest unit with a whole
 * part of at least 1 is chosen, and the remainder is written exactly, without rounding. Nothing is
 * larger than the second: an hour is "3600s".
 */
#include <fmt/format.h>

#include "kelvo/platform/events.hpp"

namespace kelvo::events {
namespace {
// whole units, then a point and the fraction without trailing zeros when one remains
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int digits, std::string_view unit) {
  std::string out = fmt::format("{}", whole);
  if (frac != 0) {
    // Padding keeps the leading zeros: 1,000,001 ns leaves a remainder of 1, padded to 000001,
    // hence "1.000001ms".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += unit;
  return out;
}
}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  if (ns >= 1'000'000'000ULL) return with_fraction(ns / 1'000'000'000ULL, ns % 1'000'000'000ULL, 9, "s");
  if (ns >= 1'000'000ULL) return with_fraction(ns / 1'000'000ULL, ns % 1'000'000ULL, 6, "ms");
  if (ns >= 1'000ULL) return with_fraction(ns / 1'000ULL, ns % 1'000ULL, 3, "\xC2\xB5s");
  return fmt::format("{}ns", ns);
}

}  // namespace kelvo::events
