// What a match configuration must hold beyond its shape: names Docker accepts, bounded lengths, one
// identifier per dependency, and error texts that stay small whatever a value holds.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "case_table.hpp"

namespace kelvo::config {
namespace {

using testing::ErrorCase;
using testing::expect_errors;
using testing::read_ok;

// The rules over a whole document are placed where it ends (these documents are one line).
auto match = [](const std::string& t) -> kelvo::Result<kelvo::config::MatchConfig> {
  auto r = read_match_config(t);
  const std::string place = " at line 1 column " + std::to_string(t.size());
  // The place is taken off only where it is exactly the document's end, so a row that then equals
  // its expected text has proved the place as well.
  if (!r.ok() && r.error().ends_with(place))
    return kelvo::make_error(r.error().substr(0, r.error().size() - place.size()));
  // Any other place stays in the message and gets a note, so the text no longer equals the
  // expected one. The last test compares only beginnings, so the note does not disturb it, though
  // it counts towards the length measured there.
  if (!r.ok()) return kelvo::make_error(r.error() + " (not placed at the end of the document)");
  return r;
};

// Takes the text of one node, or of several joined with commas, and puts it unchanged between the
// brackets; separators and escaping are the caller's work. The order given here decides the
// indexes in paths such as `dependencies[2]`.
std::string deps(const std::string& nodes) {
  return R"({"dependencies": [)" + nodes + "]}";
}
// The comma after the type is written here, so `fields` must hold at least one member and not
// begin with a comma. An empty string would give `"postgres", }`, which is not JSON.
std::string postgres(const std::string& fields) {
  return R"({"type": "postgres", )" + fields + "}";
}

TEST(ConfigLimits, NamesDockerRefusesAreRefusedWhenRead) {
  // One byte over the limit of 253, made of letters that are accepted, so only the length can be
  // at fault. The message quotes the first 64 bytes, an ellipsis and the full size of 254, then
  // states the size again beside the limit.
  const std::string long_name(254, 'a');
  // The limits differ by name: 253 bytes for a container name, 255 for an image name or a network,
  // 128 for a tag or an identifier. Sizes such as 254, 256 and 129 go one byte over, so a limit
  // that is off by one shows. The tag is the member `image` on a postgres node but `image_tag` on
  // an http node.
  expect_errors(
      {
          {"a container name Docker refuses",
           deps(postgres(R"("identifier": "db", "container_name": "my db")")),
           "dependencies[0]: the container name \"my db\" is not one Docker accepts: a letter or digit, then "
           "at "
           "least one letter, digit, '_', '.' or '-' ([a-zA-Z0-9][a-zA-Z0-9_.-]+)"},
          {"a container name of one character",
           deps(postgres(R"("identifier": "db", "container_name": "a")")),
           "dependencies[0]: the container name \"a\" is not one Docker accepts: a letter or digit, then at "
           "least one letter, digit, '_', '.' or '-' ([a-zA-Z0-9][a-zA-Z0-9_.-]+)"},
          {"a container name beginning with '-'",
           deps(R"({"type": "http", "identifier": "stub", "container_name": "-stub"})"),
           "dependencies[0]: the container name \"-stub\" is not one Docker accepts: a letter or digit, then "
           "at "
           "least one letter, digit, '_', '.' or '-' ([a-zA-Z0-9][a-zA-Z0-9_.-]+)"},
          {"a container name too long",
           deps(postgres(R"("identifier": "db", "container_name": ")" + long_name + "\"")),
           "dependencies[0]: the container name \"" + std::string(64, 'a') +
               "\u2026\" (254 bytes) is 254 bytes long; at most 253 are accepted"},
          {"an image name with upper case", deps(postgres(R"("identifier": "db", "image_name": "Postgres")")),
           "dependencies[0]: the image name \"Postgres\" is not a valid image reference name: lower-case "
           "letters "
           "and digits in components joined by '/', each component's words joined by '.', '_', '__' or '-', "
           "and an optional registry host (with a port) first; without a tag"},
          {"an image name with its tag",
           deps(R"({"type": "kafka", "identifier": "k", "image_name": "apache/kafka:4.3.1"})"),
           "dependencies[0]: the image name \"apache/kafka:4.3.1\" is not a valid image reference name: "
           "lower-case letters and digits in components joined by '/', each component's words joined by '.', "
           "'_', '__' or '-', and an optional registry host (with a port) first; without a tag"},
          {"an image name with an empty component",
           deps(postgres(R"("identifier": "db", "image_name": "library//postgres")")),
           "dependencies[0]: the image name \"library//postgres\" is not a valid image reference name: "
           "lower-case letters and digits in components joined by '/', each component's words joined by '.', "
           "'_', '__' or '-', and an optional registry host (with a port) first; without a tag"},
          {"an image name too long",
           deps(postgres(R"("identifier": "db", "image_name": ")" + std::string(256, 'p') + "\"")),
           "dependencies[0]: the image name \"" + std::string(64, 'p') +
               "\u2026\" (256 bytes) is 256 bytes long; at most 255 are accepted"},
          {"a tag beginning with '.'", deps(postgres(R"("identifier": "db", "image": ".18")")),
           "dependencies[0]: the image tag \".18\" is not a valid tag: letters, digits, '_', '.' and '-', "
           "not "
           "beginning with '.' or '-'"},
          {"a tag with a slash", deps(R"({"type": "http", "identifier": "stub", "image_tag": "3/alpine"})"),
           "dependencies[0]: the image tag \"3/alpine\" is not a valid tag: letters, digits, '_', '.' and "
           "'-', "
           "not beginning with '.' or '-'"},
          {"a tag too long",
           deps(postgres(R"("identifier": "db", "image": ")" + std::string(129, '1') + "\"")),
           "dependencies[0]: the image tag \"" + std::string(64, '1') +
               "\u2026\" (129 bytes) is 129 bytes long; at most 128 are accepted"},
          {"an identifier too long", deps(postgres(R"("identifier": ")" + std::string(129, 'i') + "\"")),
           "dependencies[0]: the identifier \"" + std::string(64, 'i') +
               "\u2026\" (129 bytes) is 129 bytes long; at most 128 are accepted"},
          {"a child's identifier too long",
           deps(
               R"({"type": "localstack", "identifier": "aws", "children": [{"type": "postgres", "identifier": ")" +
               std::string(200, 'c') + R"("}]})"),
           "dependencies[0].children[0]: the identifier \"" + std::string(64, 'c') +
               "\u2026\" (200 bytes) is 200 bytes long; at most 128 are accepted"},
          {"a component's identifier too long",
           R"({"components": [{"type": "exec", "identifier": ")" + std::string(130, 'e') +
               R"(", "executable_path": "/bin/true"}]})",
           "components[0]: the identifier \"" + std::string(64, 'e') +
               "\u2026\" (130 bytes) is 130 bytes long; at most 128 are accepted"},
          {"a match network too long", R"({"network": ")" + std::string(256, 'n') + "\"}",
           "network: the network name \"" + std::string(64, 'n') +
               "\u2026\" (256 bytes) is 256 bytes long; at most 255 are accepted"},
          {"an empty match network", R"({"network": ""})", "network: the network name must not be empty"},
          {"a component network too long",
           R"({"components": [{"type": "container", "identifier": "c", "image": "x:1", "network": ")" +
               std::string(300, 'n') + R"("}]})",
           "components[0]: the network name \"" + std::string(64, 'n') +
               "\u2026\" (300 bytes) is 300 bytes long; at most 255 are accepted"},
      },
      match);
}

