/*
 * Checks the JSON body for creating a container and the cleaning of log payloads, both without
 * Docker. The first test compares serialized text, so the order of the keys counts as well as
 * their content; the second takes container_log_line through its edge cases.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "kelvo/containerized_component/containerized_component.hpp"

namespace c = kelvo::components;
namespace json = boost::json;

TEST(CreateContainerBody, OnlyWhatIsConfigured) {
  struct Case {
    const char* what;
    // The cases fill this by position, so they depend on the member order of ContainerSettings.
    c::ContainerSettings settings;
    const char* body;
  } cases[] = {
      {"image only", {"app:1"}, R"({"Image":"app:1","HostConfig":{}})"},
      {"env, args, ports",
       {"app:1",
        {{"LOG_LEVEL", "debug"}, {"URL", "a=b"}},
        {{"first", "x"}, {"second", "y"}},
        {{8081, 8080}, {8082, 8080}}},
       R"({"Image":"app:1","Env":["LOG_LEVEL=debug","URL=a=b"],"Cmd":["x","y"],"ExposedPorts":{"8080/tcp":{}},)"
       R"("HostConfig":{"PortBindings":{"8080/tcp":[{"HostIp":"0.0.0.0","HostPort":"8081"},)"
       R"({"HostIp":"0.0.0.0","HostPort":"8082"}]}}})"},
      {"binds, hosts, network",
       {"app:1", {}, {}, {}, {"db.local:10.0.0.1"}, {{"/tmp/data", "/data"}}, "it-net"},
       R"({"Image":"app:1","HostConfig":{"Binds":["/tmp/data:/data"],"NetworkMode":"it-net",)"
       R"("ExtraHosts":["db.local:10.0.0.1"]},"NetworkingConfig":{"EndpointsConfig":{"it-net":{}}}})"},
      {"network alias",
       {"app:1", {}, {}, {}, {}, {}, "n", "alias"},
       R"({"Image":"app:1","HostConfig":{"NetworkMode":"n"},)"
       R"("NetworkingConfig":{"EndpointsConfig":{"n":{"Aliases":["alias"]}}}})"},
  };
  // Unset parts leave no key, except HostConfig, which stays as an empty object. Two host ports on
  // container port 8080 share one ExposedPorts key and one PortBindings list, and the argument
  // names first and second do not appear in Cmd.
  for (const auto& k : cases) {
    EXPECT_EQ(json::serialize(c::create_container_body(k.settings)), k.body) << k.what;
  }
}

TEST(ContainerLogLine, TrimsTrailingWhiteSpaceAndReplacesInvalidBytes) {
  EXPECT_EQ(c::container_log_line("2024 ERROR boom\n"), "2024 ERROR boom");
  // Nothing left after trimming means no line at all, not an empty one.
  EXPECT_EQ(c::container_log_line("   \n"), std::nullopt);
  EXPECT_EQ(c::container_log_line("  lead\t\r\n"), "  lead");
  EXPECT_EQ(c::container_log_line("a\nb\nc\n"), "a\nb\nc");
  // The byte FF is never valid in UTF-8 and becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(c::container_log_line("bad \xff end\n"), "bad \xEF\xBF\xBD end");
}
