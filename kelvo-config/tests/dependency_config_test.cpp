// Dependency nodes: the `type` tag, the eight kinds, their fields, name choices and the LocalStack resources.
#include <string>
#include <vector>

#include "case_table.hpp"

namespace kelvo::config {
namespace {

using testing::dependency_case;
using testing::expect_errors;
using testing::read_ok;

// Wraps one dependency node at a time in a configuration, reads it with `read_match_config` and
// checks either the error text or the typed result. Tables of bad nodes go to `expect_errors`
// together with this callable, while good nodes go through `read_dependency`, after which the test
// picks the expected kind out of the variant and compares its fields. The LocalStack tests build
// their nodes with `localstack`, so that each row spells out just the resource list it is about.
// The tests share no mutable state and can run in any order.
auto match = [](const std::string& t) { return read_match_config(t); };

// The one dependency of a configuration holding only `node`.
DependencyConfig read_dependency(const std::string& node) {
  auto r = read_ok(match, testing::with_dependency(node));
  // The order of the tests matters: the result must be good before `->` is used, the optional must
  // be set before its size is read, and the size must be one before element 0 is taken. On failure
  // the caller gets an empty `DependencyConfig`, so it has to check the kind and fields itself.
  if (!r.ok() || !r->dependencies || r->dependencies->size() != 1) return {};
  // Returned by value because `r` dies here. Callers keep the copy in a named variable, since the
  // pointers they take with `std::get_if` point into it.
  return (*r->dependencies)[0].config;
}

// The tag is settled before any other field is judged, wherever it stands in the object: `{"port":
// "x", "type": "nope"}` complains about `nope`, not about the port. A string must match a kind
// name exactly, case included. An integer from 0 to 7 picks a kind by position, so 8 is the first
// index out of range. The values -1 and 1.0 are not taken as indexes at all and give a type error
// instead of a range error.
TEST(DependencyConfig, TagErrors) {
  expect_errors(
      {
          dependency_case("no type, bad fields too", R"({"identifier": 5, "port": "x"})",
                          "missing field `type`"),
          dependency_case("kind name in other case", R"({"type": "Postgres", "identifier": "db"})",
                          "unknown variant `Postgres`, expected one of `postgres`, `mssql`, `kafka`, `http`, "
                          "`localstack`, `oauth`, `temporal`, `smtp`"),
          dependency_case("index past the last kind", R"({"type": 8, "identifier": "db"})",
                          "invalid value: integer `8`, expected variant index 0 <= i < 8"),
          dependency_case("index 99", R"({"type": 99, "identifier": "db"})",
                          "invalid value: integer `99`, expected variant index 0 <= i < 8"),
          dependency_case("null type", R"({"type": null, "identifier": "db"})",
                          "invalid type: null, expected variant identifier"),
          dependency_case("negative type", R"({"type": -1, "identifier": "db"})",
                          "invalid type: integer `-1`, expected variant identifier"),
          dependency_case("fractional type", R"({"type": 1.0, "identifier": "db"})",
                          "invalid type: floating point `1.0`, expected variant identifier"),
          dependency_case("boolean type", R"({"type": true, "identifier": "db"})",
                          "invalid type: boolean `true`, expected variant identifier"),
          dependency_case("type twice", R"({"type": "http", "identifier": "h", "type": "http"})",
                          "duplicate field `type`"),
          dependency_case("tag error before field errors", R"({"port": "x", "type": "nope"})",
                          "unknown variant `nope`, expected one of `postgres`, `mssql`, `kafka`, `http`, "
                          "`localstack`, `oauth`, `temporal`, `smtp`"),
      },
      match);
}

// With the tag known, fields are checked in the order they are written, and the first bad one is
// reported. A missing field is noticed last: `{"type": "postgres", "port": 1.5}` names the port
// although `identifier` is absent too. Ports are u16, so 65536 and -1 are invalid values, whereas
// 8080.0 is an invalid type, because a float is not converted even when it is whole. A null is
// refused for the required `identifier`, unlike for the optional fields read further down.
TEST(DependencyConfig, FieldErrors) {
  expect_errors(
      {
          dependency_case("only the type", R"({"type": "postgres"})", "missing field `identifier`"),
          dependency_case("null identifier", R"({"type": "postgres", "identifier": null})",
                          "invalid type: null, expected a string"),
          dependency_case("identifier missing after a field error", R"({"type": "postgres", "port": 1.5})",
                          "invalid type: floating point `1.5`, expected u16"),
          dependency_case("port above range", R"({"type": "http", "identifier": "h", "port": 65536})",
                          "invalid value: integer `65536`, expected u16"),
          dependency_case("negative port", R"({"type": "http", "identifier": "h", "port": -1})",
                          "invalid value: integer `-1`, expected u16"),
          dependency_case("whole float port", R"({"type": "http", "identifier": "h", "port": 8080.0})",
                          "invalid type: floating point `8080.0`, expected u16"),
          dependency_case("port as a string", R"({"type": "http", "identifier": "h", "port": "8080"})",
                          R"(invalid type: string "8080", expected u16)"),
          dependency_case("script list with a number",
                          R"({"type": "postgres", "identifier": "db", "startup_sql_scripts": ["a", 2]})",
                          "invalid type: integer `2`, expected a string"),
          dependency_case("script list as a string",
                          R"({"type": "postgres", "identifier": "db", "startup_sql_scripts": "a"})",
                          R"(invalid type: string "a", expected a sequence)"),
          dependency_case("topics as an object", R"({"type": "kafka", "identifier": "k", "topics": {}})",
                          "invalid type: map, expected a sequence"),
          dependency_case("repeated field",
                          R"({"type": "postgres", "identifier": "db", "image_name": "a", "image_name": "b"})",
                          "duplicate field `image_name`"),
          dependency_case("field errors in object order", R"({"type": "http", "identifier": 1, "port": -1})",
                          "invalid type: integer `1`, expected a string"),
      },
      match);
}

// A name choice can be written as a string or as an object with exactly one key, the name, whose
// value carries nothing. Two keys are refused even if both names are known, and so is an empty
// object. Names are case sensitive, so `ON` is unknown while `on` is accepted. The table holds the
// refused forms and the loop after it the accepted ones.
TEST(DependencyConfig, NameChoices) {
  expect_errors(
      {
          dependency_case("encryption in capitals",
                          R"({"type": "mssql", "identifier": "s", "encryption": "ON"})",
                          "unknown variant `ON`, expected `off` or `on`"),
          dependency_case("encryption as a number",
                          R"({"type": "mssql", "identifier": "s", "encryption": 1})",
                          "invalid type: integer `1`, expected string or map"),
          dependency_case("encryption as an array",
                          R"({"type": "mssql", "identifier": "s", "encryption": ["on"]})",
                          "invalid type: sequence, expected string or map"),
          dependency_case("one-key object with a value",
                          R"({"type": "mssql", "identifier": "s", "encryption": {"on": 1}})",
                          "invalid type: integer `1`, expected unit"),
          dependency_case("empty object", R"({"type": "mssql", "identifier": "s", "encryption": {}})",
                          "invalid value: map, expected map with a single key"),
          dependency_case("two-key object",
                          R"({"type": "mssql", "identifier": "s", "encryption": {"on": null, "off": null}})",
                          "invalid value: map, expected map with a single key"),
          dependency_case("unknown name as the key",
                          R"({"type": "mssql", "identifier": "s", "encryption": {"maybe": null}})",
                          "unknown variant `maybe`, expected `off` or `on`"),
          dependency_case("unknown transport",
                          R"({"type": "oauth", "identifier": "o", "transport": "https"})",
                          "unknown variant `https`, expected `tls` or `http`"),
      },
      match);

  struct Case {
    // Raw JSON pasted behind the key, so a string value has to bring its own quotes.
    std::string value;
    // `std::nullopt` means the field must stay unset, which is a different outcome from `Off`.
    std::optional<MssqlEncryption> expected;
  };
  // Both null and an empty object count as "nothing" under the key, so `{"on": null}` and `{"on":
  // {}}` both give `On`. A null in place of the whole choice leaves the field unset.
  for (const Case& c : std::vector<Case>{{R"("on")", MssqlEncryption::On},
                                         {R"("off")", MssqlEncryption::Off},
                                         {R"({"on": null})", MssqlEncryption::On},
                                         {R"({"on": {}})", MssqlEncryption::On},
                                         {"null", std::nullopt}}) {
    auto d = read_dependency(R"({"type": "mssql", "identifier": "s", "encryption": )" + c.value + "}");
    const auto* m = std::get_if<DependencyConfig::Mssql>(&d.value);
    // A null pointer means the node was not read as mssql. The assertion ends the test before the
    // pointer is used below, and the streamed value tells which row failed.
    ASSERT_NE(m, nullptr) << c.value;
    EXPECT_EQ(m->encryption, c.expected) << c.value;
  }
  // Certificate and key are accepted and kept even though the transport is `http`. The texts `C`
  // and `K` also show that reading does not look at the PEM content.
  auto o = read_dependency(R"({"type": "oauth", "identifier": "o", "transport": "http",
                               "server_tls_certificate_pem": "C", "server_tls_private_key_pem": "K"})");
  const auto* oauth = std::get_if<DependencyConfig::Oauth>(&o.value);
  ASSERT_NE(oauth, nullptr);
  EXPECT_EQ(oauth->transport, OAuthTransport::Http);
  EXPECT_EQ(oauth->server_tls_certificate_pem, "C");
}

TEST(DependencyConfig, KindsAndFields) {
  // The kind by name or by index; foreign keys of other kinds are skipped.
  EXPECT_EQ(read_dependency(R"({"type": 2, "identifier": "k"})").value.index(), 2u);
  // The node mixes in `image`, a key this kind does not have, and uses 0, the lowest port a u16
  // can hold. An explicit 0 must come back as a set port, not as an unset one.
  auto http =
      read_dependency(R"({"type": "http", "identifier": "h", "image": "x", "image_tag": "3", "port": 0})");
  const auto* h = std::get_if<DependencyConfig::Http>(&http.value);
  ASSERT_NE(h, nullptr);
  // Comparing the whole struct also covers the fields not named here: they must still have their
  // defaults, so a stray value written into one of them would fail the test.
  EXPECT_EQ(*h, (DependencyConfig::Http{.identifier = "h", .image_tag = "3", .port = 0}));

  // `type` comes second here, which must not matter. 65535 is the highest port accepted, one below
  // the 65536 refused in `FieldErrors`, and the null `image_name` must read the same as an absent
  // one.
  auto pg = read_dependency(R"({"identifier": "db", "type": "postgres", "port": 65535, "image_name": null,
                                "database_name": "", "startup_sql_scripts": []})");
  const auto* p = std::get_if<DependencyConfig::Postgres>(&pg.value);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->port, 65535);
  EXPECT_FALSE(p->image_name.has_value());
  EXPECT_EQ(p->database_name, "");                  // an empty text is a value
  ASSERT_TRUE(p->startup_sql_scripts.has_value());  // an empty list is kept apart from unset
  EXPECT_TRUE(p->startup_sql_scripts->empty());
  EXPECT_FALSE(p->container_name.has_value());

  // Null also means unset for an optional number. It is not turned into 0, which is a valid port
  // value of its own.
  auto pg_null_port = read_dependency(R"({"type": "postgres", "identifier": "db", "port": null})");
  EXPECT_FALSE(std::get<DependencyConfig::Postgres>(pg_null_port.value).port.has_value());

  // Flavor and tls mode take any string here; their users check the values.
  auto kafka =
      read_dependency(R"({"type": "kafka", "identifier": "k", "flavor": "other", "topics": ["a", "b"]})");
  // `std::get` throws when the variant holds another kind, so these one-line checks need no
  // pointer test first.
  EXPECT_EQ(std::get<DependencyConfig::Kafka>(kafka.value).flavor, "other");
  EXPECT_EQ(std::get<DependencyConfig::Kafka>(kafka.value).topics, (std::vector<std::string>{"a", "b"}));
  auto smtp =
      read_dependency(R"({"type": "smtp", "identifier": "m", "tls_mode": "STARTTLS", "ui_port": 8025})");
  EXPECT_EQ(std::get<DependencyConfig::Smtp>(smtp.value).tls_mode, "STARTTLS");
  EXPECT_EQ(std::get<DependencyConfig::Smtp>(smtp.value).ui_port, 8025);
  // Indexes count from zero in the order of the names in the error text, so 6 is the seventh name,
  // `temporal`. The image `1.0` is quoted and stays text.
  auto temporal = read_dependency(R"({"type": 6, "identifier": "t", "image": "1.0", "ui_port": 8233})");
  EXPECT_EQ(std::get<DependencyConfig::Temporal>(temporal.value).image, "1.0");
  auto oauth = read_dependency(
      R"({"type": "oauth", "identifier": "o", "listen_ip": "  ", "metadata_base_url": " u "})");
  EXPECT_EQ(std::get<DependencyConfig::Oauth>(oauth.value).listen_ip, "  ");  // kept as written
  EXPECT_EQ(std::get<DependencyConfig::Oauth>(oauth.value).metadata_base_url, " u ");
  // An absent transport is left unset. No default is filled in at this stage, so code using the
  // configuration can tell "not given" from an explicit choice.
  EXPECT_FALSE(std::get<DependencyConfig::Oauth>(oauth.value).transport.has_value());

  // The same key in two different nodes is fine.
  testing::expect_reads(match, R"({"dependencies": [{"type": "http", "identifier": "a", "image_name": "x"},
                                      {"type": "http", "identifier": "b", "image_name": "x"}]})");
}