// The other side of the limits: a container name of 253 bytes or of two characters and an
// identifier of 128 bytes must still read. An empty identifier is accepted here, while an empty
// network is refused above. The tag `_1.A-b` shows that a tag may begin with '_' and hold upper
// case, which an image name may not.
TEST(ConfigLimits, NamesDockerAcceptsStillRead) {
  for (const std::string& nodes : std::vector<std::string>{
           postgres(R"("identifier": "Orders DB", "container_name": "orders_db.1-x", "image_name": "postgres",
                       "image": "18-bookworm")"),
           postgres(R"("identifier": "db", "image_name": "127.0.0.1:9/kelvo-test/pg__x", "image": "_1.A-b")"),
           postgres(R"("identifier": "db", "image_name": "localhost/a-b--c", "container_name": "ab")"),
           postgres(R"("identifier": "db", "image_name": "[::1]:5000/pg", "container_name": ")" +
                    std::string(253, 'a') + "\""),
           std::string(
               R"({"type": "mssql", "identifier": "sql", "image_name": "mcr.microsoft.com/mssql/server"})"),
           postgres(R"("identifier": ")" + std::string(128, 'i') + "\""),
           postgres(R"("identifier": "")"),
       }) {
    (void)read_ok(match, deps(nodes));
  }
  (void)read_ok(match, R"({"network": "a network, with blanks", "dependencies": []})");
}

