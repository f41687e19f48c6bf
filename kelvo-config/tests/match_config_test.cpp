// The match configuration: its two forms, the node trees and where their errors are placed.
#include <string>
#include <vector>

#include "case_table.hpp"

namespace kelvo::config {
namespace {

using testing::ErrorCase;
using testing::expect_errors;
using testing::read_ok;

// The place is left in the message here, because the line and column are part of what the table
// below checks.
auto match = [](const std::string& t) { return read_match_config(t); };

// Where an error is placed depends on its kind. A wrong scalar is placed at its last byte (the 5
// in `{"network": 5}` is column 13), a wrong list or object at the byte before its opening
// bracket, a missing field at the closing brace, and a repeated key just before its colon, so a
// blank there moves the place by one.
TEST(MatchConfig, ErrorsAndTheirPlaces) {
  // A node's children are read as they are met, but its own configuration only once its object is
  // complete. So the missing `type` of a child is reported before the parent's unknown `bogus`,
  // and the port -1 is placed at the closing brace of its node, not at the number.
  expect_errors(
      {
          {"a string as the whole text", R"("x")",
           R"(invalid type: string "x", expected struct MatchConfig at line 1 column 3)"},
          {"a number", "5", "invalid type: integer `5`, expected struct MatchConfig at line 1 column 1"},
          {"null", "null", "invalid type: null, expected struct MatchConfig at line 1 column 4"},
          {"array form too short", R"(["net", null, null, null])",
           "invalid length 4, expected struct MatchConfig with 5 elements at line 1 column 25"},
          {"empty array form", "[]",
           "invalid length 0, expected struct MatchConfig with 5 elements at line 1 column 2"},
          {"array form too long", "[null, null, null, null, null, 6]",
           "trailing characters at line 1 column 32"},
          {"repeated key", R"({"network": "a", "network": "b"})",
           "duplicate field `network` at line 1 column 26"},
          {"repeated key, blank before its colon", R"({"match_name": "a", "match_name" : "b"})",
           "duplicate field `match_name` at line 1 column 33"},
          {"network not a string", R"({"network": 5})",
           "invalid type: integer `5`, expected a string at line 1 column 13"},
          {"node without type", R"({"dependencies": [{"identifier": "db"}]})",
           "missing field `type` at line 1 column 38"},
          {"node given as an array", R"({"dependencies": [["postgres"]]})",
           "invalid type: sequence, expected struct DependencyNode at line 1 column 18"},
          {"node given as a string", R"({"dependencies": ["db"]})",
           R"(invalid type: string "db", expected struct DependencyNode at line 1 column 22)"},
          {"component node given as a number", R"({"components": [1]})",
           "invalid type: integer `1`, expected struct ComponentNode at line 1 column 17"},
          {"playbook given as an array", R"({"playbooks": [[]]})",
           "invalid type: sequence, expected struct ManagedPlaybookConfig at line 1 column 15"},
          {"null children", R"({"dependencies": [{"type": "http", "identifier": "h", "children": null}]})",
           "invalid type: null, expected a sequence at line 1 column 70"},
          {"children twice",
           R"({"dependencies": [{"type": "http", "identifier": "h", "children": [], "children": []}]})",
           "duplicate field `children` at line 1 column 80"},
          {"dependencies as an object", R"({"dependencies": {}})",
           "invalid type: map, expected a sequence at line 1 column 17"},
          {"components as a string", R"({"components": "c"})",
           R"(invalid type: string "c", expected a sequence at line 1 column 18)"},
          {"children read before the node's own configuration",
           R"({"dependencies": [{"type": "bogus", "identifier": "a", "children": [{"identifier": "b"}]}]})",
           "missing field `type` at line 1 column 87"},
          {"error in a child placed at the child's brace",
           "{\"dependencies\": [{\"type\": \"http\", \"identifier\": \"a\", \"children\": [\n"
           "  {\"type\": \"http\", \"identifier\": \"b\", \"port\": -1}\n]}]}",
           "invalid value: integer `-1`, expected u16 at line 2 column 49"},
          {"the first error ends reading",
           R"({"dependencies": [{"type": "http"}, {"type": "nope", "identifier": "x"}]})",
           "missing field `identifier` at line 1 column 34"},
      },
      match);
}

TEST(MatchConfig, FormsReadTheSameRecord) {
  // {} and the array of five nulls are the empty configuration; so are absent and null lists.
  for (const char* text :
       {"{}", "[null, null, null, null, null]", " \n{ }\t",
        R"({"dependencies": null, "components": null, "playbooks": null, "match_name": null})"}) {
    auto r = read_ok(match, text);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, MatchConfig{}) << text;
  }
  auto obj = read_ok(match, R"({"network": "shared-net", "match_name": "m"})");
  auto arr = read_ok(match, R"(["shared-net", "m", null, null, null])");
  ASSERT_TRUE(obj.ok() && arr.ok());
  EXPECT_EQ(*obj, *arr);
  // Equality alone would also hold if both forms lost or swapped the two values, so each is
  // checked by name.
  EXPECT_EQ(obj->network, "shared-net");
  EXPECT_EQ(obj->match_name, "m");
  // Positional: the first element is the network.
  auto swapped = read_ok(match, R"(["m", "shared-net", null, null, null])");
  EXPECT_EQ(swapped->network, "m");