// Builds a node around `fields`, which is a bare member list without braces. It must hold at least
// one member, because the text before it already ends in a comma: `"queues": []` gives `{"type":
// "localstack", "identifier": "ls", "queues": []}`, while an empty string would leave a trailing
// comma.
std::string localstack(const std::string& fields) {
  return R"({"type": "localstack", "identifier": "ls", )" + fields + "}";
}

// Resource records can be written as objects or as arrays with the fields in order. When an array
// is too short, the number reported is the position, counted from zero, of the first required
// element that is lacking, not the array's length. So `["r"]` and `["r", null]` both report 2: the
// bus at position 1 is optional and the pattern at position 2 is what is lacking. For an array
// that is too long, as in `["orders", true, 1]`, the number is the count of elements, 3.
TEST(LocalstackResources, Errors) {
  // Absent and null are not the same for every field: a queue may leave out `fifo`, but a null
  // there is refused, and `targets` must be present and a list. Targets have no array form. Their
  // `kind` decides which name is needed, so a `lambda` target with just a `queue_name` is told
  // that `function_name` is missing. A repeated `target_id` is reported even though that row has
  // no `kind` either, so duplicates come before missing fields.
  expect_errors(
      {
          dependency_case("queue array too long", localstack(R"("queues": [["orders", true, 1]])"),
                          "invalid length 3, expected 2 elements in sequence"),
          dependency_case("empty queue array", localstack(R"("queues": [[]])"),
                          "invalid length 0, expected struct QueueSpecConfig with 2 elements"),
          dependency_case("null fifo", localstack(R"("queues": [{"name": "q", "fifo": null}])"),
                          "invalid type: null, expected a boolean"),
          dependency_case("numeric fifo", localstack(R"("queues": [{"name": "q", "fifo": 1}])"),
                          "invalid type: integer `1`, expected a boolean"),
          dependency_case("string fifo", localstack(R"("queues": [{"name": "q", "fifo": "true"}])"),
                          R"(invalid type: string "true", expected a boolean)"),
          dependency_case("queue as a string", localstack(R"("queues": ["orders"])"),
                          R"(invalid type: string "orders", expected struct QueueSpecConfig)"),
          dependency_case("queue without name", localstack(R"("queues": [{"fifo": true}])"),
                          "missing field `name`"),
          dependency_case("queue name twice", localstack(R"("queues": [{"name": "a", "name": "b"}])"),
                          "duplicate field `name`"),
          dependency_case("queues as an object", localstack(R"("queues": {"name": "q"})"),
                          "invalid type: map, expected a sequence"),
          dependency_case("function with three elements",
                          localstack(R"("lambdas": [["f", "python3.12", "h"]])"),
                          "invalid length 3, expected struct LambdaSpecConfig with 5 elements"),
          dependency_case("function as null", localstack(R"("lambdas": [null])"),
                          "invalid type: null, expected struct LambdaSpecConfig"),
          dependency_case("environment as a map",
                          localstack(R"("lambdas": [["f", "r", "h", "d", {"A": "1"}]])"),
                          "invalid type: map, expected a sequence"),
          dependency_case("environment pair of one",
                          localstack(R"("lambdas": [["f", "r", "h", "d", [["A"]]]])"),
                          "invalid length 1, expected a tuple of size 2"),
          dependency_case("environment pair of none",
                          localstack(R"("lambdas": [["f", "r", "h", "d", [[]]]])"),
                          "invalid length 0, expected a tuple of size 2"),
          dependency_case("environment pair of three",
                          localstack(R"("lambdas": [["f", "r", "h", "d", [["A", "1", "x"]]]])"),
                          "invalid length 3, expected 2 elements in sequence"),
          dependency_case("environment pair as an object",
                          localstack(R"("lambdas": [["f", "r", "h", "d", [{"A": "1"}]]])"),
                          "invalid type: map, expected a tuple of size 2"),
          dependency_case("environment value not a string",
                          localstack(R"("lambdas": [["f", "r", "h", "d", [["A", 1]]]])"),
                          "invalid type: integer `1`, expected a string"),
          dependency_case("bus array too long", localstack(R"("event_buses": [["b", 1]])"),
                          "invalid length 2, expected 1 element in sequence"),
          dependency_case("bus empty array", localstack(R"("event_buses": [[]])"),
                          "invalid length 0, expected struct EventBusSpecConfig with 1 element"),
          dependency_case("rule of one element", localstack(R"("event_rules": [["r"]])"),
                          "invalid length 2, expected struct EventRuleSpecConfig with 4 elements"),
          dependency_case("rule of two elements", localstack(R"("event_rules": [["r", null]])"),
                          "invalid length 2, expected struct EventRuleSpecConfig with 4 elements"),
          dependency_case("rule of three elements", localstack(R"("event_rules": [["r", null, "{}"]])"),
                          "invalid length 3, expected struct EventRuleSpecConfig with 4 elements"),
          dependency_case(
              "null targets",
              localstack(R"("event_rules": [{"name": "r", "event_pattern": "{}", "targets": null}])"),
              "invalid type: null, expected a sequence"),
          dependency_case("no targets",
                          localstack(R"("event_rules": [{"name": "r", "event_pattern": "{}"}])"),
                          "missing field `targets`"),
          dependency_case(
              "pattern as an object",
              localstack(
                  R"("event_rules": [{"name": "r", "event_pattern": {"source": ["app"]}, "targets": []}])"),
              "invalid type: map, expected a string"),
          dependency_case(
              "target without id",
              localstack(R"("event_rules": [["r", null, "{}", [{"kind": "sqs_queue", "queue_name": "q"}]]])"),
              "missing field `target_id`"),
          dependency_case(
              "target index past the last",
              localstack(
                  R"("event_rules": [["r", null, "{}", [{"target_id": "t", "kind": 2, "queue_name": "q"}]]])"),
              "invalid value: integer `2`, expected variant index 0 <= i < 2"),
          dependency_case(
              "unknown target kind",
              localstack(R"("event_rules": [["r", null, "{}", [{"target_id": "t", "kind": "sns"}]]])"),
              "unknown variant `sns`, expected `sqs_queue` or `lambda`"),
          dependency_case(
              "other kind's field",
              localstack(
                  R"("event_rules": [["r", null, "{}", [{"target_id": "t", "kind": "lambda", "queue_name": "q"}]]])"),
              "missing field `function_name`"),
          dependency_case("target without kind",
                          localstack(R"("event_rules": [["r", null, "{}", [{"target_id": "t"}]]])"),
                          "missing field `kind`"),
          dependency_case(
              "target kind twice",
              localstack(
                  R"("event_rules": [["r", null, "{}", [{"target_id": "t", "kind": "lambda", "kind": "lambda"}]]])"),
              "duplicate field `kind`"),
          dependency_case(
              "target id twice",
              localstack(R"("event_rules": [["r", null, "{}", [{"target_id": "t", "target_id": "u"}]]])"),
              "duplicate field `target_id`"),
          dependency_case(
              "target kind as null",
              localstack(R"("event_rules": [["r", null, "{}", [{"target_id": "t", "kind": null}]]])"),
              "invalid type: null, expected variant identifier"),
          dependency_case("target as an array",
                          localstack(R"("event_rules": [["r", null, "{}", [["t", "lambda", "f"]]]])"),
                          "invalid type: sequence, expected struct EventRuleTargetConfig"),
      },
      match);
}

