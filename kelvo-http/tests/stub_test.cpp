// The stub builder's mapping rules and the exact JSON written for mappings.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "kelvo/http/playbook.hpp"
#include "kelvo/http/stub.hpp"

namespace kelvo::http {
namespace {

namespace bj = boost::json;

// The baseline the JSON cases vary: with the default StubResponse it is written with a status of
// 200 and no optional member, so anything more in an expected text comes from what the case sets.
StubMapping health(StubResponse response = {}) {
  StubMapping m;
  m.request.method = "GET";
  m.request.url_path = "/health";
  m.response = std::move(response);
  return m;
}

// The builder tests only read the playbook's mappings and expectations back and never apply it, so
// no server has to listen at this address.
HttpPlaybook empty_playbook() {
  return HttpPlaybook("pb", "http://localhost:1/__admin", std::nullopt);
}

StubResponse status(std::uint16_t s) {
  StubResponse r;
  r.status = s;
  return r;
}

TEST(MappingJson, ExamplesWrittenExactly) {
  EXPECT_EQ(write_stub_mapping(health()),
            R"({"request":{"method":"GET","urlPath":"/health"},"response":{"status":200}})");

  auto with_header = health();
  with_header.request.headers = HeaderPatterns{{"Accept", EqualTo{"application/json"}}};
  EXPECT_EQ(
      write_stub_mapping(with_header),
      R"({"request":{"method":"GET","urlPath":"/health","headers":{"Accept":{"equalTo":"application/json"}}},"response":{"status":200}})");

  // First mapping of a two-response sequence; the body's members were read as b, a.
  StubResponse first = status(200);
  // The members are parsed as b, a and expected as a, b: the writer sorts object keys, so the text
  // does not depend on the order in which a body was put together.
  first.json_body = bj::parse(R"({"b":1,"a":2})");
  // The scenario name is built from the method and path, "__seq_" + "GET" + "_" + "/health". The
  // first of the two mappings requires "Started" and moves the scenario on to "step-1".
  auto mappings = build_sequence_mappings(RequestMatcher("GET", "/health"), {first, status(500)});
  ASSERT_EQ(mappings.size(), 2u);
  EXPECT_EQ(
      write_stub_mapping(mappings[0]),
      R"({"request":{"method":"GET","urlPath":"/health"},"response":{"status":200,"jsonBody":{"a":2,"b":1}},"scenarioName":"__seq_GET_/health","requiredScenarioState":"Started","newScenarioState":"step-1"})");
}

TEST(MappingJson, OptionalMembers) {
  struct Case {
    const char* name;
    StubMapping mapping;
    std::string expected;
  };
  // Each block below copies its mapping in here, so its locals can end before the loop at the
  // bottom writes and compares them all.
  std::vector<Case> cases;
  {
    auto m = health();
    // Set but empty is not the same as unset: these two are written as {} and [], while a plain
    // health() mapping leaves both members out.
    m.request.headers = HeaderPatterns{};
    m.request.body_patterns = std::vector<BodyPattern>{};
    cases.push_back(
        {"empty header map and pattern list are written", m,
         R"({"request":{"method":"GET","urlPath":"/health","headers":{},"bodyPatterns":[]},"response":{"status":200}})"});
  }
  {
    StubResponse r = status(201);
    // A body that holds JSON null counts as present and is written as "jsonBody":null; only an
    // unset body drops the member.
    r.json_body = bj::value(nullptr);
    cases.push_back(
        {"present null body", health(r),
         R"({"request":{"method":"GET","urlPath":"/health"},"response":{"status":201,"jsonBody":null}})"});
  }
  {
    auto m = health();
    // equalToJson carries its JSON as a string, so {"a":1} appears with its quotes escaped. The
    // contains text holds a real quote and a real newline here, and the raw literal below shows
    // each as a two-character escape.
    m.request.body_patterns =
        std::vector<BodyPattern>{EqualToJson{bj::parse(R"({"a":1})")}, Contains{"say \"hi\"\nnow"}};
    cases.push_back(
        {"body patterns", m,
         R"({"request":{"method":"GET","urlPath":"/health","bodyPatterns":[{"equalToJson":"{\"a\":1}"},{"contains":"say \"hi\"\nnow"}]},"response":{"status":200}})"});
  }
  {
    auto m = health();
    m.request.headers = HeaderPatterns{{"X-Id", Matches{"[0-9]+"}}};
    cases.push_back(
        {"regex header", m,
         R"({"request":{"method":"GET","urlPath":"/health","headers":{"X-Id":{"matches":"[0-9]+"}}},"response":{"status":200}})"});
  }
  {
    StubResponse r = status(200);
    r.headers = ResponseHeaders{{"Content-Type", "text/plain"}};
    r.fixed_delay_milliseconds = 5;
    r.delay_distribution = DelayDistribution{"uniform", 10, 20};
    // health takes the response by value, so the response's members must be set before this call;
    // a later change to r would not reach m. The members set on m itself are written after the
    // whole response object.
    auto m = health(r);
    m.priority = 3;
    m.scenario_name = "s";
    m.required_scenario_state = "a";
    m.new_scenario_state = "b";
    cases.push_back(
        {"every member, in order", m,
         R"({"request":{"method":"GET","urlPath":"/health"},"response":{"status":200,"headers":{"Content-Type":"text/plain"},"fixedDelayMilliseconds":5,"delayDistribution":{"type":"uniform","lower":10,"upper":20}},"priority":3,"scenarioName":"s","requiredScenarioState":"a","newScenarioState":"b"})"});
  }
  for (const auto& c : cases) EXPECT_EQ(write_stub_mapping(c.mapping), c.expected) << c.name;
}

