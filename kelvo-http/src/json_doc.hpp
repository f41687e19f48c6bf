// A small JSON document model for the replies of the stub server's admin interface: parsed with Boost.JSON's
// event parser, objects keep every member in document order (duplicates included), so the record readers can
// refuse a key given twice, and reading errors carry the line and column where the text went wrong.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "kelvo/platform/result.hpp"

namespace kelvo::http::json {

struct Node;
using Array = std::vector<Node>;
using Member = std::pair<std::string, Node>;
using Object = std::vector<Member>;

struct Node {
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  const std::string* string() const { return std::get_if<std::string>(&v); }
  const Array* array() const { return std::get_if<Array>(&v); }
  const Object* object() const { return std::get_if<Object>(&v); }
};

// Parses one JSON document; whitespace around it is allowed, anything else after it is an error.
Result<Node> parse(std::string_view text);

// "string \"abc\"", "integer `5`", "map", "sequence", "null", "boolean `true`", "floating point `1.5`".
std::string describe(const Node& n);
// "invalid type: <describe>, expected <what>"
std::string invalid_type(const Node& n, std::string_view expected);

// The same value as a Boost.JSON value (objects keep the last of duplicate members).
boost::json::value to_value(const Node& n);

}  // namespace kelvo::http::json

namespace kelvo::http::json {

// The members of a record, given as an object (keys matched exactly, unknown keys skipped, a key given twice
// refused) or as an array of its field values in the order of `names`. The result holds one pointer per name,
// null when the field is absent (the caller decides which absent fields are errors).
Result<std::vector<const Node*>> record_fields(const Node& n, std::string_view record,
                                               std::initializer_list<std::string_view> names);

}  // namespace kelvo::http::json