  auto empty_name = read_ok(match, R"({"match_name": ""})");
  EXPECT_EQ(empty_name->match_name, "");
  auto empty_lists = read_ok(match, R"({"dependencies": [], "components": [], "playbooks": []})");
  // A list given as `[]` must be present and empty, not absent; presence is asserted first because
  // the next line looks inside.
  ASSERT_TRUE(empty_lists->dependencies && empty_lists->components && empty_lists->playbooks);
  EXPECT_TRUE(empty_lists->dependencies->empty());

  // Keys differing in case are unknown and skipped, whatever their value.
  auto unknown = read_ok(match, R"({"Network": {"deep": [1, 2, {"x": null}]}, "network": "n"})");
  // Were case ignored, `Network` would fail at once, as an object where a string belongs.
  EXPECT_EQ(unknown->network, "n");
}

TEST(MatchConfig, NodeTrees) {
  // In the first node the children come before the type and the identifier, so the order of
  // members must not matter. `extra` is not a known member and is skipped together with its nested
  // object.
  auto r = read_ok(match, R"({
    "dependencies": [
      {"children": [{"type": "kafka", "identifier": "k", "children": [
         {"type": "http", "identifier": "deep", "extra": {"ignored": true}}]}],
       "type": "postgres", "identifier": "db"},
      {"type": "http", "identifier": "h", "children": []}
    ],
    "components": [{"type": "exec", "identifier": "app", "executable_path": "/bin/app",
                    "children": [{"type": "container", "identifier": "side", "image": "busybox"}]}]
  })");
  ASSERT_TRUE(r.ok());
  const auto& deps = *r->dependencies;
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_EQ(deps[0].config.identifier(), "db");
  EXPECT_EQ(deps[0].config.value.index(), 0u);  // postgres
  // Sizes are asserted, not merely expected, before indexing, so a missing child ends the test
  // instead of being read past the end.
  ASSERT_EQ(deps[0].children.size(), 1u);
  EXPECT_EQ(deps[0].children[0].config.identifier(), "k");
  ASSERT_EQ(deps[0].children[0].children.size(), 1u);
  EXPECT_EQ(deps[0].children[0].children[0].config.identifier(), "deep");
  EXPECT_TRUE(deps[1].children.empty());

  // children given empty and left out read the same node
  auto a = read_ok(match, R"({"dependencies": [{"type": "postgres", "identifier": "db", "children": []}]})");
  auto b = read_ok(match, R"({"dependencies": [{"type": "postgres", "identifier": "db"}]})");
  EXPECT_EQ(*a, *b);

  const auto& comps = *r->components;
  ASSERT_EQ(comps.size(), 1u);
  EXPECT_EQ(comps[0].config.identifier(), "app");
  ASSERT_EQ(comps[0].children.size(), 1u);
  // Gives null when the node holds another kind, so the next line must stop the test before `side`
  // is used.
  const auto* side = std::get_if<ComponentConfig::Container>(&comps[0].children[0].config.value);
  ASSERT_NE(side, nullptr);
  EXPECT_EQ(side->image, "busybox");
}

TEST(MatchConfig, TreesAsDeepAsTheNestingAllows) {
  // Each level of children takes two levels of nesting: 62 levels below the top-level node still read.
  auto nest = [](int levels) {
    // Each level opens an object and a list. With the document's own two and the leaf's object,
    // `nest(62)` is 2 + 124 + 1 = 127 deep and reads, while `nest(63)` is 129 deep and is refused.
    std::string t = R"({"dependencies": [)";
    for (int k = 0; k < levels; ++k) {
      t += R"({"type": "http", "identifier": "h)" + std::to_string(k) + R"(", "children": [)";
    }
    t += R"({"type": "http", "identifier": "leaf"})";
    // Closes each level's list, then its object, inmost first; the line after closes the
    // dependency list and the document.
    for (int k = 0; k < levels; ++k) t += "]}";
    return t + "]}";
  };
  auto r = read_ok(match, nest(62));
  ASSERT_TRUE(r.ok());
  const DependencyNode* n = &(*r->dependencies)[0];
  int depth = 0;
  // Each node on the way holds a single child, so following the first one reaches the leaf. `h0`
  // is depth 0 and the leaf, after 62 steps, depth 62.
  while (!n->children.empty()) {
    n = &n->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, 62);
  EXPECT_EQ(n->config.identifier(), "leaf");
  auto too_deep = read_match_config(nest(63));
  ASSERT_FALSE(too_deep.ok());
  // `rfind` with position 0 can only match at the start, so this is a prefix test; the column is
  // left open.
  EXPECT_EQ(too_deep.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << too_deep.error();
}

}  // namespace
}  // namespace kelvo::config
