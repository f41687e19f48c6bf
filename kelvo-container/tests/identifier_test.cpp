/*
 * Pins down how container names are built: text is reduced to a lower-case slug, a number is
 * written as six base-36 characters, and the two are joined behind a prefix unless the identifier
 * already ends in such a suffix. The slug and suffix tests compare fixed tables, while the naming
 * tests check shape and how successive draws relate. Those draws share one sequence within the
 * process, so the count-up test needs no other thread to draw between its calls.
 */
#include "kelvo/container/identifier.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kc = kelvo::container;

namespace {

// Takes digits and lower-case letters only, as nothing is validated. Each step shifts the value by
// one base-36 place: "000010" gives 1 * 36 + 0 = 36.
std::uint64_t parse_base36(const std::string& s) {
  std::uint64_t n = 0;
  for (char c : s) n = n * 36 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return n;
}

// The name must have at least six characters; with fewer, the unsigned subtraction wraps and
// substr throws.
std::string suffix_of(const std::string& name) {
  return name.substr(name.size() - 6);
}

}  // namespace

TEST(Slugify, Cases) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A hex escape swallows every hex digit after it, so a new row needs its literal split where a
  // letter from a to f follows one.
  const std::vector<Case> cases = {
      {"  Hello, World!  ", "hello-world"},
      {"a--b", "a-b"},
      {"\xC3\x84\xC3\x96\xC3\x9C", ""},  // ÄÖÜ
      {"MY_service.beta", "my-service-beta"},
      {"", ""},
      {"---", ""},
      {"__", ""},
      {"Orders DB", "orders-db"},
      {"\xC3\x84rger", "rger"},                   // Ärger
      {"caf\xC3\xA9 cr\xC3\xA8me", "caf-cr-me"},  // café crème: each non-ASCII run is one hyphen
      {"x\xE2\x82\xAC\xE2\x82\xACy", "x-y"},      // two euro signs in a row
      {"ABC123xyz", "abc123xyz"},
      {"-lead and trail-", "lead-and-trail"},
      {"tab\tand\nnewline", "tab-and-newline"},
  };
  for (const auto& c : cases) EXPECT_EQ(kc::slugify(c.in), c.want) << "input: " << c.in;
}

TEST(Base36Suffix, DigitsAndWrap) {
  struct Case {
    std::uint64_t n;
    std::string want;
  };
  // 36^6 is 2176782336, the first number that wraps to zeros. The last row takes its expected text
  // from the function itself, so it shows only that a number and its remainder agree.
  const std::vector<Case> cases = {
      {0, "000000"},
      {35, "00000z"},
      {36, "000010"},
      {36ULL * 36 * 36 * 36 * 36 * 36 - 1, "zzzzzz"},
      {36ULL * 36 * 36 * 36 * 36 * 36, "000000"},  // higher digits are dropped
      {UINT64_MAX, kc::base36_suffix(UINT64_MAX % 2176782336ULL)},
  };
  for (const auto& c : cases) EXPECT_EQ(kc::base36_suffix(c.n), c.want) << c.n;
}

TEST(UniqueContainerName, ShapeByIdentifier) {
  struct Case {
    std::string identifier;
    std::string expected_stem;  // the name before the six suffix characters
  };
  // When the slug is empty, the prefix is followed by a single hyphen, not two.
  const std::vector<Case> cases = {
      {"Orders DB", "kelvo-postgres-orders-db-"},
      {"\xC3\x84rger", "kelvo-postgres-rger-"},
      {"__", "kelvo-postgres-"},
      {"", "kelvo-postgres-"},
      {"Orders", "kelvo-postgres-orders-"},       // an upper-case letter: not a suffix
      {"order", "kelvo-postgres-order-"},         // five characters
      {"orderss", "kelvo-postgres-orderss-"},     // seven characters
      {"db-", "kelvo-postgres-db-"},              // empty last segment
      {"db-x9f2k_", "kelvo-postgres-db-x9f2k-"},  // an underscore in the last segment
  };
  const std::regex suffix("[0-9a-z]{6}");
  for (const auto& c : cases) {
    const std::string name = kc::unique_container_name("kelvo-postgres", c.identifier);
    // Stops the test on a wrong length, before suffix_of relies on it.
    ASSERT_EQ(name.size(), c.expected_stem.size() + 6) << c.identifier << " -> " << name;
    EXPECT_EQ(name.substr(0, c.expected_stem.size()), c.expected_stem) << c.identifier;
    EXPECT_TRUE(std::regex_match(suffix_of(name), suffix)) << name;
  }
}