TEST(MappingJson, StringEscapes) {
  std::string out;
  append_json_string(out, "q\" b\\ \b\t\n\f\r \x01\x1f / \xc3\xa9 \x7f");
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f / \xc3\xa9 \x7f\"");
}

TEST(MappingJson, JsonValues) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Doubles keep a ".0" or an exponent, so they do not turn into integers: 1e15 is written out in
  // full and 1e16 is not, 0.00001 stays decimal and 0.000001 becomes 1e-6. 12345678901234567 lies
  // above 2^53 and no double holds it exactly, so integers must not pass through one. Keys are
  // sorted at each depth, while arrays keep their order.
  const Case cases[] = {
      {"1.0", "1.0"},
      {"-0.0", "-0.0"},
      {"0.5", "0.5"},
      {"123.456", "123.456"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"1e20", "1e20"},
      {"1.5e300", "1.5e300"},
      {"0.0001", "0.0001"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.25e-7", "1.25e-7"},
      {"12345678901234567", "12345678901234567"},
      {"-42", "-42"},
      {"18446744073709551615", "18446744073709551615"},
      {R"({"z":[1,{"y":true,"x":null}],"a":"s"})", R"({"a":"s","z":[1,{"x":null,"y":true}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json_value(bj::parse(c.in)), c.out) << c.in;
}

TEST(MappingCreatedReader, Cases) {
  struct Case {
    const char* text;
    const char* id;        // expected id, or null for an error
    const char* contains;  // part of the error text
  };
  // Members other than id are ignored, whitespace around the value is allowed, and an array is
  // read by position with the id first. A repeated id is an error rather than a choice between the
  // two values.
  const Case cases[] = {
      {R"({"id":"m-1","uuid":"m-1","request":{"method":"GET"}})", "m-1", nullptr},
      {"  {\"id\":\"m-2\"}\n", "m-2", nullptr},
      {R"(["m-3"])", "m-3", nullptr},
      {"{}", nullptr, "missing field `id`"},
      {R"({"id":5})", nullptr, "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","id":"b"})", nullptr, "duplicate field `id`"},
      {R"({"id":"a"} {"id":"b"})", nullptr, "trailing characters"},
      {"", nullptr, "EOF while parsing a value"},
      {"not json", nullptr, "line 1"},
      {"[]", nullptr, "invalid length 0"},
      {"\"m\"", nullptr, "expected struct MappingCreated"},
  };
  for (const auto& c : cases) {
    auto r = read_mapping_created(c.text);
    // A null id selects the error branch, so each case sets either id or contains. The ASSERT
    // comes before the result is read, as a failed one leaves the test.
    if (c.id) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(r->id, c.id);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_NE(r.error().find(c.contains), std::string::npos) << c.text << " gave " << r.error();
    }
  }
}

// --- builder
// -------------------------------------------------------------------------------------------------

struct States {
  // Comparing the optionals tells an unset field from an empty string, and one comparison covers
  // all three.
  std::optional<std::string> scenario, required, next;
  bool operator==(const States&) const = default;
};
States states(const StubMapping& m) {
  return {m.scenario_name, m.required_scenario_state, m.new_scenario_state};
}

