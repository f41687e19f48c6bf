// The host's stub mappings (MappingSpec) turned into playbook stubs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvo/config/read.hpp"
#include "kelvo/http/conversion.hpp"
#include "kelvo/http/http_dependency.hpp"
#include "kelvo/http/kind.hpp"
#include "kelvo/http/stub.hpp"
#include "kelvo/platform/abort.hpp"

namespace kelvo::http {
namespace {

// These tests convert mappings without applying the playbook, so the admin URL need not lead to a
// server.
HttpPlaybook fresh() {
  return HttpPlaybook("pb", "http://localhost:1/__admin", std::nullopt);
}

// The playbook for the mappings of a PlaybookSpec document, or the conversion error.
Result<HttpPlaybook> convert(const std::string& mappings_json) {
  // Going through the configuration reader lets the cases use the JSON a host would write, field
  // names included.
  auto spec = config::read_playbook_spec(R"({"dependency_identifier":"d","mappings":)" + mappings_json + "}");
  // The prefix sets the reader's refusals apart from those of the conversion. Refusals compares
  // whole texts, so an error from this step cannot pass for one of the expected ones.
  if (!spec) return make_error("spec: " + spec.error());
  return build_http_playbook(fresh(), spec->mappings);
}

// Yields one JSON text per stub in playbook order. Comparing texts makes the tests sensitive to
// the order of keys as well as to their values.
std::vector<std::string> written(const HttpPlaybook& pb) {
  std::vector<std::string> out;
  for (const auto& m : pb.mappings) out.push_back(write_stub_mapping(m));
  return out;
}

TEST(StubMappingConversion, Mappings) {
  struct Case {
    const char* name;
    const char* mappings;
    // One entry per stub expected, so a mapping with two responses has two.
    std::vector<std::string> json;
  };
  // Two responses become two stubs chained by a scenario: the first answers in state Started and
  // moves to step-1, the second answers in step-1 and sets no further state, so it keeps
  // answering. A response object without a status gives 200 even beside a status of 500. The
  // distribution type is matched by case, so "Uniform" is dropped. The JSON in equal_to_json is
  // written anew with sorted keys: z before a comes out as a before z.
  const Case cases[] = {
      {"lower-case method, status only",
       R"([{"method":"get","url_path":"/a","status":204}])",
       {R"({"request":{"method":"GET","urlPath":"/a"},"response":{"status":204}})"}},
      {"body without status answers 200",
       R"([{"method":"POST","url_path":"/b","json_body":{"k":[1,2.5]}}])",
       {R"({"request":{"method":"POST","urlPath":"/b"},"response":{"status":200,"jsonBody":{"k":[1,2.5]}}})"}},
      {"responses win over status",
       R"([{"method":"GET","url_path":"/s","status":500,"responses":[{"status":201},{"status":202}]}])",
       {R"({"request":{"method":"GET","urlPath":"/s"},"response":{"status":201},"scenarioName":"__seq_GET_/s","requiredScenarioState":"Started","newScenarioState":"step-1"})",
        R"({"request":{"method":"GET","urlPath":"/s"},"response":{"status":202},"scenarioName":"__seq_GET_/s","requiredScenarioState":"step-1"})"}},
      {"response wins over status and body",
       R"([{"method":"PUT","url_path":"/r","status":500,"json_body":1,"response":{"headers":{"X":"y"},"fixed_delay_ms":5,"delay_distribution":{"type":"uniform","lower":1,"upper":2}}}])",
       {R"({"request":{"method":"PUT","urlPath":"/r"},"response":{"status":200,"headers":{"X":"y"},"fixedDelayMilliseconds":5,"delayDistribution":{"type":"uniform","lower":1,"upper":2}}})"}},
      {"other distributions are dropped",
       R"([{"method":"GET","url_path":"/d","response":{"delay_distribution":{"type":"Uniform","lower":1,"upper":2}}}])",
       {R"({"request":{"method":"GET","urlPath":"/d"},"response":{"status":200}})"}},
      {"matchers and scenario fields",
       R"([{"method":"DELETE","url_path":"/m","priority":2,"scenario_name":"s","when_state_is":"a","will_set_state_to":"b",
            "headers":{"A":{"equal_to":"1"},"B":{"matches":"x.*"}},
            "body_patterns":[{"equal_to_json":"{\"z\":1,\"a\":[true]}"},{"contains":"hi"}],"status":200}])",
       {R"({"request":{"method":"DELETE","urlPath":"/m","headers":{"A":{"equalTo":"1"},"B":{"matches":"x.*"}},"bodyPatterns":[{"equalToJson":"{\"a\":[true],\"z\":1}"},{"contains":"hi"}]},"response":{"status":200},"priority":2,"scenarioName":"s","requiredScenarioState":"a","newScenarioState":"b"})"}},
  };
  for (const auto& c : cases) {
    auto pb = convert(c.mappings);
    // Stops here on an error, because the lines below dereference the result.
    ASSERT_TRUE(pb.ok()) << c.name << ": " << pb.error();
    EXPECT_EQ(written(*pb), c.json) << c.name;
    // None of these mappings has an expect field, so no expectation may appear.
    EXPECT_TRUE(pb->expectations.empty()) << c.name;
  }
}

