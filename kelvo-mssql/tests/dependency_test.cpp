// The dependency's lifecycle over a recording container layer and probe: the arguments the layer gets, the
// port a hard reset asks for when the daemon chose one, and the readiness wait's texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/mssql/connection.hpp"
#include "kelvo/mssql/kind.hpp"
#include "kelvo/mssql/mssql_dependency.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::mssql {
namespace {

// Shared by the fakes below, which hold it by reference; each test declares it before the
// dependency so that it is destroyed last.
struct Log {
  std::vector<std::string> calls;
  std::vector<std::uint16_t> start_ports;
  std::vector<std::string> probe_targets;
};

// Stands in for the container layer without Docker: start only records its arguments and makes up
// connection strings, so the tests can compare what the dependency passed on.
class RecordingLayer final : public MssqlContainer {
 public:
  RecordingLayer(Log& log, std::uint16_t next_port) : log_(log), next_port_(next_port) {}
  // The strings are taken by value, so they live in the coroutine frame and not in the caller's
  // temporaries.
  awaitable<void> start(std::uint16_t port, std::string database, std::string user, std::string password,
                        std::string image, std::string tag, std::string container_name) override {
    log_.calls.push_back("start " + database + " " + user + " " + image + ":" + tag + " " + container_name);
    log_.start_ports.push_back(port);
    // Port 0 means the layer chooses, as a daemon would. The counter moves on with each such
    // choice, so a second request for 0 would publish 40002 after 40001 and show up in the
    // connection string.
    published_ = port == 0 ? next_port_++ : port;
    cs_ = build_ado_connection_string("127.0.0.1", *published_, database, user, password, false);
    admin_ = build_ado_connection_string("127.0.0.1", *published_, "master", user, password, false);
    co_return;
  }
  awaitable<void> stop() override {
    log_.calls.push_back("stop");
    // Forgets the port together with the strings; whoever wants the same port again has to
    // remember it from before the stop.
    cs_.reset();
    admin_.reset();
    published_.reset();
    co_return;
  }
  std::optional<std::string> connection_string() const override { return cs_; }
  std::optional<std::string> admin_connection_string() const override { return admin_; }
  std::optional<std::uint16_t> published_port() const override { return published_; }

 private:
  Log& log_;
  std::uint16_t next_port_;
  std::optional<std::string> cs_, admin_;
  std::optional<std::uint16_t> published_;
};

// Answers at once with the fixed outcome given at construction, so the tests decide whether a
// start succeeds without any server or waiting.
class RecordingProbe final : public ReadinessProbe {
 public:
  RecordingProbe(Log& log, bool ok) : log_(log), ok_(ok) {}
  awaitable<Result<void>> check(std::string identifier, std::string target,
                                std::uint64_t timeout_ms) const override {
    // Masked before it is logged, which also gives the tests a fixed text to compare although they
    // set no password themselves.
    log_.probe_targets.push_back(identifier + " " + std::to_string(timeout_ms) + " " +
                                 mask_connection_string(target));
    if (ok_) co_return Result<void>{};
    co_return make_error("probe says no");
  }

 private:
  Log& log_;
  bool ok_;
};

// Builds a dependency whose container layer and probe are both fakes writing to the same log. The
// layer hands out ports from 40001 when the given port is 0.
std::unique_ptr<MssqlDependency> make(Log& log, std::uint16_t port, bool probe_ok = true) {
  MssqlDependencyBuilder b("orders-db");
  b.container = std::make_unique<RecordingLayer>(log, 40001);
  b.readiness_probe = std::make_unique<RecordingProbe>(log, probe_ok);
  b.port = port;
  b.database_name = "MASTER";  // no database to create: the provisioning opens no connection
  return std::move(b).build();
}

TEST(MssqlDependency, DefaultsAndTheArgumentsTheLayerGets) {
  Log log;
  rt::Runtime runtime;
  auto d = make(log, 1433);
  // Only the prefix is fixed; the later checks take the full id and container name from the
  // object.
  EXPECT_EQ(d->id().substr(0, 22), "kelvo-mssql-orders-db-");
  EXPECT_EQ(d->database_username(), "sa");
  EXPECT_EQ(d->image_name(), "mcr.microsoft.com/mssql/server");
  EXPECT_EQ(d->image_tag(), "2025-CU7-ubuntu-24.04");
  EXPECT_EQ(d->connect_timeout(), std::chrono::milliseconds(3000));
  rt::block_on(runtime, d->start());
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0], "start MASTER sa mcr.microsoft.com/mssql/server:2025-CU7-ubuntu-24.04 " +
                              d->effective_container_name());
  ASSERT_EQ(log.probe_targets.size(), 1u);
  // The database here is the lower-case master of the layer's admin string, while start received
  // MASTER: the probe is pointed at the admin connection, not at the application's. 60000 is the
  // default readiness budget in milliseconds.
  EXPECT_EQ(log.probe_targets[0],
            std::string(d->id()) +
                " 60000 Server=tcp:127.0.0.1,1433;Database=master;User Id=sa;Password=***;"
                "TrustServerCertificate=True;encrypt=DANGER_PLAINTEXT;");
  rt::block_on(runtime, d->stop());
  EXPECT_EQ(log.calls.back(), "stop");
}

