// The playbook request and the two verify requests.
#include <string>
#include <vector>

#include "case_table.hpp"

namespace kelvo::config {
namespace {

using testing::expect_errors;
using testing::read_ok;

// These wrappers give the three readers one call shape, a callable that takes the text, so the
// tables below differ only in their rows and in the reader passed last.
auto playbook = [](const std::string& t) { return read_playbook_spec(t); };
auto http = [](const std::string& t) { return read_http_verify_spec(t); };
auto sql = [](const std::string& t) { return read_sql_verify_spec(t); };

// Each row is a case name, the input text and the full message, position included. A missing field
// is reported at the closing brace, a repeated key at the end of its second occurrence.
TEST(PlaybookSpec, Errors) {
  // The column depends on the kind of value refused: null is consumed first, so the error sits on
  // its last letter (47), while an object is refused before its brace is taken, giving 13 for a
  // brace in column 14. A surplus array element is reported where it starts, as with the 3 in
  // column 11.
  expect_errors(
      {
          {"both keys missing", "{}", "missing field `dependency_identifier` at line 1 column 2"},
          {"mappings missing", R"({"dependency_identifier": "h"})",
           "missing field `mappings` at line 1 column 30"},
          {"null mappings", R"({"dependency_identifier": "h", "mappings": null})",
           "invalid type: null, expected a sequence at line 1 column 47"},
          {"mappings as an object", R"({"mappings": {}, "dependency_identifier": "h"})",
           "invalid type: map, expected a sequence at line 1 column 13"},
          {"array of one", R"(["h"])",
           "invalid length 1, expected struct PlaybookSpec with 2 elements at line 1 column 5"},
          {"empty array", "[]",
           "invalid length 0, expected struct PlaybookSpec with 2 elements at line 1 column 2"},
          {"array of three", R"(["h", [], 3])", "trailing characters at line 1 column 11"},
          {"a number", "1", "invalid type: integer `1`, expected struct PlaybookSpec at line 1 column 1"},
          {"key twice", R"({"mappings": [], "mappings": []})",
           "duplicate field `mappings` at line 1 column 27"},
          {"text after the record", R"({"dependency_identifier": "h", "mappings": []} [])",
           "trailing characters at line 1 column 48"},
      },
      playbook);
  // An empty list reads; the open operation refuses it afterwards.
  auto r = read_ok(playbook, R"({"mappings": [], "dependency_identifier": "wm-abc123", "extra": 1})");
  // The keys may come in either order, and the unknown key "extra" is skipped without an error.
  EXPECT_EQ(*r, (PlaybookSpec{"wm-abc123", {}}));
  // Arrays fill the fields in declaration order at both levels, the request and the mapping within
  // it.
  auto arr = read_ok(playbook, R"(["wm", [["GET", "/"]]])");
  // A two-element mapping is enough: the members not named here must hold their defaults.
  EXPECT_EQ(arr->mappings, (std::vector<MappingSpec>{{.method = "GET", .url_path = "/"}}));
}

// Only the method and the path are required. The identifier and both counts may be absent or null.
TEST(HttpVerifySpec, ErrorsAndRecords) {
  // An empty array gives length 1, not 0, because the optional identifier in position 0 may be
  // missing and the method at index 1 is the first element whose absence is an error. In the same
  // way, [null, "GET"] stops at index 2, the path.
  expect_errors(
      {
          {"no method, no path", "{}", "missing field `method` at line 1 column 2"},
          {"no path", R"({"method": "GET"})", "missing field `url_path` at line 1 column 17"},
          {"null method", R"({"method": null, "url_path": "/"})",
           "invalid type: null, expected a string at line 1 column 15"},
          {"empty array", "[]",
           "invalid length 1, expected struct VerifySpec with 5 elements at line 1 column 2"},
          {"array without path", R"([null, "GET"])",
           "invalid length 2, expected struct VerifySpec with 5 elements at line 1 column 13"},
          {"array of six", R"([null, "GET", "/", 1, null, 6])", "trailing characters at line 1 column 29"},
          {"negative count", R"({"method": "GET", "url_path": "/", "expected_count": -1})",
           "invalid value: integer `-1`, expected u64 at line 1 column 55"},
          {"count as text", R"({"method": "GET", "url_path": "/", "minimum_count": "1"})",
           R"(invalid type: string "1", expected u64 at line 1 column 55)"},
          {"a string", R"("GET /")",
           R"(invalid type: string "GET /", expected struct VerifySpec at line 1 column 7)"},
      },
      http);
  auto a = read_ok(http, R"([null, "GET", "/a"])");
  EXPECT_EQ(*a, (HttpVerifySpec{.method = "GET", .url_path = "/a"}));  // neither count: the verify refuses it
  auto b = read_ok(http, R"({"url_path": "/a", "method": "get", "expected_count": 0, "minimum_count": null,
                             "dependency_identifier": "wm"})");
  // The method keeps its lower case, as the reader does not normalise it, and an expected count of
  // 0 stays distinct from the null that leaves the minimum count empty.
  EXPECT_EQ(*b, (HttpVerifySpec{"wm", "get", "/a", 0, std::nullopt}));
  // The null holds the fourth position so that the number lands in the minimum count. It is 2^64 -
  // 1, the largest value a u64 takes.
  auto c = read_ok(http, R"(["wm", "POST", "/", null, 18446744073709551615])");
  EXPECT_EQ(c->minimum_count, 18446744073709551615u);
}

TEST(SqlVerifySpec, ErrorsAndRecords) {
  // Unlike the HTTP counts, the expected value must be present and cannot be null. A number
  // outside the i32 range is an invalid value, whereas 1.0 is an invalid type even though it is
  // whole.
  expect_errors(
      {
          {"no query", R"({"expected_value": 1})", "missing field `query` at line 1 column 21"},
          {"no value", R"({"query": "select 1"})", "missing field `expected_value` at line 1 column 21"},
          {"above i32", R"({"query": "q", "expected_value": 2147483648})",
           "invalid value: integer `2147483648`, expected i32 at line 1 column 43"},
          {"below i32", R"({"query": "q", "expected_value": -2147483649})",
           "invalid value: integer `-2147483649`, expected i32 at line 1 column 44"},
          {"whole float", R"({"query": "q", "expected_value": 1.0})",
           "invalid type: floating point `1.0`, expected i32 at line 1 column 36"},
          {"null value", R"({"query": "q", "expected_value": null})",
           "invalid type: null, expected i32 at line 1 column 37"},
          {"empty array", "[]",
           "invalid length 1, expected struct VerifySpec with 3 elements at line 1 column 2"},
          {"null and a query", R"([null, "q"])",
           "invalid length 2, expected struct VerifySpec with 3 elements at line 1 column 11"},
          {"array of four", R"([null, "q", 1, 2])", "trailing characters at line 1 column 16"},
          {"text after", R"({"query": "q", "expected_value": 1}x)",
           "trailing characters at line 1 column 36"},
      },
      sql);
  // Both ends of the i32 range are read, one step inside the two refused above. The minimum is
  // written as -2147483647 - 1 because 2147483648 by itself does not fit a 32-bit int. The last
  // row shows that a key this record does not know is skipped whatever its value.
  for (const auto& [text, value] : std::vector<std::pair<std::string, std::int32_t>>{
           {R"({"query": "q", "expected_value": 2147483647})", 2147483647},
           {R"({"query": "q", "expected_value": -2147483648})", -2147483647 - 1},
           {R"([null, "q", 0])", 0},
           {R"({"expected_value": -1, "query": "q", "expected_count": "ignored"})", -1}}) {
    auto r = read_ok(sql, text);
    // A failed read has no value to compare, so the check is skipped and the remaining texts still
    // run.
    if (r.ok()) {
      EXPECT_EQ(r->expected_value, value) << text;
    }
  }
  auto d = read_ok(sql, R"(["pg-abc123", "select count(*) from t", 3])");
  EXPECT_EQ(*d, (SqlVerifySpec{"pg-abc123", "select count(*) from t", 3}));
}

}  // namespace
}  // namespace kelvo::config
