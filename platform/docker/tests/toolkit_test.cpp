/*
 * Checks the parts of the container toolkit that need no running daemon: the text of wait
 * conditions, port lookup in a container's state, the request built from an image definition, the
 * JSON body of a create call and the masking of secrets. The table tests run each case through one
 * function and compare the whole result, so a changed wording, member order or separator fails
 * here. The image definition test follows the longest path: definition to request, then the
 * request's after-start callback run against a container state filled in by hand.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "kelvo/platform/docker/container.hpp"

namespace kd = kelvo::docker;
using namespace std::chrono_literals;

// A delay prints in the largest fitting form: whole seconds as "3s", less than a second in
// milliseconds, and anything between with three decimals, so 1500 ms is "1.500s" and not the
// "1.5s" of the event fields. A log condition without a count means one occurrence.
TEST(WaitCondition, DescribesItselfForErrorTexts) {
  struct Case {
    kd::WaitCondition c;
    std::string text;
  } cases[] = {
      {kd::WaitCondition::stdout_message("ready"), "log message \"ready\" on stdout (1 time)"},
      {kd::WaitCondition::stderr_message("ready", 2), "log message \"ready\" on stderr (2 times)"},
      {kd::WaitCondition::log_message(kd::LogChannel::Both, "x"),
       "log message \"x\" on stdout or stderr (1 time)"},
      {kd::WaitCondition::delay(3s), "delay of 3s"},
      {kd::WaitCondition::delay(250ms), "delay of 250ms"},
      {kd::WaitCondition::delay(1500ms), "delay of 1.500s"},
      {kd::WaitCondition::healthy(), "health status healthy"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.describe(), c.text);
}

TEST(ContainerState, HostPortPrefersAnIpv4BindingAndNamesTheMissingPort) {
  kd::ContainerInfo info;
  // The IPv6 binding stands first on purpose: a lookup that simply took the first entry would
  // return 40001.
  info.ports["8080/tcp"] = {{"::", 40001}, {"0.0.0.0", 40000}};
  info.ports["9090/tcp"] = {};  // exposed, not published
  info.ports["53/udp"] = {{"127.0.0.1", 40053}};
  kd::ContainerState s(info);
  EXPECT_EQ(*s.host_port(8080), 40000);
  EXPECT_EQ(*s.host_port(kd::ContainerPort{53, "udp"}), 40053);
  // A bare number means tcp, so this looks for 53/tcp and fails although 53/udp is published.
  EXPECT_FALSE(s.host_port(53).ok());
  // An empty binding list is an error to the caller, not a port number of 0.
  auto missing = s.host_port(9090);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "container port 9090/tcp is not published to a host port");
}

namespace {
// Gives each part a value of its own, so that one lost or swapped on the way into the request
// shows in the test below.
class Definition : public kd::ContainerImage {
 public:
  std::string repository_name() const override { return "example/db"; }
  std::string repository_tag() const override { return "11-alpine"; }
  std::vector<kd::WaitCondition> readiness_conditions() const override {
    return {kd::WaitCondition::stderr_message("ready"), kd::WaitCondition::delay(1s)};
  }
  std::vector<std::pair<std::string, std::string>> environment() const override { return {{"A", "1"}}; }
  std::optional<std::string> entry_point() const override { return "bash"; }
  std::vector<std::string> command_arguments() const override { return {"-c", "run"}; }
  std::vector<kd::ContainerPort> exposed_ports() const override { return {kd::ContainerPort{5432}}; }
  // The host port is known only from the state of a container, so the command is built from that
  // state: with 5432/tcp bound to 32768 it is "echo 32768". A failed lookup is handed on as the
  // error.
  kelvo::Result<std::vector<kd::StartedContainerCommand>> commands_after_start(
      const kd::ContainerState& s) const override {
    auto p = s.host_port(5432);
    if (!p) return kelvo::make_error(p.error());
    return std::vector<kd::StartedContainerCommand>{{{"echo", std::to_string(*p)}, {}}};
  }
};
}  // namespace

TEST(ContainerRequest, FromImageTakesTheDefinitionsParts) {
  auto r = kd::ContainerRequest::from_image(std::make_shared<Definition>());
  EXPECT_EQ(r.image_reference(), "example/db:11-alpine");
  EXPECT_EQ(r.env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
  ASSERT_TRUE(r.entrypoint);
  // The definition's single string becomes a list of one element.
  EXPECT_EQ(*r.entrypoint, std::vector<std::string>{"bash"});
  EXPECT_EQ(r.cmd, (std::vector<std::string>{"-c", "run"}));
  ASSERT_EQ(r.exposed_ports.size(), 1u);
  EXPECT_EQ(r.exposed_ports[0].key(), "5432/tcp");
  ASSERT_EQ(r.wait_conditions.size(), 2u);
  // The definition sets no timeout, so this is the default.
  EXPECT_EQ(r.startup_timeout, 60s);
  // The test keeps no pointer to the definition, so the request or its callback must keep alive
  // what the call below uses.
  ASSERT_TRUE(r.commands_after_start);
  kd::ContainerInfo info;
  info.ports["5432/tcp"] = {{"127.0.0.1", 32768}};
  auto cmds = r.commands_after_start(kd::ContainerState(info));
  ASSERT_TRUE(cmds.ok());
  EXPECT_EQ((*cmds)[0].command, (std::vector<std::string>{"echo", "32768"}));
  // A state without ports makes the lookup fail, and the callback must report that instead of
  // returning a command.
  EXPECT_FALSE(r.commands_after_start(kd::ContainerState()).ok());
}

// Without a tag the reference is the bare name, with no colon and no "latest" added.
TEST(ContainerRequest, ImageReference) {
  kd::ContainerRequest r;
  r.image_name = "postgres";
  EXPECT_EQ(r.image_reference(), "postgres");
  r.image_tag = "18-bookworm";
  EXPECT_EQ(r.image_reference(), "postgres:18-bookworm");
}

// On any other processor the test expects nothing and passes.
TEST(HostPlatform, NamesThisProcessorsArchitecture) {
#if defined(__x86_64__)
  EXPECT_EQ(kd::host_platform(), "linux/amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(kd::host_platform(), "linux/arm64");
#endif
}

TEST(ContainerCreateBody, LabelsOnlyWhenAskedAndMembersInTheirOrder) {
  kd::ContainerRequest plain;
  plain.image_name = "app";
  // With the flag off and no labels given, the body has no Labels member at all, not an empty one.
  plain.managed_by = false;
  kd::ContainerRequest full = plain;
  full.managed_by = true;
  full.labels = {{"team", "a"}};
  full.entrypoint = std::vector<std::string>{"sh"};
  full.cmd = {"-c", "run"};
  // The first binding names no address and takes the default passed to create_container_body,
  // 127.0.0.1. The second has host port 0, which is written as an empty HostPort and leaves the
  // choice of port to Docker.
  full.port_bindings = {{kd::ContainerPort{5432}, 15432, ""}, {kd::ContainerPort{5432}, 0, "0.0.0.0"}};
  // Port 5432 has bindings already and gets no further one; 9000 has none, so it is published on
  // the default address with a port of Docker's choice.
  full.exposed_ports = {kd::ContainerPort{5432}, kd::ContainerPort{9000}};
  full.binds = {"/data:/data"};
  full.network = "n";
  full.network_aliases = {"db"};
  // Docker takes these durations in nanoseconds, so 250 ms becomes 250000000. Members without a
  // value are left out of the JSON.
  full.healthcheck = kd::Healthcheck{{"CMD", "true"}, 250ms, std::nullopt, 3u, std::nullopt, std::nullopt};
  struct Case {
    // A reference, so both requests must be complete before the table is used and outlive it.
    const kd::ContainerRequest& request;
    const char* body;
  } cases[] = {
      {plain, R"({"Image":"app","HostConfig":{}})"},
      {full, R"({"Image":"app","Cmd":["-c","run"],"Entrypoint":["sh"],)"
             R"("Labels":{"team":"a","org.kelvo.managed-by":"kelvo-docker"},)"
             R"("ExposedPorts":{"5432/tcp":{},"9000/tcp":{}},)"
             R"("HostConfig":{"Binds":["/data:/data"],"NetworkMode":"n","PortBindings":{"5432/tcp":)"
             R"([{"HostIp":"127.0.0.1","HostPort":"15432"},{"HostIp":"0.0.0.0","HostPort":""}],)"
             R"("9000/tcp":[{"HostIp":"127.0.0.1","HostPort":""}]}},)"
             R"("NetworkingConfig":{"EndpointsConfig":{"n":{"Aliases":["db"]}}},)"
             R"("Healthcheck":{"Test":["CMD","true"],"Interval":250000000,"Retries":3}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::serialize(kd::create_container_body(c.request, "127.0.0.1")), c.body);
  }
}

// Two cases guard the replacement itself: an empty secret would match at every position and must
// be skipped, and the secret "*" occurs in the mask, so text already replaced must not be searched
// again ("a*b" becomes "a***b" and stays so).
TEST(MaskSecrets, HidesEachSecretAsPrintedAndAsAnSqlLiteral) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string masked;
  } cases[] = {
      {"every occurrence", "pw=s3cret; again s3cret.", {"s3cret"}, "pw=***; again ***."},
      {"quote doubled in a literal",
       "ALTER USER u PASSWORD 'it''s';  -- it's",
       {"it's"},
       "ALTER USER u PASSWORD '***';  -- ***"},
      {"a longer secret first", "abcdef abc", {"abc", "abcdef"}, "*** ***"},
      {"adjacent occurrences", "xy,xy", {"xy"}, "***,***"},
      {"empty secrets are none", "nothing here", {"", ""}, "nothing here"},
      {"no secrets", "pw=s3cret", {}, "pw=s3cret"},
      {"a secret that looks like the mask", "a*b", {"*"}, "a***b"},
  };
  for (const auto& c : cases) EXPECT_EQ(kd::mask_secrets(c.text, c.secrets), c.masked) << c.name;
}

// A secret is masked where it stands as a token of its own, never inside a longer word: a short or
// common-word password must leave the rest of a text readable, and still be hidden in every form a
// server or client writes it (raw, SQL-quoted, URL-encoded).
TEST(MaskSecrets, HidesASecretOnlyWhereItStandsAsAWholeToken) {
  // A boundary is asked for only at an edge of the secret that is a word character itself:
  // "@pass!" is masked inside "x@pass!y", while "s3cret" stays in "s3cret_x". Bytes of non-ASCII
  // letters count as word characters, and the "0" that ends the escape %20 does not join the "pw"
  // after it.
  struct Case {
    const char* name;
    std::string text;
    // Given raw; the other forms are derived from them. "p@ss/w" is also found as p%40ss%2Fw, with
    // the hex digits in either case.
    std::vector<std::string> secrets;
    std::string masked;
  } cases[] = {
      {"a common word inside a path",
       "socket /var/run/postgresql/.s.PGSQL.5432; password postgres",
       {"postgres"},
       "socket /var/run/postgresql/.s.PGSQL.5432; password ***"},
      {"one letter", "server e error: e", {"e"}, "server *** error: ***"},
      {"a prefix of a longer word",
       "s3cret s3crets s3cret_x xs3cret",
       {"s3cret"},
       "*** s3crets s3cret_x xs3cret"},
      {"at both ends of the text", "pw pw", {"pw"}, "*** ***"},
      {"beside punctuation", "(pw),'pw';\"pw\" user:pw@host", {"pw"}, "(***),'***';\"***\" user:***@host"},
      {"URL-encoded",
       "postgres://u:p%40ss%2Fw@db/x and postgres://u:p%40ss%2fw@db/x",
       {"p@ss/w"},
       "postgres://u:***@db/x and postgres://u:***@db/x"},
      {"URL-encoded after an escape", "q=%20pw%20", {"pw"}, "q=%20***%20"},
      {"edges that are not letters need no boundary", "user@pass! x@pass!y", {"@pass!"}, "user*** x***y"},
      {"SQL-quoted inside a word stays", "PASSWORD 'it''s' it''sy", {"it's"}, "PASSWORD '***' it''sy"},
      {"non-ASCII letters are part of a word", "caf\xc3\xa9 caf", {"caf"}, "caf\xc3\xa9 ***"},
  };
  for (const auto& c : cases) EXPECT_EQ(kd::mask_secrets(c.text, c.secrets), c.masked) << c.name;
}