TEST(MssqlDependency, AHardResetAsksForThePortTheDaemonChoseBefore) {
  Log log;
  rt::Runtime runtime;
  auto d = make(log, 0);
  rt::block_on(runtime, d->start());
  rt::block_on(runtime, d->hard_reset());
  rt::block_on(runtime, d->hard_reset());
  // The first start leaves the choice open with 0 and gets 40001. Both resets must then ask for
  // 40001 by number, so clients holding the old address can still connect; another 0 in this list
  // would mean the port was lost.
  EXPECT_EQ(log.start_ports, (std::vector<std::uint16_t>{0, 40001, 40001}));
  EXPECT_NE(d->connection_string()->find(",40001;"), std::string::npos);
  rt::block_on(runtime, d->stop());
}

TEST(MssqlDependency, AProbeFailureAbortsTheStartWithItsText) {
  Log log;
  rt::Runtime runtime;
  auto d = make(log, 1433, false);
  try {
    rt::block_on(runtime, d->start());
    FAIL() << "started";
  } catch (const Abort& e) {
    EXPECT_STREQ(e.what(), "probe says no");
  }
  EXPECT_FALSE(d->running());
  // Resets of a dependency that is not running do nothing.
  rt::block_on(runtime, d->soft_reset());
  rt::block_on(runtime, d->hard_reset());
  // The single entry is the failed start: neither that failure nor the two resets called the layer
  // again.
  EXPECT_EQ(log.calls.size(), 1u);
  // A stop after a failed start must still reach the layer, since its container had been started
  // before the probe refused.
  rt::block_on(runtime, d->stop());
  EXPECT_EQ(log.calls.back(), "stop");
}

// The database name goes to the driver in every application connection, as the password does: a name the
// driver cannot be given is refused when the configuration is read, before any container exists.
TEST(MssqlKind, ADatabaseNameTheDriverCannotBeGivenIsRefusedAtOpen) {
  // One text serves all refused names and repeats neither the name nor the password.
  const std::string refused =
      "mssql dependency 'db': database_name cannot be passed to the ODBC driver: a name holding '}' must not "
      "also hold ';' or begin with '{' or white space";
  struct Case {
    const char* name;
    bool accepted;
  };
  // A closing brace alone passes, and so do a semicolon, an opening brace or a leading space
  // without one; it is the combination that is refused. So "a}b" and "a;b" are accepted, but
  // "a}b;c" is not. Quotes and square brackets do not matter here.
  const Case cases[] = {
      {"a}b;c", false}, {";a}", false},  {"{a}", false},     {"{a}b", false}, {" a}", false},
      {"a} ", false},   {"\ta}", false}, {"a;b", true},      {"a}b", true},   {"{ab", true},
      {" ab", true},    {"o'x]y", true}, {"kelvo_db", true},
  };
  BuildContext context{std::nullopt, docker::DockerContext::from_env()};
  for (const auto& c : cases) {
    config::DependencyConfig::Mssql m;
    m.identifier = "db";
    m.database_name = c.name;
    // Holds a closing brace but no semicolon, so the password cannot be the reason for a refusal,
    // and the accepted cases depend on the name alone.
    m.database_password = "Pa55word!x}y";  // a password that can be given: never in the text
    auto r = build_dependency(m, context);
    EXPECT_EQ(r.ok(), c.accepted) << "'" << c.name << "'";
    if (!r.ok()) {
      EXPECT_EQ(r.error(), refused) << "'" << c.name << "'";
      EXPECT_EQ(r.error().find("Pa55word"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kelvo::mssql