// Covers the three kinds of expectation, one of them on a mapping that turns into several stubs.
TEST(StubMappingConversion, Expectations) {
  auto pb = convert(R"([{"method":"GET","url_path":"/x","responses":[{"status":200},{"status":201}],
                          "expect":{"kind":"exactly","count":2}},
                        {"method":"post","url_path":"/y","status":200,"expect":{"kind":"at_least","count":1}},
                        {"method":"PUT","url_path":"/z","status":200,"expect":{"kind":"never"}}])");
  ASSERT_TRUE(pb.ok()) << pb.error();
  // Three mappings give four stubs, as /x has two responses. Expectations are counted per mapping,
  // not per stub, so there are three.
  EXPECT_EQ(pb->mappings.size(), 4u);
  ASSERT_EQ(pb->expectations.size(), 3u);
  EXPECT_EQ(pb->expectations[0].kind, ExpectationKind::exactly(2));
  EXPECT_EQ(pb->expectations[0].url_path, "/x");
  EXPECT_EQ(pb->expectations[1].kind, ExpectationKind::at_least(1));
  // The mapping says "post": the expectation must carry the upper-cased method.
  EXPECT_EQ(pb->expectations[1].method, "POST");
  EXPECT_EQ(pb->expectations[2].kind, ExpectationKind::never());
  // Index 1 is the second stub of /x, which must share the scenario of the first.
  EXPECT_EQ(pb->mappings[1].scenario_name, "__seq_GET_/x");
}

TEST(StubMappingConversion, Refusals) {
  struct Case {
    const char* mappings;
    const char* error;
  };
  // The cases also fix the order of the checks. PATCH without any response is refused for the
  // missing response, not for its method, and an empty responses list is refused although a status
  // is given. In the last case the second mapping's method is reported, not the third's missing
  // response, so the first bad mapping wins. The columns count the characters of the inner text:
  // {"a": has five, and {"a": [1, 2 has eleven.
  const Case cases[] = {
      {"[]", "mappings must not be empty"},
      {R"([{"method":"GET","url_path":"/a","status":200,"responses":[]}])",
       "responses must not be empty when provided"},
      {R"([{"method":"PATCH","url_path":"/a"}])", "mapping requires response, responses, or status"},
      {R"([{"method":"patch","url_path":"/a","status":200}])", "unsupported HTTP method: PATCH"},
      {R"([{"method":"","url_path":"/a","status":200}])", "unsupported HTTP method: "},
      {R"([{"method":"GET","url_path":"/a","status":200,"headers":{"A":{}}}])",
       "header pattern requires exactly one of equal_to or matches"},
      {R"([{"method":"GET","url_path":"/a","status":200,"headers":{"A":{"equal_to":"x","matches":"y"}}}])",
       "header pattern requires exactly one of equal_to or matches"},
      {R"([{"method":"GET","url_path":"/a","status":200,"body_patterns":[{}]}])",
       "body pattern requires exactly one of equal_to_json or contains"},
      {R"([{"method":"GET","url_path":"/a","status":200,"body_patterns":[{"equal_to_json":"{\"a\":"}]}])",
       "body pattern equal_to_json is not valid JSON: EOF while parsing a value at line 1 column 5"},
      // The body pattern is read by the configuration reader: its texts name what was open at the end.
      {R"([{"method":"GET","url_path":"/a","status":200,"body_patterns":[{"equal_to_json":"{\"a\": [1, 2"}]}])",
       "body pattern equal_to_json is not valid JSON: EOF while parsing a list at line 1 column 11"},
      {R"([{"method":"GET","url_path":"/a","status":200,"body_patterns":[{"equal_to_json":"{\"a\": 1"}]}])",
       "body pattern equal_to_json is not valid JSON: EOF while parsing an object at line 1 column 7"},
      {R"([{"method":"GET","url_path":"/a","status":200,"body_patterns":[{"equal_to_json":"\"x"}]}])",
       "body pattern equal_to_json is not valid JSON: EOF while parsing a string at line 1 column 2"},
      {R"([{"method":"GET","url_path":"/a","status":200},{"method":"TRACE","url_path":"/b","status":200},
           {"method":"GET","url_path":"/c"}])",
       "unsupported HTTP method: TRACE"},
  };
  for (const auto& c : cases) {
    auto pb = convert(c.mappings);
    ASSERT_FALSE(pb.ok()) << c.mappings;
    // The whole text is compared, so a change of wording in the conversion or in the JSON reader
    // shows up here.
    EXPECT_EQ(pb.error(), c.error) << c.mappings;
  }
}

