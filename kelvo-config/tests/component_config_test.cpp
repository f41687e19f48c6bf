// Component nodes: the two kinds, their fields, readiness checks, build tools and the small records.
#include <string>
#include <vector>

#include "case_table.hpp"

namespace kelvo::config {
namespace {

using testing::component_case;
using testing::expect_errors;
using testing::read_ok;

// Component texts go through the whole match reader, so the rules of check_match_config hold for
// them too: a fixture needs names within the limits, such as the non-empty network `n`.
auto match = [](const std::string& t) { return read_match_config(t); };

// ASSERT macros cannot be used in a function that returns a value, so read_ok records a failed
// read and a default ComponentConfig is returned; the caller's own checks then go on with that.
ComponentConfig read_component(const std::string& node) {
  auto r = read_ok(match, testing::with_component(node));
  // Tested from left to right: the result must be ok before components is looked at, and exactly
  // one element makes the index below valid.
  if (!r.ok() || !r->components || r->components->size() != 1) return {};
  return (*r->components)[0].config;
}

// The fixed text ends in a comma, so fields must hold at least one key; an empty argument would
// leave a comma before the closing brace, which is not JSON. The two keys that exec requires are
// already there.
std::string exec(const std::string& fields) {
  return R"({"type": "exec", "identifier": "app", "executable_path": "/bin/app", )" + fields + "}";
}
// The same rule holds for fields. A container requires no key beyond identifier, so cases on a
// bare one write out the object themselves.
std::string container(const std::string& fields) {
  return R"({"type": "container", "identifier": "svc", )" + fields + "}";
}

TEST(ComponentConfig, Errors) {
  // The cases run from the choice of kind over single fields to the nested records. A list that is
  // too short names the type and its full size, one that is too long says `expected 2 elements in
  // sequence`, and for a check the kind is not counted: ["http"] has length 0. The five bad build
  // tools share one text, because an untagged value drops the reason each alternative failed. For
  // dockerfile given twice the error names containerfile, the field's main key.
  expect_errors(
      {
          component_case("no type, no identifier", R"({"executable_path": "x"})", "missing field `type`"),
          component_case("kind name in other case", R"({"type": "Exec", "identifier": "a"})",
                         "unknown variant `Exec`, expected `exec` or `container`"),
          component_case("index past the last kind", R"({"type": 2, "identifier": "a"})",
                         "invalid value: integer `2`, expected variant index 0 <= i < 2"),
          component_case("null type", R"({"type": null})", "invalid type: null, expected variant identifier"),
          component_case("type twice, same value", R"({"type": "exec", "type": "exec"})",
                         "duplicate field `type`"),
          component_case("exec without both", R"({"type": "exec"})", "missing field `identifier`"),
          component_case("exec with identifier alone", R"({"type": "exec", "identifier": "a"})",
                         "missing field `executable_path`"),
          component_case("null identifier", R"({"type": "container", "identifier": null})",
                         "invalid type: null, expected a string"),
          component_case("containerfile and dockerfile",
                         container(R"("containerfile": "a", "dockerfile": "b")"),
                         "duplicate field `containerfile`"),
          component_case("dockerfile twice", container(R"("dockerfile": "a", "dockerfile": "b")"),
                         "duplicate field `containerfile`"),
          component_case("env value not a string", exec(R"("env_vars": {"A": 1})"),
                         "invalid type: integer `1`, expected a string"),
          component_case("env as a list", exec(R"("env_vars": ["A=1"])"),
                         "invalid type: sequence, expected a map"),
          component_case(
              "check timeout null",
              container(
                  R"("readiness_checks": [{"kind": "tcp", "target": "localhost:8080", "timeout_ms": null}])"),
              "invalid type: null, expected u64"),
          component_case("check without kind", container(R"("readiness_checks": [{"target": "x"}])"),
                         "missing field `kind`"),
          component_case("unknown check kind",
                         container(R"("readiness_checks": [{"kind": "grpc", "target": "x"}])"),
                         "unknown variant `grpc`, expected `http` or `tcp`"),
          component_case("check index past the last",
                         container(R"("readiness_checks": [{"kind": 2, "target": "x"}])"),
                         "invalid value: integer `2`, expected variant index 0 <= i < 2"),
          component_case("check without target", container(R"("readiness_checks": [{"kind": "http"}])"),
                         "missing field `target`"),
          component_case("target twice",
                         container(R"("readiness_checks": [{"kind": "http", "target": "a", "target": "b"}])"),
                         "duplicate field `target`"),
          component_case("check kind twice",
                         container(R"("readiness_checks": [{"kind": "http", "kind": "tcp"}])"),
                         "duplicate field `kind`"),
          component_case(
              "http check array without target", container(R"("readiness_checks": [["http"]])"),
              "invalid length 0, expected struct variant ReadinessCheckConfig::Http with 2 elements"),
          component_case(
              "tcp check array without target", container(R"("readiness_checks": [["tcp"]])"),
              "invalid length 0, expected struct variant ReadinessCheckConfig::Tcp with 2 elements"),
          component_case("check array too long",
                         container(R"("readiness_checks": [["tcp", "localhost:1", 5, 6]])"),
                         "invalid length 3, expected 2 elements in sequence"),
          component_case("empty check array", container(R"("readiness_checks": [[]])"),
                         "missing field `kind`"),
          component_case(
              "check as a string", container(R"("readiness_checks": ["tcp"])"),
              R"(invalid type: string "tcp", expected internally tagged enum ReadinessCheckConfig)"),
          component_case("custom build without args", exec(R"("build_tool": {"command": "npm"})"),
                         "data did not match any variant of untagged enum BuildToolConfig"),
          component_case("custom build as an array", exec(R"("build_tool": ["npm", []])"),
                         "data did not match any variant of untagged enum BuildToolConfig"),
          component_case("build tool as a number", exec(R"("build_tool": 5)"),
                         "data did not match any variant of untagged enum BuildToolConfig"),
          component_case("custom build with a bad arg",
                         exec(R"("build_tool": {"command": "npm", "args": [1]})"),
                         "data did not match any variant of untagged enum BuildToolConfig"),
          component_case("custom build command twice",
                         exec(R"("build_tool": {"command": "a", "command": "b", "args": []})"),
                         "data did not match any variant of untagged enum BuildToolConfig"),
          component_case("argument of one element", exec(R"("runtime_args": [["port"]])"),
                         "invalid length 1, expected struct RuntimeArgConfig with 2 elements"),
          component_case("argument of three elements", exec(R"("runtime_args": [["a", "b", "c"]])"),
                         "invalid length 3, expected 2 elements in sequence"),
          component_case("argument without name", exec(R"("runtime_args": [{"value": "8080"}])"),
                         "missing field `name`"),
          component_case("argument as a string", exec(R"("runtime_args": ["--port"])"),
                         R"(invalid type: string "--port", expected struct RuntimeArgConfig)"),
          component_case("host port above range",
                         container(R"("port_mappings": [{"host_port": 65536, "container_port": 80}])"),
                         "invalid value: integer `65536`, expected u16"),
          component_case("port mapping without container port",
                         container(R"("port_mappings": [{"host_port": 8080}])"),
                         "missing field `container_port`"),
          component_case("port mapping as a number", container(R"("port_mappings": [8080])"),
                         "invalid type: integer `8080`, expected struct PortMappingConfig"),
          component_case("volume without container path",
                         container(R"("volume_mappings": [{"host_path": "/tmp/data"}])"),
                         "missing field `container_path`"),
          component_case("volume of one element", container(R"("volume_mappings": [["/a"]])"),
                         "invalid length 1, expected struct VolumeMappingConfig with 2 elements"),
          component_case("host mappings with a number", container(R"("host_mappings": ["a:1", 2])"),
                         "invalid type: integer `2`, expected a string"),
      },
      match);
}

// Covers what exec accepts rather than refuses: ignored and repeated keys, list forms, the two
// build tool forms, and null against unset.
TEST(ComponentConfig, ExecRecord) {
  // image belongs to containers and is ignored here. A is given twice in env_vars, and
  // runtime_args mixes an object with the list form ["mode", "dev"], which must end up as the same
  // type.
  auto c = read_component(exec(R"("image": "ignored", "source_path": "src", "build_tool": "gradle",
      "env_vars": {"A": "1", "A": "2", "B": ""}, "runtime_args": [{"name": "port", "value": "8080"}, ["mode", "dev"]],
      "readiness_checks": [], "readiness_check_url": "http://localhost:8080/health")"));
  const auto* e = std::get_if<ComponentConfig::Exec>(&c.value);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->identifier, "app");
  EXPECT_EQ(e->executable_path, "/bin/app");
  // An optional compared with a plain value is unequal when unset, so this tests presence as well.
  EXPECT_EQ(e->source_path, "src");
  // Dereferencing an empty optional is undefined, so presence is asserted first.
  ASSERT_TRUE(e->build_tool.has_value());
  EXPECT_EQ(*e->build_tool, BuildToolConfig{BuildToolConfig::Named{"gradle"}});
  EXPECT_EQ(e->env_vars, (StringMap{{"A", "2"}, {"B", ""}}));  // the later value of a repeated key
  EXPECT_EQ(e->runtime_args, (std::vector<RuntimeArgConfig>{{"port", "8080"}, {"mode", "dev"}}));
  ASSERT_TRUE(e->readiness_checks.has_value());  // empty, which is not unset
  EXPECT_TRUE(e->readiness_checks->empty());
  EXPECT_EQ(e->readiness_check_url, "http://localhost:8080/health");

  // Any string is a build tool name here; the component builder decides which exist.
  auto named = read_component(exec(R"("build_tool": "Gradle")"));
  // Index 0 is Named, so the capitalised name is accepted without being looked up. std::get throws
  // if the component is not an exec, which fails the test.
  EXPECT_EQ(std::get<ComponentConfig::Exec>(named.value).build_tool->value.index(), 0u);
  // args stands before command and `other` is unknown: for an object neither the order nor an
  // extra key matters.
  auto custom =
      read_component(exec(R"("build_tool": {"args": ["run", "build"], "command": "npm", "other": 1})"));
  EXPECT_EQ(*std::get<ComponentConfig::Exec>(custom.value).build_tool,
            (BuildToolConfig{BuildToolConfig::Custom{"npm", {"run", "build"}}}));

  // Three keys are null here, and readiness_checks and source_path are absent; both cases must
  // leave the field unset, unlike the empty list above.
  auto nulls = read_component(exec(R"("env_vars": null, "runtime_args": null, "build_tool": null)"));
  const auto& n = std::get<ComponentConfig::Exec>(nulls.value);
  EXPECT_FALSE(n.env_vars || n.runtime_args || n.build_tool || n.readiness_checks || n.source_path);
}

TEST(ComponentConfig, ContainerRecordAndChecks) {
  // dockerfile is given in place of containerfile, and executable_path, an exec key, is ignored.
  // The second port mapping has its keys reversed, so it comes out as 8443 to 443 by name, while
  // [8080, 80] goes by position.
  auto c = read_component(container(R"("dockerfile": "Containerfile", "executable_path": "ignored",
      "build_context": ".", "image_tag": "t", "platform": "linux/amd64", "network": "n",
      "port_mappings": [[8080, 80], {"container_port": 443, "host_port": 8443}],
      "host_mappings": ["db:10.0.0.1"], "volume_mappings": [["/h", "/c"]],
      "readiness_checks": [{"kind": "http", "target": "http://x"}, {"timeout_ms": 5, "target": "h:1", "kind": "tcp"},
                           {"kind": 1, "target": "localhost:8080"}, ["tcp", "localhost:5432"], ["http", "u", 7]])"));
  const auto* k = std::get_if<ComponentConfig::Container>(&c.value);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->containerfile, "Containerfile");
  // image_tag is set above and image is not; the one does not fill the other.
  EXPECT_FALSE(k->image.has_value());
  EXPECT_EQ(k->port_mappings, (std::vector<PortMappingConfig>{{8080, 80}, {8443, 443}}));
  // A host mapping stays a single string; the reader does not split it at the colon.
  EXPECT_EQ(k->host_mappings, std::vector<std::string>{"db:10.0.0.1"});
  EXPECT_EQ(k->volume_mappings, (std::vector<VolumeMappingConfig>{{"/h", "/c"}}));
  using RC = ReadinessCheckConfig;
  // Five checks in order: the first, third and fourth leave out timeout_ms and get 10000, the
  // second and fifth give 5 and 7. The third selects its kind by number, 1 being tcp, and the last
  // two are lists whose first element is the kind.
  EXPECT_EQ(k->readiness_checks,
            (std::vector<RC>{RC{RC::Http{"http://x", 10000}}, RC{RC::Tcp{"h:1", 5}},
                             RC{RC::Tcp{"localhost:8080", 10000}}, RC{RC::Tcp{"localhost:5432", 10000}},
                             RC{RC::Http{"u", 7}}}));

  // The reader accepts any combination of containerfile and image, none included.
  auto none = read_component(R"({"type": 1, "identifier": "svc"})");
  // A type of 1 is the second kind, container. std::get throws on another kind, so a wrong index
  // fails here, before the fields are looked at.
  const auto& bare = std::get<ComponentConfig::Container>(none.value);
  EXPECT_FALSE(bare.containerfile || bare.image || bare.env_vars || bare.port_mappings);
}

}  // namespace
}  // namespace kelvo::config
