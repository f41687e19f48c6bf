#include "kelvo/container/identifier.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>

#include "kelvo/platform/per_process.hpp"

namespace kelvo::container {
namespace {

constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

bool is_lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Wall-clock nanoseconds since the epoch XOR (process id << 32), computed at its first use in each process:
// a forked child draws names of its own, not the ones its parent draws next.
struct Seed {
  std::uint64_t value = [] {
    using namespace std::chrono;
    const auto since_epoch = system_clock::now().time_since_epoch();
    std::uint64_t t = 0;
    if (since_epoch.count() > 0) {
      const auto secs = duration_cast<seconds>(since_epoch);
      const auto nanos = duration_cast<nanoseconds>(since_epoch - secs);
      t = static_cast<std::uint64_t>(secs.count()) * 1'000'000'000ULL +
          static_cast<std::uint64_t>(nanos.count());
    }
    const auto pid = static_cast<std::uint32_t>(::getpid());
    return t ^ (static_cast<std::uint64_t>(pid) << 32);
  }();
};

std::uint64_t identifier_seed() {
  static kelvo::process::PerProcess<Seed> seed;
  return seed.get().value;
}

std::atomic<std::uint64_t> identifier_counter{0};

}  // namespace

std::string slugify(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool previous_separator = false;
  // Every byte of a multi-byte UTF-8 character is >= 0x80 and lands in the separator branch, so a run of
  // non-ASCII characters collapses to one "-" exactly as decoding it first would.
  for (char raw : text) {
    char c = raw;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (is_lower_alnum(c)) {
      out.push_back(c);
      previous_separator = false;
    } else if (!previous_separator) {
      out.push_back('-');
      previous_separator = true;
    }
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::string base36_suffix(std::uint64_t n) {
  std::array<char, 6> digits{};
  for (int k = 5; k >= 0; --k) {
    digits[static_cast<std::size_t>(k)] = kAlphabet[n % 36];
    n /= 36;
  }
  return std::string(digits.data(), digits.size());
}

std::string unique_container_name(std::string_view prefix, std::string_view identifier) {
  const auto dash = identifier.rfind('-');
  const auto last_segment = dash == std::string_view::npos ? identifier : identifier.substr(dash + 1);
  if (last_segment.size() == 6) {
    bool suffixed = true;
    for (char c : last_segment) suffixed = suffixed && is_lower_alnum(c);
    if (suffixed) return std::string(identifier);
  }

  const std::string slug = slugify(identifier);
  const std::uint64_t n = identifier_seed() + identifier_counter.fetch_add(1, std::memory_order_relaxed);
  std::string name(prefix);
  name += '-';
  if (!slug.empty()) {
    name += slug;
    name += '-';
  }
  name += base36_suffix(n);
  return name;
}

}  // namespace kelvo::container
