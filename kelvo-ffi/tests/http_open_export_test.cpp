// kelvo_http_playbook_open over a Kelvo of recording fakes: the refusals of the lookup under the Kelvo lock,
// each with its text and one "playbook open failed" event, before any stub server would be asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo.h"
#include "kelvo/core/testing/event_capture.hpp"
#include "kelvo/core/testing/fakes.hpp"
#include "kelvo_handle.hpp"
#include "matches.hpp"

namespace {

namespace config = kelvo::config;

// Copies the text before releasing it and clears the pointer, so the same err variable can go into
// the next call.
std::string take(char*& text) {
  std::string out = text ? text : "(null)";
  kelvo_free_string(text);
  text = nullptr;
  return out;
}

config::DependencyNode node(std::string id, std::vector<config::DependencyNode> children = {}) {
  config::DependencyNode n;
  n.config.value = config::DependencyConfig::Postgres{std::move(id)};
  n.children = std::move(children);
  return n;
}

// The identifier is pasted in without escaping, so it must not contain quotes or backslashes. The
// mapping is valid, which leaves the dependency lookup as the thing that refuses.
std::string spec_for(const std::string& dependency) {
  return R"({"dependency_identifier": ")" + dependency +
         R"(", "mappings": [{"method": "GET", "url_path": "/a", "status": 200}]})";
}

// Opens one tree of fakes, tries three identifiers, then closes the Kelvo and tries again. Not one
// of the calls may return a playbook handle.
TEST(HttpOpenExport, RefusesAMissingDependencyOneOfAnotherKindAndAClosedKelvo) {
  kelvo::testing::EventCapture events;
  kelvo::testing::FakeContext context;
  kelvo::ffi::MatchBuilders builders;
  // Captures the context by reference, so the context has to outlive the builders and the fakes
  // made here.
  builders.dependency = [&](const config::DependencyConfig& c,
                            const kelvo::BuildContext&) -> kelvo::Result<kelvo::ffi::DependencyBox> {
    return kelvo::ffi::DependencyBox(
        std::make_unique<kelvo::testing::FakeDependency>(c.identifier(), context));
  };
  builders.components = kelvo::ffi::ComponentBuilders::standard();
  config::MatchConfig cfg;
  cfg.dependencies = std::vector<config::DependencyNode>{node("db", {node("cache")})};
  char* err = nullptr;
  KelvoHandle* h = kelvo::ffi::open_kelvo_handle("fake", std::move(cfg), &err, builders);
  ASSERT_NE(h, nullptr) << take(err);

  const std::string target = "kelvo_ffi::dependency::http::playbook";
  struct Case {
    const char* dependency;
    const char* error;
  } cases[] = {
      {"cache", "dependency 'cache' is not an HttpDependency"},  // found below the root, of another kind
      {"db", "dependency 'db' is not an HttpDependency"},
      {"nope", "dependency 'nope' not found"},
  };
  for (const auto& c : cases) {
    // Without this the events of earlier rows would pile up, and the comparison with a one-element
    // list would fail from the second row on.
    events.clear();
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // during the call.
    EXPECT_EQ(kelvo_http_playbook_open(h, spec_for(c.dependency).c_str(), &err), nullptr);
    // The host's text has the name of the export in front; the event carries the bare error and
    // names the operation in its op field.
    EXPECT_EQ(take(err), std::string("kelvo_http_playbook_open: ") + c.error);
    EXPECT_EQ(events.lines(target), std::vector<std::string>{std::string("playbook open failed | error=") +
                                                             c.error + ", op=\"http_playbook_open\""});
  }
  kelvo_close(h);
  // "db" gave "is not an HttpDependency" while the Kelvo was open, so the closed state is checked
  // before the lookup.
  EXPECT_EQ(kelvo_http_playbook_open(h, spec_for("db").c_str(), &err), nullptr);
  EXPECT_EQ(take(err), "kelvo_http_playbook_open: kelvo is already closed");
}

}  // namespace