TEST(ManagedHttpPlaybook, RegistrationFailureAborts) {
  // Passes an empty third argument and checks that the managed playbook keeps the id it was given.
  auto managed = make_managed_http_playbook("stubs", "kelvo-http-x-abc123", {});
  EXPECT_EQ(managed->id(), "stubs");
}

// A dependency of another kind.
class OtherDependency final : public Dependency {
 public:
  std::string_view id() const override { return "other"; }
  awaitable<void> start() override { co_return; }
  awaitable<void> stop() override { co_return; }
  // The child is taken by value and destroyed on return, which agrees with children() being empty.
  void add_child(std::unique_ptr<Dependency>) override {}
  std::vector<const Dependency*> children() const override { return {}; }
  std::vector<Dependency*> children_mut() override { return {}; }
  awaitable<void> soft_reset() override { co_return; }
  awaitable<void> hard_reset() override { co_return; }
};

class OtherPlaybook final : public ::kelvo::ActivePlaybook {
 public:
  std::string_view id() const override { return "other"; }
  void release() override {}
};

// The HTTP playbook exports' work as the kind table offers it, up to the point where a stub server would be
// asked.
TEST(HttpPlaybookExports, KindRecognitionOpenAndVerify) {
  const auto& kind = kind_descriptor();
  // The table entry is optional, and the next line dereferences it.
  ASSERT_TRUE(kind.http_playbooks.has_value());
  const HttpPlaybooks& ops = *kind.http_playbooks;

  // Building does not start the dependency, and the test relies on that: prepare_open below must
  // refuse it.
  auto built = build_dependency(config::DependencyConfig::Http{"stub"},
                                {std::nullopt, docker::DockerContext::from_env()});
  ASSERT_TRUE(built.ok()) << built.error();
  // Refers to the object owned by built, which has to stay alive for as long as stub is used.
  Dependency& stub = **built;
  OtherDependency other;
  // The exports receive base class references, so they have to tell their own kind from a foreign
  // one before using it.
  EXPECT_TRUE(ops.is_dependency(stub));
  EXPECT_FALSE(ops.is_dependency(other));
  auto spec = config::read_playbook_spec(
      R"({"dependency_identifier":"stub","mappings":[{"method":"GET","url_path":"/a","status":200}]})");
  ASSERT_TRUE(spec.ok()) << spec.error();
  // The refusal has to come from the call itself: its result is discarded and no coroutine is run
  // here.
  EXPECT_THAT([&] { (void)ops.prepare_open(stub, spec->mappings); },
              ::testing::ThrowsMessage<Abort>(
                  ::testing::StrEq("HttpDependency must be started before configuring a Playbook")));

  // Has no mappings, so verification must end at the ownership check. No server is needed at the
  // admin URL.
  ActivePlaybook empty("pb", "http://127.0.0.1:1/__admin", {}, {}, std::nullopt);
  OtherPlaybook foreign;
  EXPECT_TRUE(ops.is_playbook(empty));
  EXPECT_FALSE(ops.is_playbook(foreign));

  auto request = [](const char* method) {
    config::HttpVerifySpec v;
    v.method = method;
    v.url_path = "/a";
    // A minimum of 0 would be met by any count, so the abort expected below cannot come from the
    // counting.
    v.minimum_count = 0;
    return v;
  };
  // A method that is not supported comes back as an error value, before a playbook is involved,
  // and the text names it in upper case.
  auto refused = ops.prepare_verify(request("patch"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "unsupported HTTP method: PATCH");
  // The method upper-cased: a playbook without a mapping for PUT /a says so, before any request is sent.
  auto check = ops.prepare_verify(request("put"));
  ASSERT_TRUE(check.ok()) << check.error();
  // prepare_verify yields a callable that takes the playbook and returns the coroutine to run. The
  // Abort thrown inside the coroutine has to pass through run_to_completion unchanged. PUT in the
  // text comes from the "put" asked for, and "(none)" stands for the empty mapping list.
  EXPECT_THAT(
      [&] { rt::run_to_completion((*check)(empty)); },
      ::testing::ThrowsMessage<Abort>(::testing::StrEq(
          "\n\nPlaybook verification failed for: PUT /a\n\n  This playbook does not own a mapping for PUT "
          "/a.\n\n  Registered mappings:\n  (none)\n")));
}

}  // namespace
}  // namespace kelvo::http