TEST(StubBuilder, SingleResponseScenarioFields) {
  struct Case {
    const char* name;
    std::optional<std::string> scenario, required, next;
    States expected;
  };
  const Case cases[] = {
      {"no scenario fields", {}, {}, {}, {}},
      {"scenario without state starts at Started", "checkout", {}, {}, {"checkout", "Started", {}}},
      {"scenario keeps its state", "checkout", "paid", "shipped", {"checkout", "paid", "shipped"}},
      {"states without a scenario are copied as they are", {}, "paid", "done", {{}, "paid", "done"}},
  };
  for (const auto& c : cases) {
    RequestMatcher m("GET", "/a");
    m.scenario_name = c.scenario;
    m.required_scenario_state = c.required;
    m.new_scenario_state = c.next;
    // One response gets no generated scenario: the matcher's own fields are passed on, and
    // "Started" is filled in only when a scenario is named without a required state.
    auto mappings = build_sequence_mappings(m, {status(200)});
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(states(mappings[0]), c.expected) << c.name;
  }
}

TEST(StubBuilder, SequencesChainThroughTheirScenario) {
  RequestMatcher m("GET", "/orders");
  // With more than one response the generated chain replaces these three fields, while the
  // priority and headers are copied to each mapping.
  m.scenario_name = "ignored";
  m.required_scenario_state = "ignored";
  m.new_scenario_state = "ignored";
  m.priority = 3;
  m.headers = HeaderPatterns{{"Accept", EqualTo{"a"}}};
  auto mappings = build_sequence_mappings(m, {status(200), status(201), status(202)});
  ASSERT_EQ(mappings.size(), 3u);
  // Each mapping requires the state that the one before it sets. The last sets none, so WireMock
  // stays in "step-2" and keeps giving the 202.
  const States expected[] = {{"__seq_GET_/orders", "Started", "step-1"},
                             {"__seq_GET_/orders", "step-1", "step-2"},
                             {"__seq_GET_/orders", "step-2", {}}};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(states(mappings[k]), expected[k]) << k;
    EXPECT_EQ(mappings[k].priority, 3u);
    EXPECT_EQ(mappings[k].response.status, 200 + k);
    EXPECT_TRUE(mappings[k].request.headers && mappings[k].request.headers->count("Accept"));
  }
  EXPECT_THROW(build_sequence_mappings(RequestMatcher("GET", "/"), {}), Abort);
}

TEST(StubBuilder, StubsKeepTheirOrderAndExpectations) {
  HttpPlaybook pb = empty_playbook();
  pb = StubBuilder(std::move(pb), RequestMatcher("GET", "/a")).will_return(status(200)).register_stub();
  // The builder owns the playbook until register_stub hands it back, so pb is moved-from and must
  // not be read before it is assigned again.
  auto pending = StubBuilder(std::move(pb), RequestMatcher("POST", "/b")).will_return(status(201));
  // Responses added directly join the one from will_return, so this stub registers as a sequence
  // of three.
  pending.responses.push_back(status(202));
  pending.responses.push_back(status(203));
  pending.expectation = ExpectationKind::at_least(1);
  pb = std::move(pending).register_stub();
  // will_return_in_sequence registers the stub itself and returns the playbook. A single response
  // makes a plain mapping, which is why the last one has no scenario name.
  pb = StubBuilder(std::move(pb), RequestMatcher("PUT", "/c")).will_return_in_sequence({status(204)});

  // 1 + 3 + 1 mappings; the ASSERT keeps the indexing below within bounds.
  ASSERT_EQ(pb.mappings.size(), 5u);
  const char* paths[] = {"/a", "/b", "/b", "/b", "/c"};
  const unsigned statuses[] = {200, 201, 202, 203, 204};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(pb.mappings[i].request.url_path, paths[i]);
    EXPECT_EQ(pb.mappings[i].response.status, statuses[i]);
  }
  EXPECT_EQ(pb.mappings[1].scenario_name, "__seq_POST_/b");
  EXPECT_FALSE(pb.mappings[4].scenario_name);
  // The expectation belongs to the stub, not to its mappings: the three for /b share one, and
  // stubs without an expectation add none.
  ASSERT_EQ(pb.expectations.size(), 1u);
  EXPECT_EQ(pb.expectations[0].kind, ExpectationKind::at_least(1));
  EXPECT_EQ(pb.expectations[0].method, "POST");
  EXPECT_EQ(pb.expectations[0].url_path, "/b");

  try {
    (void)StubBuilder(empty_playbook(), RequestMatcher("GET", "/")).will_return_in_sequence({});
    // Reached only if nothing was thrown; an exception of a type other than Abort passes the
    // handler and GoogleTest reports it as a failure.
    FAIL() << "no abort";
  } catch (const Abort& e) {
    EXPECT_STREQ(e.what(), "will_return_in_sequence requires at least one response");
  }
}

}  // namespace
}  // namespace kelvo::http