// Uniqueness covers the whole dependency tree, not one list of siblings, and the node type plays
// no part: an http `x` and a kafka `x` collide. The message names both nodes by path in document
// order, a parent before its child.
TEST(ConfigLimits, TwoDependenciesWithOneIdentifierAreRefusedNamingBoth) {
  const std::string same = R"("identifier": "db")";
  // The first row puts an http node between the two equal ones, giving the indexes 0 and 2, so a
  // check of neighbours alone would miss it.
  expect_errors(
      {
          {"two roots",
           deps(postgres(same) + "," + R"({"type": "http", "identifier": "stub"},)" + postgres(same)),
           "dependencies[0] and dependencies[2] have the same identifier \"db\": each dependency needs an "
           "identifier of its own"},
          {"a parent and its child",
           deps(R"({"type": "postgres", "identifier": "db", "children": [)" + postgres(same) + "]}"),
           "dependencies[0] and dependencies[0].children[0] have the same identifier \"db\": each dependency "
           "needs an identifier of its own"},
          {"children of two roots",
           deps(R"({"type": "http", "identifier": "a", "children": [{"type": "http", "identifier": "x"}]},)"
                R"({"type": "http", "identifier": "b", "children": [{"type": "kafka", "identifier": "c"},)"
                R"({"type": "kafka", "identifier": "x"}]})"),
           "dependencies[0].children[0] and dependencies[1].children[1] have the same identifier \"x\": each "
           "dependency needs an identifier of its own"},
      },
      match);
  // Identifiers that differ only in case or that slugify alike are different identifiers.
  (void)read_ok(match, deps(postgres(same) + "," + postgres(R"("identifier": "DB")")));
}

// Six documents carry a value of 10 MiB; the message must quote at most 64 bytes of it and still
// give the true size. For an unknown variant the size stands inside the backticks, while for a
// string or an identifier it follows the closing quote.
TEST(ConfigLimits, ErrorTextsQuoteABoundedPrefixOfAValue) {
  // This is the 10485760 that the expected texts spell out, so both must change together.
  const std::string huge(10 * 1024 * 1024, 'x');
  // A multi-byte character across the cut is never split.
  const std::string accented = std::string(63, 'a') + "\xc3\xa9" + std::string(100, 'b');
  struct Case {
    const char* what;
    std::string input;
    // For the accented value the quote is 63 bytes long: byte 64 is the first half of a two-byte
    // character, so the cut moves back before it. The size is still that of the whole value, 63 +
    // 2 + 100 = 165.
    std::string begins;
  } cases[] = {
      {"a huge string where a number belongs",
       R"({"dependencies": [{"type": "postgres", "identifier": "db", "port": ")" + huge + R"("}]})",
       "invalid type: string \"" + std::string(64, 'x') + "\u2026\" (10485760 bytes), expected u16"},
      {"a huge unknown kind", R"({"dependencies": [{"type": ")" + huge + R"("}]})",
       "unknown variant `" + std::string(64, 'x') + "\u2026 (10485760 bytes)`, expected one of"},
      {"a huge identifier", deps(postgres(R"("identifier": ")" + huge + "\"")),
       "dependencies[0]: the identifier \"" + std::string(64, 'x') + "\u2026\" (10485760 bytes) is 10485760"},
      {"a huge container name", deps(postgres(R"("identifier": "db", "container_name": ")" + huge + "\"")),
       "dependencies[0]: the container name \"" + std::string(64, 'x') + "\u2026\""},
      {"a huge image name", deps(postgres(R"("identifier": "db", "image_name": ")" + huge + "\"")),
       "dependencies[0]: the image name \"" + std::string(64, 'x') + "\u2026\""},
      {"a huge network", R"({"network": ")" + huge + "\"}",
       "network: the network name \"" + std::string(64, 'x')},
      {"a found string cut before a character",
       deps(postgres(R"("identifier": "db", "port": ")" + accented + "\"")),
       "invalid type: string \"" + std::string(63, 'a') + "\u2026\" (165 bytes), expected u16"},
      {"a cut before a character", deps(postgres(R"("identifier": ")" + accented + "\"")),
       "dependencies[0]: the identifier \"" + std::string(63, 'a') + "\u2026\" (165 bytes)"},
  };
  // By reference, since a copy of a row could copy a text of 10 MiB.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = match(c.input);
    // Leaves the test when a document is accepted, since the lines after it read the error text.
    ASSERT_FALSE(r.ok());
    // The bound covers the whole message, with its place and any note added by `match`. The
    // failure output is cut to 400 bytes too, so a message that did carry the whole value would
    // not flood the log.
    EXPECT_LT(r.error().size(), 400u) << r.error().substr(0, 400);
    EXPECT_TRUE(r.error().starts_with(c.begins)) << r.error().substr(0, 400);
  }
}

}  // namespace
}  // namespace kelvo::config
