// Shared helpers of the configuration reader tests: tables of (input, exact error text) cases.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/config/read.hpp"

namespace kelvo::config::testing {

struct ErrorCase {
  const char* what;
  std::string input;
  std::string error;  // the whole reader text, " at line L column C" included
};

// Runs `read` over every case and expects it to fail with exactly the case's text.
template <class Read>
void expect_errors(const std::vector<ErrorCase>& cases, Read read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.input);
    auto r = read(c.input);
    if (r.ok()) {
      ADD_FAILURE() << "read without error, expected: " << c.error;
      continue;
    }
    EXPECT_EQ(r.error(), c.error);
  }
}

// Reads `input` expecting success.
template <class Read>
auto read_ok(Read read, const std::string& input) {
  auto r = read(input);
  EXPECT_TRUE(r.ok()) << input << "\n -> " << (r.ok() ? "" : r.error());
  return r;
}

// Expects `input` to read without error.
template <class Read>
void expect_reads(Read read, const std::string& input) {
  auto r = read(input);
  EXPECT_TRUE(r.ok()) << input << "\n -> " << (r.ok() ? "" : r.error());
}

// A match configuration with one dependency node object given as text.
inline std::string with_dependency(const std::string& node) {
  return "{\"dependencies\": [" + node + "]}";
}
inline std::string with_component(const std::string& node) {
  return "{\"components\": [" + node + "]}";
}
inline std::string with_playbook(const std::string& pb) {
  return "{\"playbooks\": [" + pb + "]}";
}

}  // namespace kelvo::config::testing

namespace kelvo::config::testing {

// A case whose error lies inside a flattened part: placed at the closing brace of the node (or playbook)
// object, which closes the given text; the object is the only element of its list.
inline ErrorCase dependency_case(const char* what, const std::string& node, const std::string& message) {
  return {what, with_dependency(node),
          message + " at line 1 column " +
              std::to_string(std::string("{\"dependencies\": [").size() + node.size())};
}
inline ErrorCase component_case(const char* what, const std::string& node, const std::string& message) {
  return {what, with_component(node),
          message + " at line 1 column " +
              std::to_string(std::string("{\"components\": [").size() + node.size())};
}
inline ErrorCase playbook_case(const char* what, const std::string& pb, const std::string& message) {
  return {
      what, with_playbook(pb),
      message + " at line 1 column " + std::to_string(std::string("{\"playbooks\": [").size() + pb.size())};
}

}  // namespace kelvo::config::testing