TEST(UniqueContainerName, IdentifierWithSuffixIsKept) {
  // "orders" has no hyphen, so the whole identifier counts as its last segment. "-abcdef" keeps
  // the leading hyphen that slugify would strip, which shows that kept identifiers bypass it.
  for (const std::string id : {"orders", "db-x9f2ka", "kelvo-http-stub-00zz01", "a-b-000000", "-abcdef"}) {
    EXPECT_EQ(kc::unique_container_name("kelvo-http", id), id);
  }
  // A generated name passed in again stays unchanged.
  const std::string made = kc::unique_container_name("kelvo-kafka", "Broker One");
  EXPECT_EQ(kc::unique_container_name("kelvo-kafka", made), made);
}

TEST(UniqueContainerName, PrefixIsVerbatim) {
  const std::string name = kc::unique_container_name("Odd Prefix!", "x");
  // 14 is the 11 characters of the prefix plus the 3 of "-x-".
  EXPECT_EQ(name.substr(0, 14), "Odd Prefix!-x-");
}

TEST(UniqueContainerName, ConsecutiveCallsCountUpByOne) {
  const std::string a = kc::unique_container_name("kelvo-smtp", "mail");
  const std::string kept = kc::unique_container_name("kelvo-smtp", "abc123");  // does not advance
  const std::string b = kc::unique_container_name("kelvo-smtp", "mail");
  EXPECT_EQ(kept, "abc123");
  EXPECT_NE(a, b);
  const std::uint64_t modulus = 2176782336ULL;
  // The modulus covers a draw of "zzzzzz", which is followed by "000000".
  EXPECT_EQ((parse_base36(suffix_of(a)) + 1) % modulus, parse_base36(suffix_of(b)));
}

// A child forked after its parent drew a name draws names of its own, not the ones the parent draws next
// (with the parent's seed and count both would make the same containers' names).
TEST(UniqueContainerName, AForkedChildDrawsNamesOfItsOwn) {
  // Drawing before the fork makes the child inherit a sequence already in use.
  kc::unique_container_name("kelvo-postgres", "db");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string names;
    for (int i = 0; i < 3; ++i) names += kc::unique_container_name("kelvo-postgres", "db") + "\n";
    // Three names of 24 characters and a newline make 75 bytes, which fit in the pipe before the
    // parent reads. A failed write surfaces in the final count.
    ssize_t ignored = ::write(fds[1], names.data(), names.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's write end must be closed by now, or the read loop would never see end of file.
  std::set<std::string> parents;
  for (int i = 0; i < 3; ++i) parents.insert(kc::unique_container_name("kelvo-postgres", "db"));
  std::string childs;
  char buf[256];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) childs.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::size_t start = 0;
  int count = 0;
  for (std::size_t end; (end = childs.find('\n', start)) != std::string::npos; start = end + 1, ++count) {
    const std::string name = childs.substr(start, end - start);
    EXPECT_EQ(parents.count(name), 0u) << name << " is drawn by the parent too";
  }
  // Without this, a child that wrote nothing would pass, since the loop would compare no names.
  EXPECT_EQ(count, 3);
}

TEST(UniqueContainerName, ConcurrentCallersGetDistinctNames) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  // Sized up front so that each thread appends to its own element without a lock.
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&names, t] {
      for (int i = 0; i < kPerThread; ++i)
        names[t].push_back(kc::unique_container_name("kelvo-temporal", "t"));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : names) all.insert(v.begin(), v.end());
  // A repeated name would leave the set smaller than 8 * 500 = 4000.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}
