// The dependencies' readiness wait: the address first (the "not yet" event while there is none), then the
// probe with what is left of the budget, and the two failure texts.
#include "kelvo/core/readiness.hpp"

#include <atomic>

#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "test_support.hpp"

namespace kelvo::core_tests {
namespace {

constexpr std::string_view kTarget = "kelvo_test::kind";

// A probe that records what it was given and answers with `answer`.
class RecordingProbe final : public ReadinessProbe {
 public:
  explicit RecordingProbe(Result<void> answer) : answer_(std::move(answer)) {}
  // The call is recorded before the answer is given, so a failing probe leaves an entry too, and
  // tests can count failed checks.
  awaitable<Result<void>> check(std::string identifier, std::string target,
                                std::uint64_t timeout_ms) const override {
    calls.push_back({std::move(identifier), std::move(target), timeout_ms});
    co_return answer_;
  }
  struct Call {
    std::string identifier;
    std::string target;
    std::uint64_t timeout_ms;
  };
  // Mutable because check() is const in the interface yet has to append here.
  mutable std::vector<Call> calls;

 private:
  Result<void> answer_;
};

// Only the budget differs between the tests; the name and texts fixed here reappear in the
// expected strings below, so change both together.
ProbeWait wait_of(std::chrono::milliseconds budget) {
  return ProbeWait(kTarget, "kelvo-kind-x", "Kind", "kind did not become ready", "kind address not ready yet",
                   events::field("reason", "kind address not available yet"), budget, 20ms);
}

// Drives the operation to its end and yields the Abort's text. Any other exception passes through
// and fails the test, and the marker keeps a normal completion apart from an Abort with an empty
// text.
std::string abort_text(rt::Runtime& runtime, awaitable<void> op) {
  try {
    rt::block_on(runtime, std::move(op));
  } catch (const Abort& e) {
    return e.what();
  }
  return "<no abort>";
}

TEST(ReadinessWait, PollsForTheAddressThenChecksItWithTheTimeLeft) {
  rt::Runtime runtime;
  kt::EventCapture capture;
  RecordingProbe probe(Result<void>{});
  int asked = 0;
  auto address = [&]() -> std::optional<std::string> {
    // Calls one and two find no address and the third does, which gives three asks and two "not
    // ready yet" events.
    if (++asked < 3) return std::nullopt;
    return "127.0.0.1:9";
  };
  rt::block_on(runtime, wait_until_probe_passes(probe, address, wait_of(30000ms)));
  EXPECT_EQ(asked, 3);
  ASSERT_EQ(probe.calls.size(), 1u);
  EXPECT_EQ(probe.calls[0].identifier, "kelvo-kind-x");
  EXPECT_EQ(probe.calls[0].target, "127.0.0.1:9");
  EXPECT_LE(probe.calls[0].timeout_ms, 30000u);
  // The lower bound leaves 5000ms for the two pauses and a slow machine, while still showing that
  // the probe gets nearly the whole budget.
  EXPECT_GT(probe.calls[0].timeout_ms, 25000u);
  EXPECT_EQ(capture.lines(kTarget),
            std::vector<std::string>(2,
                                     "kind address not ready yet | dependency=\"kelvo-kind-x\", "
                                     "reason=\"kind address not available yet\""));
}

TEST(ReadinessWait, AFailedCheckAndAnAddressThatNeverComesAbortWithTheirTexts) {
  rt::Runtime runtime;
  RecordingProbe failing(make_error("refused"));
  EXPECT_EQ(
      abort_text(runtime, wait_until_probe_passes(
                              failing, [] { return std::optional<std::string>("h:1"); }, wait_of(5000ms))),
      "[Kind-kelvo-kind-x] readiness check failed: refused");
  EXPECT_EQ(failing.calls.size(), 1u);  // a failed check is not retried: the probe retries itself

  // This probe would pass if asked, so the abort can only come from the missing address.
  RecordingProbe unused(Result<void>{});
  // Read before the wait starts, so the measured time includes the full 200ms budget; there is no
  // upper bound, which would depend on machine load.
  const auto began = rt::Clock::now();
  EXPECT_EQ(abort_text(runtime, wait_until_probe_passes(
                                    unused, [] { return std::optional<std::string>(); }, wait_of(200ms))),
            "[Kind-kelvo-kind-x] kind did not become ready within 200ms");
  EXPECT_GE(rt::Clock::now() - began, 200ms);
  EXPECT_TRUE(unused.calls.empty());
}

}  // namespace
}  // namespace kelvo::core_tests