TEST(LocalstackResources, Records) {
  // Equivalent spellings stand side by side so that the checks below can require equal records
  // from them. The text is a C++ raw string, so the backslashes in the first rule's pattern belong
  // to the JSON and are removed by the reader, not by the compiler.
  auto d = read_dependency(localstack(R"("services": ["sqs"],
      "queues": [{"name": "orders"}, ["orders"], {"name": "orders", "fifo": true}, ["orders", true],
                 {"name": "q", "visibility": 30}],
      "lambdas": [["f", "python3.12", "app.handler", "/src"],
                  {"name": "g", "runtime": "r", "handler": "h", "source_dir": "d", "environment": [["A", "1"], ["B", "2"]]},
                  {"name": "n", "runtime": "r", "handler": "h", "source_dir": "d", "environment": null}],
      "event_buses": [["bus"], {"name": "bus2"}],
      "event_rules": [["r", null, "{\"source\": [\"app\"]}", []],
                      {"name": "r2", "event_bus": "bus", "event_pattern": "{}", "targets": [
                         {"target_id": "t1", "kind": "sqs_queue", "queue_name": "orders"},
                         {"kind": 1, "function_name": "f", "target_id": "t2", "queue_name": "ignored"}]}])"));
  const auto* ls = std::get_if<DependencyConfig::Localstack>(&d.value);
  ASSERT_NE(ls, nullptr);
  // Entries keep their order and repeated names are not merged, hence four queues called `orders`.
  // The first two show that a missing `fifo` means false in both forms, and the unknown
  // `visibility` key of the last one is skipped.
  EXPECT_EQ(*ls->queues,
            (std::vector<QueueSpecConfig>{
                {"orders", false}, {"orders", false}, {"orders", true}, {"orders", true}, {"q", false}}));
  // The elements are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(ls->lambdas->size(), 3u);
  // The first function is an array of four elements. The fifth, the environment, may be left off
  // the end, and that gives the same unset value as the explicit null of the third function.
  EXPECT_FALSE((*ls->lambdas)[0].environment.has_value());
  EXPECT_EQ((*ls->lambdas)[0].handler, "app.handler");
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The environment is a list of pairs and not a map, so the order in which the variables were
  // written is kept and compared.
  EXPECT_EQ((*ls->lambdas)[1].environment, (Env{{"A", "1"}, {"B", "2"}}));
  EXPECT_FALSE((*ls->lambdas)[2].environment.has_value());
  EXPECT_EQ(*ls->event_buses, (std::vector<EventBusSpecConfig>{{"bus"}, {"bus2"}}));
  // A reference into `d`, which lives until the end of the test.
  const auto& rules = *ls->event_rules;
  ASSERT_EQ(rules.size(), 2u);
  // In array form an optional field in the middle cannot be left out, so null holds its place and
  // reads as unset.
  EXPECT_FALSE(rules[0].event_bus.has_value());
  // The pattern is itself JSON, but it is carried as a string: just the outer escapes are undone,
  // and the inner spacing stays as written.
  EXPECT_EQ(rules[0].event_pattern, R"({"source": ["app"]})");
  EXPECT_TRUE(rules[0].targets.empty());
  EXPECT_EQ(rules[1].event_bus, "bus");
  ASSERT_EQ(rules[1].targets.size(), 2u);
  // The first target names its kind as text. The comparison covers both the chosen alternative and
  // the queue name inside it.
  EXPECT_EQ(rules[1].targets[0],
            (EventRuleTargetConfig{"t1", EventRuleTargetKind{EventRuleTargetKind::SqsQueue{"orders"}}}));
  // Here the kind is given by index, and 1 is the second name, `lambda`. The kind also comes
  // before `target_id`, and the leftover `queue_name` belongs to the other kind and is ignored.
  EXPECT_EQ(rules[1].targets[1],
            (EventRuleTargetConfig{"t2", EventRuleTargetKind{EventRuleTargetKind::Lambda{"f"}}}));
}

}  // namespace
}  // namespace kelvo::config
