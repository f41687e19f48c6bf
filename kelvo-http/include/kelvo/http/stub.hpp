// Stub mappings as the stub server takes them: the records, their exact JSON form and the reply to a
// creation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "kelvo/platform/result.hpp"

namespace kelvo::http {

struct EqualTo {
  std::string value;
};
struct Matches {
  std::string value;  // a regular expression for the stub server
};
using HeaderPattern = std::variant<EqualTo, Matches>;

struct EqualToJson {
  boost::json::value value;
};
struct Contains {
  std::string value;
};
using BodyPattern = std::variant<EqualToJson, Contains>;

// Header maps are written in their iteration order; a std::map makes it the order of the names.
using HeaderPatterns = std::map<std::string, HeaderPattern>;
using ResponseHeaders = std::map<std::string, std::string>;

struct DelayDistribution {
  std::string type;
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;
};

struct StubRequest {
  std::string method;
  std::string url_path;
  std::optional<HeaderPatterns> headers;
  std::optional<std::vector<BodyPattern>> body_patterns;
};

struct StubResponse {
  std::uint16_t status = 200;
  std::optional<boost::json::value> json_body;
  std::optional<ResponseHeaders> headers;
  std::optional<std::uint64_t> fixed_delay_milliseconds;
  std::optional<DelayDistribution> delay_distribution;
};

struct StubMapping {
  StubRequest request;
  StubResponse response;
  std::optional<std::uint32_t> priority;
  std::optional<std::string> scenario_name;
  std::optional<std::string> required_scenario_state;
  std::optional<std::string> new_scenario_state;
};

// The stub server's answer to a creation: the identifier it gave the new mapping.
struct MappingCreated {
  std::string id;
};

// The mapping as one compact JSON object (members in a fixed order, absent fields left out).
std::string write_stub_mapping(const StubMapping& mapping);
// A JSON value written compactly with object members sorted by name; floating-point numbers in their shortest
// exact form, always with a fraction or an exponent.
std::string write_json_value(const boost::json::value& value);
// Appends `s` as a JSON string.
void append_json_string(std::string& out, std::string_view s);

Result<MappingCreated> read_mapping_created(std::string_view text);

// One JSON document as a value, read by the configuration reader; the error is the reader's text ("EOF while
// parsing a list at line 1 column 11").
Result<boost::json::value> parse_json_value(std::string_view text);

}  // namespace kelvo::http
