// The LocalStack dependency against the Docker engine and the local stand-in image (and its fault tags):
// provisioning looked at from outside with boto3, soft reset, playbooks, hard reset, and the faults that must
// fail a start or a reset with their texts instead of passing or hanging.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "kelvo/localstack/lambda_zip.hpp"
#include "kelvo/localstack/localstack_dependency.hpp"
#include "kelvo/localstack/managed_playbook.hpp"
#include "kelvo/localstack/playbook.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace kelvo::localstack {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Drives one coroutine to its end on the calling thread. The context lives for this call only, so
// work must not be left on it for later.
template <class T>
T run_sync(awaitable<T> op) {
  boost::asio::io_context io;
  // use_future carries an exception out of the coroutine into the future, and get() below rethrows
  // it in the test.
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return f.get();
}

// Gives the exception's text for comparison. When nothing is thrown, the marker text makes the
// expectation fail with a readable message.
std::string abort_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no abort>";
}

// Returns standard output without trailing newlines and spaces. The exit status is dropped and
// standard error is not captured, so a command whose errors matter must redirect them itself.
std::string shell(const std::string& cmd) {
  std::array<char, 4096> buf{};
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  while (f && fgets(buf.data(), buf.size(), f)) out += buf.data();
  if (f) pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A single quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
// added and the string reopened: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// boto3 through the check script.
std::string aws(const std::string& endpoint, const std::string& args) {
  // The arguments are left unquoted on purpose of splitting: "send orders one" reaches the script
  // as three words. Standard error is merged in, so a script failure shows up in the compared
  // text.
  return shell(fmt::format("/usr/bin/python3 {} {} {} 2>&1", KELVO_AWS_CHECK, quote(endpoint), args));
}

// Six characters from an alphabet of 36 keep container names of parallel or repeated runs apart.
// The generator is static, so successive calls continue one sequence.
std::string suffix() {
  static std::mt19937_64 rng(std::random_device{}());
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 6; ++i) s += alphabet[rng() % 36];
  return s;
}

// The -a option counts stopped containers too. The name filter matches parts of names, hence the
// anchors at both ends; Docker stores names with a leading slash.
bool container_exists(const std::string& name) {
  return !shell("docker ps -aq --filter name=^/" + name + "$").empty();
}

