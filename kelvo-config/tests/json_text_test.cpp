// Scanning the text: whitespace, syntax errors and their places, nesting, numbers and the found texts of
// type errors. Read through the document entry points, as a host would see it.
#include <string>
#include <vector>

#include "case_table.hpp"

namespace kelvo::config {
namespace {

using testing::ErrorCase;
using testing::expect_errors;

// Passes complete texts to the readers and compares whole error messages, including line and
// column, so a change in how many characters the scanner takes before it gives up shows here.
// Lines count from 1, and the column is the number of bytes taken on that line, so an error before
// any input is at column 0. Most structural cases go through `match`; the number cases and found
// texts go through `sql`. The nesting test builds its texts with `nested_arrays` and computes the
// failing column from them.
auto match = [](const std::string& t) { return read_match_config(t); };
// `expected_value` wants an i32, so any other well-formed value is scanned to the end and then
// named in the type error, which makes the scanner's result visible.
auto sql = [](const std::string& t) { return read_sql_verify_spec(t); };

// The message depends on where the text stops: after a complete member the object is still open,
// but after a comma or colon a value is awaited. A trailing comma is reported at the closing
// bracket: in `[null,null,null,null,null,]` that is byte 27. A record may also be given as an
// array, which is why that text gets as far as its last comma.
TEST(JsonText, WholeTextAndSyntaxErrors) {
  expect_errors(
      {
          {"empty text", "", "EOF while parsing a value at line 1 column 0"},
          {"only blanks", "   ", "EOF while parsing a value at line 1 column 3"},
          {"only a line feed", "\n", "EOF while parsing a value at line 2 column 0"},
          {"text after the record", "{}x", "trailing characters at line 1 column 3"},
          {"text on the next line", "{} \n x", "trailing characters at line 2 column 2"},
          {"open object", "{", "EOF while parsing an object at line 1 column 1"},
          {"open array", "[", "EOF while parsing a list at line 1 column 1"},
          {"open string", R"({"network": "ab)", "EOF while parsing a string at line 1 column 15"},
          {"no colon", R"({"network" "a"})", "expected `:` at line 1 column 12"},
          {"no comma in object", R"({"network": "a" "b"})", "expected `,` or `}` at line 1 column 17"},
          {"no comma in array", "[null null]", "expected `,` or `]` at line 1 column 7"},
          {"misspelt literal", R"({"network": tru})", "expected ident at line 1 column 16"},
          {"literal cut by the end", R"({"network": nul)", "EOF while parsing a value at line 1 column 15"},
          {"no value", R"({"network": x})", "expected value at line 1 column 13"},
          {"trailing comma in object", R"({"network": "a",})", "trailing comma at line 1 column 17"},
          {"trailing comma in array form", "[null,null,null,null,null,]",
           "trailing comma at line 1 column 27"},
          {"comma first", "{,}", "key must be a string at line 1 column 2"},
          {"number key", "{1: 2}", "key must be a string at line 1 column 2"},
          {"end after a member", R"({"network": "a")", "EOF while parsing an object at line 1 column 15"},
          {"end after a comma", R"({"network": "a",)", "EOF while parsing a value at line 1 column 16"},
          {"end after a colon", R"({"network":)", "EOF while parsing a value at line 1 column 11"},
          {"end inside the array form", "[null,null,null,null,null",
           "EOF while parsing a list at line 1 column 25"},
          {"error on the second line", "{\n  \"network\": 5}",
           "invalid type: integer `5`, expected a string at line 2 column 14"},
      },
      match);
}

TEST(JsonText, StringEscapes) {
  expect_errors(
      {
          {"unknown escape", R"({"network": "a\qb"})", "invalid escape at line 1 column 16"},
          {"bad hex digit", R"({"network": "\u12G4"})", "invalid escape at line 1 column 19"},
          {"short hex escape", R"({"network": "\u12"})", "invalid escape at line 1 column 19"},
          {"trailing surrogate alone", R"({"network": "\uDC00"})",
           "lone leading surrogate in hex escape at line 1 column 19"},
          {"leading surrogate then text", R"({"network": "\uD800x"})",
           "unexpected end of hex escape at line 1 column 20"},
          {"leading surrogate then no trailing one", R"({"network": "\uD800\u0041"})",
           "lone leading surrogate in hex escape at line 1 column 25"},
          {"end after leading surrogate", R"({"network": "\uD800)",
           "EOF while parsing a string at line 1 column 19"},
          {"raw tab in a string", "{\"network\": \"a\tb\"}",
           "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
          {"raw line feed in a string", "{\"network\": \"a\nb\"}",
           "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
          {"invalid UTF-8 in a string", "{\"network\": \"a\xff\"}",
           "invalid unicode code point at line 1 column 16"},
      },
      match);

  auto r = testing::read_ok(
      match, R"({"network": "\uD83D\uDE00 \u00e9\/\"\\\b\f\n\r\t", "match_name": "caf\u00E9"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->network, "\xF0\x9F\x98\x80 \xC3\xA9/\"\\\b\f\n\r\t");
  EXPECT_EQ(*r->match_name, "caf\xC3\xA9");
}

// Values under unknown keys take another path than values that are read, and their messages
// differ: `[1,]` gives `expected value` here, not `trailing comma`. When the text ends early, the
// innermost open container is named, so `[[{"a": [` reports a list.
TEST(JsonText, UnknownKeyValuesAreCheckedForForm) {
  expect_errors(
      {
          {"unterminated string", R"({"x": "abc)", "EOF while parsing a string at line 1 column 10"},
          {"trailing comma in array", R"({"x": [1,]})", "expected value at line 1 column 10"},
          {"trailing comma in object", R"({"x": {"a":1,}})", "key must be a string at line 1 column 14"},
          {"no fraction digits", R"({"x": 1.})", "invalid number at line 1 column 9"},
          {"bare minus", R"({"x": -})", "invalid number at line 1 column 8"},
          {"no exponent digits", R"({"x": 1e})", "invalid number at line 1 column 9"},
          {"leading zero", R"({"x": 01})", "invalid number at line 1 column 8"},
          {"misspelt literal", R"({"x": tx})", "expected ident at line 1 column 8"},
          {"no comma in array", R"({"x": [1 2]})", "expected `,` or `]` at line 1 column 10"},
          {"no colon", R"({"x": {"a" 1}})", "expected `:` at line 1 column 12"},
          {"no comma in object", R"({"x": {"a":1 "b":2}})", "expected `,` or `}` at line 1 column 14"},
          {"number key", R"({"x": {1:2}})", "key must be a string at line 1 column 8"},
          {"closing bracket as value", R"({"x": ]})", "expected value at line 1 column 7"},
          {"end inside", R"({"x": [[{"a": [)", "EOF while parsing a list at line 1 column 15"},
      },
      match);
  // A skipped value is checked for form only: numbers beyond range and lone surrogates pass.
  testing::expect_reads(match,
                        R"({"x": [1e999, "\uDC00", {"a": [true, false, null, -0.5e-3]}], "Network": 1})");
}

// Malformed and out-of-range numbers are reported as such before the i32 type is considered. The
// value starts at column 34. For `1e99999999999` the error is at column 45, the tenth exponent
// digit: nine nines still fit a 32-bit integer and ten do not. With a negative exponent the
// remaining digits are taken and the result is zero, keeping its sign.
TEST(JsonText, Numbers) {
  expect_errors(
      {
          {"beyond the double range", R"({"query": "q", "expected_value": 1e999})",
           "number out of range at line 1 column 38"},
          {"exponent digits beyond range", R"({"query": "q", "expected_value": 1e99999999999})",
           "number out of range at line 1 column 45"},
          {"no fraction digits", R"({"query": "q", "expected_value": 1.})",
           "invalid number at line 1 column 36"},
          {"fraction not a digit", R"({"query": "q", "expected_value": 1.x})",
           "invalid number at line 1 column 36"},
          {"end after the point", R"({"query": "q", "expected_value": 1.)",
           "EOF while parsing a value at line 1 column 35"},
          {"bare minus", R"({"query": "q", "expected_value": -})", "invalid number at line 1 column 35"},
          {"minus then letter", R"({"query": "q", "expected_value": -x})",
           "invalid number at line 1 column 35"},
          {"leading zero", R"({"query": "q", "expected_value": 01})", "invalid number at line 1 column 35"},
          {"exponent sign only", R"({"query": "q", "expected_value": 1e+})",
           "invalid number at line 1 column 37"},
          {"exponent letter", R"({"query": "q", "expected_value": 1ex})",
           "invalid number at line 1 column 36"},
          {"end in exponent", R"({"query": "q", "expected_value": 1e)",
           "EOF while parsing a value at line 1 column 35"},
      },
      sql);
  // A tiny exponent gives zero rather than an error, and a huge negative exponent too.
  expect_errors(
      {
          {"underflow", R"({"query": "q", "expected_value": 1e-400})",
           "invalid type: floating point `0.0`, expected i32 at line 1 column 39"},
          {"exponent overflow towards zero", R"({"query": "q", "expected_value": -1e-99999999999})",
           "invalid type: floating point `-0.0`, expected i32 at line 1 column 48"},
      },
      sql);
}

// Scalars are placed at their last character, while arrays and objects are placed before their
// opening bracket, at column 33. Floats are printed without an exponent and with a fraction, so
// `1e2` becomes `100.0`. `-0` is a float because an integer could not keep the sign, and
// 18446744073709551616 is one past the largest u64, so it falls back to a rounded double.
TEST(JsonText, FoundTexts) {
  expect_errors(
      {
          {"true", R"({"query": "q", "expected_value": true})",
           "invalid type: boolean `true`, expected i32 at line 1 column 37"},
          {"false", R"({"query": "q", "expected_value": false})",
           "invalid type: boolean `false`, expected i32 at line 1 column 38"},
          {"null", R"({"query": "q", "expected_value": null})",
           "invalid type: null, expected i32 at line 1 column 37"},
          {"whole float", R"({"query": "q", "expected_value": 8080.0})",
           "invalid type: floating point `8080.0`, expected i32 at line 1 column 39"},
          {"exponent", R"({"query": "q", "expected_value": 1e2})",
           "invalid type: floating point `100.0`, expected i32 at line 1 column 36"},
          {"minus zero", R"({"query": "q", "expected_value": -0})",
           "invalid type: floating point `-0.0`, expected i32 at line 1 column 35"},
          {"small fraction", R"({"query": "q", "expected_value": 0.1e-6})",
           "invalid type: floating point `0.0000001`, expected i32 at line 1 column 39"},
          {"beyond u64", R"({"query": "q", "expected_value": 18446744073709551616})",
           "invalid type: floating point `18446744073709552000.0`, expected i32 at line 1 column 53"},
          {"long mantissa", R"({"query": "q", "expected_value": 123456789012345678901234567890.5})",
           "invalid type: floating point `123456789012345680000000000000.0`, expected i32 at line 1 column "
           "65"},
          {"string with escapes", R"({"query": "q", "expected_value": "a\"b\\c\td\n\r"})",
           R"(invalid type: string "a\"b\\c\td\n\r", expected i32 at line 1 column 49)"},
          {"string with control characters",
           R"({"query": "q", "expected_value": "\u001b[31m\u0000\u007f\u0085"})",
           R"(invalid type: string "\u{1b}[31m\0\u{7f}\u{85}", expected i32 at line 1 column 63)"},
          {"array, placed before its bracket", R"({"query": "q", "expected_value": [1]})",
           "invalid type: sequence, expected i32 at line 1 column 33"},
          {"object, placed before its brace", R"({"query": "q", "expected_value": {}})",
           "invalid type: map, expected i32 at line 1 column 33"},
          {"string where a number is wanted", R"({"query": "q", "expected_value": "8"})",
           R"(invalid type: string "8", expected i32 at line 1 column 36)"},
      },
      sql);
  // Names quoted from the input have their control characters escaped too.
  expect_errors(
      {{"unknown variant", R"({"dependencies": [{"type": "\u001b[2J"}]})",
        "unknown variant `\\u{1b}[2J`, expected one of `postgres`, `mssql`, `kafka`, `http`, `localstack`, "
        "`oauth`, `temporal`, `smtp` at line 1 column 39"}},
      match);
}

// For 3 this gives `[[[]]]`. `levels` must be at least 1 to give a JSON value, and a negative
// count would turn into a huge string length.
std::string nested_arrays(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonText, NestingLimit) {
  // Top-level object (1), dependencies (2), node (3): the unknown key's value starts at level 4.
  auto node_with = [](const std::string& value) {
    return R"({"dependencies": [{"type": "http", "identifier": "h", "extra": )" + value + "}]}";
  };
  testing::expect_reads(match, node_with(nested_arrays(124)));  // reaches level 127
  // `find` gives the zero-based index of the value's first bracket, so the 125th bracket is 124
  // further on, and one more makes it a one-based column. The search starts at `extra` because the
  // `dependencies` list has an earlier bracket.
  std::string too_deep = node_with(nested_arrays(125));
  // The opening bracket of level 128 (the 125th of the value).
  std::string expected = "recursion limit exceeded at line 1 column " +
                         std::to_string(too_deep.find('[', too_deep.find("\"extra\"")) + 125);
  expect_errors({{"level 128 in a buffered value", too_deep, expected}}, match);

  // The value of an unknown key of a record read from the text is skipped at any depth, without recursion.
  testing::expect_reads(match, R"({"x": )" + nested_arrays(200000) + "}");
  std::string deep_objects;
  for (int k = 0; k < 100000; ++k) deep_objects += R"({"a":)";
  deep_objects += "1" + std::string(100000, '}');
  testing::expect_reads(match, R"({"x": )" + deep_objects + "}");

  // Every document has the budget: a stub mapping's body in a playbook request.
  auto playbook = [](const std::string& body) {
    // `json_body` also sits inside three open containers (request, `mappings`, mapping), so the
    // limit again falls between 124 and 125 levels.
    return R"({"dependency_identifier": "h", "mappings": [{"method": "GET", "url_path": "/", "json_body": )" +
           body + "}]}";
  };
  EXPECT_TRUE(read_playbook_spec(playbook(nested_arrays(124))).ok());
  auto r = read_playbook_spec(playbook(nested_arrays(125)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << r.error();

  // Deep hostile input in a field that reads records fails cleanly.
  std::string deep_nodes = R"({"dependencies": )" + nested_arrays(100000) + "}";
  // The list at column 18 is allowed, but its first element is an array where a node is wanted.
  // That is refused before descending, so the depth behind it plays no part.
  EXPECT_EQ(read_match_config(deep_nodes).error(),
            "invalid type: sequence, expected struct DependencyNode at line 1 column 18");
  // Each node opens two levels, its object and its `children` list, on top of the two already
  // open, so the 63rd list is level 128. Nothing is ever closed: without the limit the reader
  // would run on to the end of the text and report that instead.
  std::string deep_children;
  for (int k = 0; k < 5000; ++k) deep_children += R"({"type": "http", "identifier": "h", "children": [)";
  auto m = read_match_config(R"({"dependencies": [)" + deep_children);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << m.error();
}

}  // namespace
}  // namespace kelvo::config
