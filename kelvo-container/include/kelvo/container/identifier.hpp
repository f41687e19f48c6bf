// Unique names of dependency and component instances: a kind prefix, a slug of the configured identifier and
// a six-character base-36 suffix that is unique within the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::container {

// Lower-case, hyphen-separated slug: ASCII letters (lowered) and digits stay, every run of other characters
// (non-ASCII ones included) becomes one "-", and hyphens at both ends are dropped. Empty when the text holds
// no ASCII letter or digit.
std::string slugify(std::string_view text);

// prefix-slug-suffix (prefix-suffix when the slug is empty). An identifier whose last "-"-separated segment
// is six characters of 0-9 and a-z already carries a suffix and is returned unchanged. Thread-safe.
std::string unique_container_name(std::string_view prefix, std::string_view identifier);

// The six base-36 digits of n mod 36^6, most significant first, zero-padded.
std::string base36_suffix(std::uint64_t n);

}  // namespace kelvo::container