struct SourceTree {
  fs::path dir;
  SourceTree() {
    std::string pattern = (fs::temp_directory_path() / "kelvo-ls-src-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string.
    dir = ::mkdtemp(pattern.data());
    fs::create_directories(dir / "pkg");
    std::ofstream(dir / "handler.py") << "def handle(event, context):\n    return {'ok': True}\n";
    std::ofstream(dir / "pkg" / "data.txt") << "payload\n";
  }
  ~SourceTree() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

config::EventRuleTargetConfig queue_target(std::string id, std::string queue) {
  return {std::move(id),
          config::EventRuleTargetKind{config::EventRuleTargetKind::SqsQueue{std::move(queue)}}};
}

// Sets a Docker context but no container layer or probe, so build() makes the default ones and the
// tests run against a real container.
std::unique_ptr<LocalstackDependency> make(const std::string& identifier, const std::string& tag,
                                           Resources resources, std::vector<std::string> services = {}) {
  LocalstackDependencyBuilder b(identifier);
  b.image_tag = tag;
  b.services = std::move(services);
  b.resources = std::move(resources);
  b.docker = docker::DockerContext::from_env();
  return std::move(b).build();
}

std::string base64_sha256(const std::string& bytes) {
  const fs::path file = fs::temp_directory_path() / ("kelvo-ls-zip-" + suffix());
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // Python opens the file.
  std::ofstream(file, std::ios::binary) << bytes;
  auto out = shell(
      "/usr/bin/python3 -c 'import base64,hashlib,sys; print(base64.b64encode(hashlib.sha256("
      "open(sys.argv[1],\"rb\").read()).digest()).decode())' " +
      file.string());
  fs::remove(file);
  return out;
}

TEST(LocalstackDocker, ProvisionsResetsRunsPlaybooksAndRestarts) {
  SourceTree src;
  Resources r;
  r.queues = {{"orders", false}, {"audit.fifo", true}};
  r.event_buses = {"kelvo-bus"};
  // The environment is a list of pairs, and MODE appears twice to show that a repeated key does
  // not make the creation fail.
  r.lambdas = {{"fn", "python3.12", "handler.handle", src.dir.string(),
                std::vector<std::pair<std::string, std::string>>{{"MODE", "a"}, {"MODE", "b"}}}};
  r.event_rules = {{"to-orders",
                    std::string("kelvo-bus"),
                    R"({"source":["kelvo.test"]})",
                    {queue_target("t1", "orders")}}};
  auto d = make("ls-main-" + suffix(), "4.14.0", r, {"sqs", "events", "lambda"});
  // Kept now because the final check needs the name after the container is gone.
  const std::string container = d->effective_container_name();
  run_sync(d->start());
  ASSERT_TRUE(d->endpoint());
  const std::string endpoint = *d->endpoint();

  EXPECT_EQ(aws(endpoint, "queues"), "audit.fifo\norders");
  EXPECT_THAT(aws(endpoint, "buses"), HasSubstr("kelvo-bus"));
  EXPECT_EQ(aws(endpoint, "targets to-orders kelvo-bus"), "t1");
  EXPECT_EQ(d->queue_urls().size(), 2u);
  EXPECT_THAT(d->queue_arns().at("orders"), HasSubstr(":orders"));
  auto zip = zip_lambda_source(src.dir.string());
  ASSERT_TRUE(zip) << zip.error();
  // Compares the hash of the uploaded code with that of an archive packed again here. This works
  // because the same tree gives the same bytes.
  EXPECT_EQ(aws(endpoint, "code-sha fn"), base64_sha256(*zip));

  // An event on the bus reaches the rule's queue.
  EXPECT_EQ(aws(endpoint, "put-event kelvo-bus kelvo.test Ping"), "0");
  EXPECT_THAT(aws(endpoint, "receive orders 10"), HasSubstr("kelvo.test"));

  // Soft reset empties every queue.
  aws(endpoint, "send orders one");
  aws(endpoint, "send audit.fifo two");
  // Shows that the message had arrived, so that the zero after the reset means it was removed.
  EXPECT_EQ(aws(endpoint, "count audit.fifo"), "1");
  run_sync(d->soft_reset());
  EXPECT_EQ(aws(endpoint, "count orders"), "0");
  EXPECT_EQ(aws(endpoint, "count audit.fifo"), "0");

  // A playbook purges when it runs and again when it is released.
  ManagedLocalstackPlaybook managed("pb", std::string(d->id()));
  aws(endpoint, "send orders three");
  std::array<Dependency*, 1> roots{d.get()};
  auto playbook = run_sync(managed.run(std::span<Dependency* const>(roots)));
  // "three" was sent before run(), so its absence comes from the purge at the start; "four", sent
  // next, can only be removed by the release.
  EXPECT_EQ(aws(endpoint, "count orders"), "0");
  aws(endpoint, "send orders four");
  playbook->release();
  EXPECT_EQ(aws(endpoint, "count orders"), "0");

  // A playbook of the old container does not purge the queues of the restarted one.
  auto stale = run_sync(managed.run(std::span<Dependency* const>(roots)));
  // The old container is replaced while stale still holds its URLs and generation. The resources
  // are provisioned again, and the endpoint has to be read again below.
  run_sync(d->hard_reset());
  ASSERT_TRUE(d->endpoint());
  const std::string restarted = *d->endpoint();
  EXPECT_EQ(aws(restarted, "queues"), "audit.fifo\norders");
  EXPECT_EQ(aws(restarted, "code-sha fn"), base64_sha256(*zip));
  aws(restarted, "send orders five");
  stale->release();
  // "five" survives because the generation held by stale has expired, so its cleanup returns
  // before purging anything.
  EXPECT_EQ(aws(restarted, "count orders"), "1");

  run_sync(d->stop());
  EXPECT_FALSE(d->endpoint());
  EXPECT_FALSE(container_exists(container));
  EXPECT_EQ(abort_text([&] { (void)run_sync(managed.run(std::span<Dependency* const>(roots))); }),
            "LocalstackDependency must be started before configuring a Playbook");
}

TEST(LocalstackDocker, SoftResetTriesEveryQueueThenFails) {
  Resources r;
  r.queues = {{"a", false}, {"b", false}};
  auto d = make("ls-purge-" + suffix(), "4.14.0-purge-refused", r);
  // Starting succeeds with this image tag, since provisioning creates queues but does not purge
  // them.
  run_sync(d->start());
  const std::string endpoint = *d->endpoint();
  EXPECT_EQ(abort_text([&] { run_sync(d->soft_reset()); }),
            fmt::format("[Localstack-{}] soft reset failed: sqs purge queue failed: service error", d->id()));
  // The playbook's run reports the first queue it could not purge.
  ManagedLocalstackPlaybook managed("refused", std::string(d->id()));
  std::array<Dependency*, 1> roots{d.get()};
  // The prefix stops before the queue name, so the check does not depend on which of the two
  // queues is tried first.
  EXPECT_THAT(abort_text([&] { (void)run_sync(managed.run(std::span<Dependency* const>(roots))); }),
              StartsWith("[LocalstackPlaybook-refused] purge queue "));
  run_sync(d->stop());
}

TEST(LocalstackDocker, AnUnansweredPurgeTimesOut) {
  Resources r;
  // One queue keeps the time bound below meaningful: purges are awaited one after another, so two
  // unanswered ones could take 60 seconds.
  r.queues = {{"q", false}};
  auto d = make("ls-hang-" + suffix(), "4.14.0-hang-purge", r);
  run_sync(d->start());
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(abort_text([&] { run_sync(d->soft_reset()); }),
            fmt::format("[Localstack-{}] soft reset failed: sqs purge queue failed: request has timed out",
                        d->id()));
  // The request limit is 30 seconds, which leaves 10 for everything else in the reset.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(40));
  run_sync(d->stop());
}

TEST(LocalstackDocker, StartFailuresCarryTheirTexts) {
  SourceTree src;
  struct Case {
    std::string tag;
    Resources resources;
    std::string expected;  // after "[Localstack-<id>] "
  };
  Resources rejected;
  rejected.queues = {{"q", false}};
  rejected.event_rules = {{"r", std::nullopt, R"({"source":["x"]})", {queue_target("t1", "q")}}};
  Resources failed;
  failed.lambdas = {{"fn", "python3.12", "handler.handle", src.dir.string(), std::nullopt}};
  Resources unknown;
  // No queue named "missing" is declared, so the lookup in provision_resources fails before the
  // rule is sent. That is why this case runs on the plain image tag.
  unknown.event_rules = {{"r", std::nullopt, R"({"source":["x"]})", {queue_target("t1", "missing")}}};
  const std::vector<Case> cases = {
      {"4.14.0-put-targets-rejected", rejected,
       "event rule create failed for r: eventbridge put_targets failed: 1 of 1 targets rejected (t1: "
       "ConcurrentModificationException)"},
      {"4.14.0-lambda-failed", failed, "lambda create failed for fn: lambda fn entered Failed state: "},
      {"4.14.0-lambda-failed-no-reason", failed,
       "lambda create failed for fn: lambda fn entered Failed state: no state_reason from get_function"},
      {"4.14.0", unknown, "event rule r references unknown queue missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto d = make("ls-fail-" + suffix(), c.tag, c.resources);
    // The name is worked out from the settings, so it is available even though start() is about to
    // fail.
    const std::string container = d->effective_container_name();
    // Only the beginning is compared, because one of the expected texts ends where a reason
    // reported by the emulator follows.
    EXPECT_THAT(abort_text([&] { run_sync(d->start()); }),
                StartsWith(fmt::format("[Localstack-{}] {}", d->id(), c.expected)));
    // A start that fails during provisioning does so with the container already up, so stop() must
    // still work afterwards and leave no container behind.
    run_sync(d->stop());
    EXPECT_FALSE(container_exists(container));
  }
}

}  // namespace
}  // namespace kelvo::localstack
