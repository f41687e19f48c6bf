// Stub mappings with their responses and expectations, read from the text (playbook requests) and from
// buffered entries (managed playbooks of the match configuration), and the managed playbook records.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "case_table.hpp"

namespace kelvo::config {
namespace {

using testing::ErrorCase;
using testing::expect_errors;
using testing::playbook_case;
using testing::read_ok;

// Managed playbooks arrive inside a match configuration and their mappings are read from buffered
// entries, while `playbook` reads mappings straight from a request's text. The same mistake can
// therefore give different messages in the two test groups: a fourteenth element is `trailing
// characters` from the text but `invalid length 14` from the buffer.
auto match = [](const std::string& t) { return read_match_config(t); };
auto playbook = [](const std::string& t) { return read_playbook_spec(t); };

// A playbook request holding one mapping given as text.
std::string spec_with(const std::string& mapping) {
  return R"({"dependency_identifier": "h", "mappings": [)" + mapping + "]}";
}
// The 1-based column of the last byte of `part`, found in `text` after `from`.
std::string at(const std::string& text, const std::string& part, std::size_t from = 0) {
  // `find` gives the 0-based start, and adding the length gives the 1-based column of the last
  // byte: in `{"a": 5}` the part `5` is found at 6, so the column is 7. The part must occur after
  // `from`; otherwise `find` returns npos and the sum means nothing.
  return " at line 1 column " + std::to_string(text.find(part, from) + part.size());
}
// Works the column out from the text, so no row has to count it by hand. `placed_after` is the
// bytes that end where the error is placed, and it must be long enough that its first occurrence
// is the right one: `"GET", "method"` reaches the second key, where `"method"` alone would stop at
// the first.
ErrorCase spec_case(const char* what, const std::string& mapping, const std::string& message,
                    const std::string& placed_after) {
  std::string text = spec_with(mapping);
  // The search starts at the `mappings` key so that nothing in front of it is matched. For the
  // mapping `{}` the text before it is 44 bytes, so `{}` is found at 44 and the column is 46.
  return {what, text, message + at(text, placed_after, text.find("\"mappings\""))};
}

// Integers out of range are refused, not wrapped: the first value too large fails for a status
// (65536) and for a priority (4294967296), and so do negative numbers. 1.0 is refused as well,
// although it is whole.
TEST(StubMappingsFromText, ErrorsAndPlaces) {
  // The two required fields, so that rows built on them fail only at the member under test.
  const std::string m = R"("method": "GET", "url_path": "/")";
  // Two values, eleven nulls and 14: one element more than the thirteen fields.
  std::string fourteen =
      R"(["GET", "/", null, null, null, null, null, null, null, null, null, null, null, 14])";
  // A list or object of the wrong type is placed at the byte before it, hence the parts that end
  // in a blank. An expectation's kind is checked at once but its count later: that error lands on
  // the mapping's closing brace when `expect` is the last member, and on the expectation's own
  // brace when another member follows. Array lengths are counted after the kind, so `["exactly"]`
  // has length 0 and `["never", 1]` has length 1.
  expect_errors(
      {
          spec_case("mapping of one element", R"(["GET"])",
                    "invalid length 1, expected struct MappingSpec with 13 elements", R"(["GET"])"),
          spec_case("mapping of none", "[]", "invalid length 0, expected struct MappingSpec with 13 elements",
                    "[]"),
          // The surplus element is placed at its first byte.
          spec_case("mapping of fourteen elements", fourteen, "trailing characters", "null, 1"),
          spec_case("mapping as a string", R"("m")",
                    R"(invalid type: string "m", expected struct MappingSpec)", R"("m")"),
          spec_case("no method, no path", "{}", "missing field `method`", "{}"),
          spec_case("no path", R"({"method": "GET"})", "missing field `url_path`", R"("GET"})"),
          spec_case("method twice", R"({"method": "GET", "method": "PUT"})", "duplicate field `method`",
                    R"("GET", "method")"),
          spec_case("negative priority", "{" + m + R"(, "priority": -1})",
                    "invalid value: integer `-1`, expected u32", "-1"),
          spec_case("priority above range", "{" + m + R"(, "priority": 4294967296})",
                    "invalid value: integer `4294967296`, expected u32", "4294967296"),
          spec_case("whole float priority", "{" + m + R"(, "priority": 1.0})",
                    "invalid type: floating point `1.0`, expected u32", "1.0"),
          spec_case("status above range", "{" + m + R"(, "status": 65536})",
                    "invalid value: integer `65536`, expected u16", "65536"),
          spec_case("headers as a list", "{" + m + R"(, "headers": []})",
                    "invalid type: sequence, expected a map", R"("headers": )"),
          spec_case("header pattern as a string", "{" + m + R"(, "headers": {"X": "v"})",
                    R"(invalid type: string "v", expected struct HeaderPatternSpec)", R"("v")"),
          spec_case("header pattern of three", "{" + m + R"(, "headers": {"X": [null, null, "x"]}})",
                    "trailing characters", R"(null, ")"),
          spec_case("body pattern as a number", "{" + m + R"(, "body_patterns": [1]})",
                    "invalid type: integer `1`, expected struct BodyPatternSpec", "[1"),
          spec_case("response status null", "{" + m + R"(, "response": {"status": null}})",
                    "invalid type: null, expected u16", "null"),
          spec_case("response status as text", "{" + m + R"(, "response": {"status": "200"}})",
                    R"(invalid type: string "200", expected u16)", R"("200")"),
          spec_case("response of six elements",
                    "{" + m + R"(, "response": [200, null, null, null, null, 6]})", "trailing characters",
                    "null, 6"),
          spec_case("response as a string", "{" + m + R"(, "response": "ok"})",
                    R"(invalid type: string "ok", expected struct ResponseSpec)", R"("ok")"),
          spec_case("null in the response list", "{" + m + R"(, "responses": [{}, null]})",
                    "invalid type: null, expected struct ResponseSpec", "null"),
          spec_case("response list as an object", "{" + m + R"(, "responses": {}})",
                    "invalid type: map, expected a sequence", R"("responses": )"),
          spec_case("response headers with a number", "{" + m + R"(, "response": {"headers": {"A": 1}}})",
                    "invalid type: integer `1`, expected a string", R"("A": 1)"),
          spec_case("negative fixed delay", "{" + m + R"(, "response": {"fixed_delay_ms": -5}})",
                    "invalid value: integer `-5`, expected u64", "-5"),
          spec_case("delay without upper",
                    "{" + m + R"(, "response": {"delay_distribution": {"type": "uniform", "lower": 1}}})",
                    "missing field `upper`", R"("lower": 1})"),
          spec_case("delay without type",
                    "{" + m + R"(, "response": {"delay_distribution": {"upper": 1, "lower": 1}}})",
                    "missing field `type`", R"("lower": 1})"),
          spec_case("delay of two elements",
                    "{" + m + R"(, "response": {"delay_distribution": ["uniform", 10]}})",
                    "invalid length 2, expected struct DelayDistributionSpec with 3 elements", R"(, 10])"),
          // The kind of an expectation read from the text is a name only.
          spec_case("expect kind as an index", "{" + m + R"(, "expect": {"kind": 1, "count": 2}})",
                    "invalid type: integer `1`, expected variant identifier", R"("kind": 1)"),
          spec_case("expect kind in capitals", "{" + m + R"(, "expect": {"kind": "Exactly", "count": 2}})",
                    "unknown variant `Exactly`, expected one of `exactly`, `at_least`, `never`",
                    R"("Exactly")"),
          spec_case("expect as a bare name", "{" + m + R"(, "expect": "never"})",
                    R"(invalid type: string "never", expected internally tagged enum ExpectSpec)",
                    R"("never")"),
          spec_case("expect without kind", "{" + m + R"(, "expect": {"count": 1}})", "missing field `kind`",
                    R"("count": 1})"),
          spec_case("expect as an empty array", "{" + m + R"(, "expect": []})", "missing field `kind`", "[]"),
          spec_case("expect kind twice", "{" + m + R"(, "expect": {"kind": "never", "kind": "never"}})",
                    "duplicate field `kind`", R"("never", "kind")"),
          // The expectation's own fields are read after its value ended: the mapping places their errors.
          spec_case("at_least without count", "{" + m + R"(, "expect": {"kind": "at_least"}})",
                    "missing field `count`", R"("at_least"}})"),
          spec_case("count error with a member after it",
                    "{" + m + R"(, "expect": {"kind": "exactly", "count": -1}, "status": 1})",
                    "invalid value: integer `-1`, expected u64", R"(-1})"),
          spec_case("count as text", "{" + m + R"(, "expect": ["exactly", "2"]})",
                    R"(invalid type: string "2", expected u64)", R"("2"]})"),
          spec_case("exactly array without count", "{" + m + R"(, "expect": ["exactly"]})",
                    "invalid length 0, expected struct variant ExpectSpec::Exactly with 1 element",
                    R"(["exactly"]})"),
          spec_case("at_least array without count", "{" + m + R"(, "expect": ["at_least"]})",
                    "invalid length 0, expected struct variant ExpectSpec::AtLeast with 1 element",
                    R"(["at_least"]})"),
          spec_case("never with one more element", "{" + m + R"(, "expect": ["never", 1]})",
                    "invalid length 1, expected 0 elements in sequence", R"(1]})"),
          spec_case("count null", "{" + m + R"(, "expect": {"kind": "exactly", "count": null}})",
                    "invalid type: null, expected u64", R"(null}})"),
          // In the array form the enclosing mapping places it after its closing bracket.
          {"expect error in a mapping array",
           spec_with(
               R"(["GET", "/", null, null, null, null, null, null, null, null, null, null, {"kind": "exactly"}])"),
           "missing field `count`" +
               at(spec_with(
                      R"(["GET", "/", null, null, null, null, null, null, null, null, null, null, {"kind": "exactly"}])"),
                  R"("exactly"}])")},
      },
      playbook);
}

TEST(StubMappingsFromText, Records) {
  // The text mixes object and array forms, repeated keys, an unknown member and the largest u32
  // and u64, all of which must read without an error.
  auto r = read_ok(playbook, spec_with(R"({"method": "get", "url_path": "/a", "priority": 4294967295,
      "scenario_name": "s", "when_state_is": "Started", "will_set_state_to": "next",
      "headers": {"X": {"equal_to": "1"}, "Y": ["", "^a"], "X": {"matches": "b"}},
      "body_patterns": [{"contains": "c"}, ["{}"], []],
      "response": [404], "responses": [{}, [], {"status": 201, "json_body": {"a": [1, 2.5, "x", null]},
        "headers": {"H": "1", "H": "2"}, "fixed_delay_ms": 18446744073709551615,
        "delay_distribution": {"type": "lognormal", "lower": 50, "upper": 10}}],
      "status": 0, "json_body": null, "expect": {"count": 2, "kind": "exactly"}, "other": [1, {"x": 2}]})"));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->mappings.size(), 1u);
  const MappingSpec& m = r->mappings[0];
  // The method is kept as written; reading does not change its case.
  EXPECT_EQ(m.method, "get");
  EXPECT_EQ(m.priority, 4294967295u);
  EXPECT_EQ(m.when_state_is, "Started");
  using HP = HeaderPatternSpec;
  // The second `X` replaces the first whole, so its `equal_to` is gone instead of being merged. In
  // `Y` the empty string is kept as a value, distinct from nullopt. The outer parentheses keep the
  // commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(m.headers, (std::map<std::string, HP>{{"X", HP{std::nullopt, "b"}}, {"Y", HP{"", "^a"}}}));
  // A pattern array may stop early and leaves the rest unset: `["{}"]` fills the first field and
  // `[]` neither. A mapping array cannot stop before its path, because method and path are
  // required.
  EXPECT_EQ(m.body_patterns, (std::vector<BodyPatternSpec>{
                                 {std::nullopt, "c"}, {"{}", std::nullopt}, {std::nullopt, std::nullopt}}));
  ASSERT_TRUE(m.response.has_value());
  EXPECT_EQ(m.response->status, 404);
  ASSERT_EQ(m.responses->size(), 3u);
  EXPECT_EQ((*m.responses)[0], ResponseSpec{});  // status 200 and nothing else
  // An empty array reads as the default response just as `{}` does, since none of its fields is
  // required.
  EXPECT_EQ((*m.responses)[1], ResponseSpec{});
  const ResponseSpec& full = (*m.responses)[2];
  EXPECT_EQ(full.status, 201);
  EXPECT_EQ(full.json_body, boost::json::parse(R"({"a": [1, 2.5, "x", null]})"));
  // A repeated response header keeps its last value.
  EXPECT_EQ(full.headers, (StringMap{{"H", "2"}}));
  EXPECT_EQ(full.fixed_delay_ms, 18446744073709551615u);
  // The order here is type, lower, upper, so the lower bound 50 stays above the upper bound 10;
  // reading neither swaps nor refuses them.
  EXPECT_EQ(full.delay_distribution, (DelayDistributionSpec{"lognormal", 50, 10}));  // read unchanged
  // The mapping has a status of its own besides those of its responses; 0 fits a u16 and is not
  // refused.
  EXPECT_EQ(m.status, 0);
  EXPECT_FALSE(m.json_body.has_value());  // null is no body
  // `count` stands before `kind` in the text, so the count has to be held until the kind is known.
  EXPECT_EQ(m.expect, ExpectSpec{ExpectSpec::Exactly{2}});

  // Just the method and the path; a body that is a value of its own.
  auto short_form =
      read_ok(playbook, spec_with(R"(["GET", "/"], ["PUT", "/p", null, null, null, null, null, null,
      null, null, null, 0, ["never"]], {"method": "DELETE", "url_path": "/", "json_body": [], "expect": {"kind": "never", "count": 3}})"));
  ASSERT_TRUE(short_form.ok());
  // Fields not named here keep their defaults, so this also proves that the two-element array sets
  // nothing else.
  EXPECT_EQ(short_form->mappings[0], (MappingSpec{.method = "GET", .url_path = "/"}));
  // The 0 is the twelfth element, after nine nulls, and counts as a body, where null would be
  // none.
  EXPECT_EQ(short_form->mappings[1].json_body, boost::json::value(0));
  EXPECT_EQ(short_form->mappings[1].expect, ExpectSpec{ExpectSpec::Never{}});
  EXPECT_EQ(short_form->mappings[2].json_body, boost::json::array());
  // In the object form a surplus `count` beside `never` is ignored, while the array form
  // `["never", 1]` is refused for its length.
  EXPECT_EQ(short_form->mappings[2].expect, ExpectSpec{ExpectSpec::Never{}});

  auto at_least = read_ok(
      playbook,
      spec_with(R"({"method": "GET", "url_path": "/", "expect": ["at_least", 3], "response": null})"));
  EXPECT_EQ(at_least->mappings[0].expect, ExpectSpec{ExpectSpec::AtLeast{3}});
  // A null `response` is the same as none, though a null inside the `responses` list is an error.
  EXPECT_FALSE(at_least->mappings[0].response.has_value());
}

// `mappings` is the whole list with its brackets, unlike in `spec_with`, so that a row can also
// pass something that is not a list, such as `{}`.
std::string http_playbook(const std::string& mappings, const std::string& more = "") {
  return R"({"identifier": "stubs", "kind": "http", "dependency_identifier": "wm-abc123", "mappings": )" +
         mappings + more + "}";
}

TEST(ManagedPlaybooks, ErrorsAndPlaces) {
  std::string fourteen =
      R"([["GET", "/", null, null, null, null, null, null, null, null, null, null, null, 14]])";
  // For the null start flag the place is the last byte of the value, column 67. A playbook's kind
  // may be given as an index from 0 to 3, so 4 is the first refused; an expectation's kind goes
  // from 0 to 2. Where several fields are missing only one is reported: `{"kind": "postgres"}`
  // lacks its dependency too, but the message names the identifier.
  expect_errors(
      {
          // Own fields are read from the text: their errors are placed at the value.
          {"null start flag",
           R"({"playbooks": [{"identifier": "p", "exec_on_dependency_start": null, "kind": "mssql"}]})",
           "invalid type: null, expected a boolean at line 1 column 67"},
          {"identifier twice", R"({"playbooks": [{"identifier": "p", "identifier": "q"}]})",
           "duplicate field `identifier` at line 1 column 47"},
          playbook_case("no identifier, no kind", R"({"kind": "postgres"})", "missing field `identifier`"),
          playbook_case("no kind", R"({"identifier": "p"})", "missing field `kind`"),
          playbook_case("kind in capitals", R"({"identifier": "p", "kind": "HTTP"})",
                        "unknown variant `HTTP`, expected one of `http`, `mssql`, `localstack`, `postgres`"),
          playbook_case("kind index past the last", R"({"identifier": "p", "kind": 4})",
                        "invalid value: integer `4`, expected variant index 0 <= i < 4"),
          playbook_case("kind twice", R"({"identifier": "p", "kind": "mssql", "kind": "mssql"})",
                        "duplicate field `kind`"),
          playbook_case("no dependency", R"({"identifier": "p", "kind": "http"})",
                        "missing field `dependency_identifier`"),
          playbook_case("http without mappings",
                        R"({"identifier": "p", "kind": "http", "dependency_identifier": "d"})",
                        "missing field `mappings`"),
          playbook_case("mappings as an object", http_playbook("{}"),
                        "invalid type: map, expected a sequence"),
          playbook_case("mapping of fourteen", http_playbook(fourteen),
                        "invalid length 14, expected 13 elements in sequence"),
          playbook_case("mapping as a string", http_playbook(R"(["GET /"])"),
                        R"(invalid type: string "GET /", expected struct MappingSpec)"),
          playbook_case("expect index past the last",
                        http_playbook(R"([{"method": "GET", "url_path": "/", "expect": {"kind": 3}}])"),
                        "invalid value: integer `3`, expected variant index 0 <= i < 3"),
          playbook_case("expect kind as a boolean",
                        http_playbook(R"([{"method": "GET", "url_path": "/", "expect": [true]}])"),
                        "invalid type: boolean `true`, expected variant identifier"),
          playbook_case(
              "header pattern of three",
              http_playbook(R"([{"method": "GET", "url_path": "/", "headers": {"X": [null, null, 1]}}])"),
              "invalid length 3, expected 2 elements in sequence"),
          playbook_case(
              "response of six",
              http_playbook(
                  R"([{"method": "GET", "url_path": "/", "response": [1, null, null, null, null, 6]}])"),
              "invalid length 6, expected 5 elements in sequence"),
          playbook_case(
              "delay of four",
              http_playbook(
                  R"([{"method": "GET", "url_path": "/", "response": {"delay_distribution": ["u", 1, 2, 3]}}])"),
              "invalid length 4, expected 3 elements in sequence"),
          playbook_case("null in the response list",
                        http_playbook(R"([{"method": "GET", "url_path": "/", "responses": [{}, null]}])"),
                        "invalid type: null, expected struct ResponseSpec"),
          {"playbook list as an object", R"({"playbooks": {}})",
           "invalid type: map, expected a sequence at line 1 column 14"},
      },
      match);
}

TEST(ManagedPlaybooks, Records) {
  // Kinds are given both by name and by index: for a playbook 0 is http and 2 is localstack, for
  // an expectation 1 is at_least and 2 is never.
  auto r = read_ok(match, R"({"playbooks": [
      {"identifier": "stubs", "kind": 0, "dependency_identifier": "wm-abc123", "exec_on_dependency_start": false,
       "mappings": [{"method": "GET", "url_path": "/a", "expect": {"kind": 1, "count": 2}, "json_body": {"k": 1}},
                    ["POST", "/b"], ["PUT", "/c", null, null, null, null, null, null, null, null, null, null, [2]]]},
      {"kind": "postgres", "identifier": "seed", "dependency_identifier": "db", "mappings": "ignored"},
      {"identifier": "m", "kind": "mssql", "dependency_identifier": "sql", "exec_on_dependency_start": true},
      {"identifier": "l", "kind": 2, "dependency_identifier": "ls"},
      {"identifier": "e", "kind": "http", "dependency_identifier": "wm", "mappings": []}]})");
  ASSERT_TRUE(r.ok());
  const auto& pbs = *r->playbooks;
  ASSERT_EQ(pbs.size(), 5u);
  EXPECT_EQ(pbs[0].identifier, "stubs");
  EXPECT_FALSE(pbs[0].exec_on_dependency_start);
  // Null unless the playbook is of the http kind, so this lookup also checks what index 0 means;
  // the assertion after it guards each use of `http`.
  const auto* http = std::get_if<ManagedPlaybookKind::Http>(&pbs[0].kind.value);
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->dependency_identifier, "wm-abc123");
  ASSERT_EQ(http->mappings.size(), 3u);
  // A numeric expectation kind is an index inside the match configuration.
  EXPECT_EQ(http->mappings[0].expect, ExpectSpec{ExpectSpec::AtLeast{2}});
  // The body passes through the buffer and must come out equal to the same text parsed directly.
  EXPECT_EQ(http->mappings[0].json_body, boost::json::parse(R"({"k": 1})"));
  EXPECT_EQ(http->mappings[1], (MappingSpec{.method = "POST", .url_path = "/b"}));
  // `[2]` is the array form with the kind as an index; `never` takes no count, so nothing follows
  // it.
  EXPECT_EQ(http->mappings[2].expect, ExpectSpec{ExpectSpec::Never{}});
  EXPECT_TRUE(pbs[1].exec_on_dependency_start);  // applied at start unless told otherwise
  // `mappings` is a string in this entry and still no error: a postgres playbook does not read
  // that member and holds just its dependency.
  EXPECT_EQ(pbs[1].kind, ManagedPlaybookKind{ManagedPlaybookKind::Postgres{"db"}});
  EXPECT_EQ(pbs[2].kind, ManagedPlaybookKind{ManagedPlaybookKind::Mssql{"sql"}});
  EXPECT_EQ(pbs[3].kind, ManagedPlaybookKind{ManagedPlaybookKind::Localstack{"ls"}});
  EXPECT_EQ(pbs[3].kind.dependency_identifier(), "ls");
  // An empty mapping list is accepted, whereas a missing one is refused. `std::get` throws if the
  // kind is not http, which fails the test.
  EXPECT_TRUE(std::get<ManagedPlaybookKind::Http>(pbs[4].kind.value).mappings.empty());
}

}  // namespace
}  // namespace kelvo::config
