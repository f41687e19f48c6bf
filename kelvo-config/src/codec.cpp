/*
 * Words the messages for values that cannot be decoded, and turns a parsed Content tree into a
 * Boost.JSON value. The text helpers only return strings, while the two fail_ helpers pass theirs
 * to fail, which throws, so control does not come back from them. The conversion calls itself for
 * each list element and map value, so its call depth follows the nesting of the tree.
 */
#include "kelvo/config/codec.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace kelvo::config::json {

std::string unknown_variant(std::string_view value, const std::string_view* names, std::size_t count) {
  std::string out = fmt::format("unknown variant `{}`, ", quote_plain(value));
  if (count == 0) return out + "there are no variants";
  out += "expected ";
  if (count == 1) return out + fmt::format("`{}`", names[0]);
  if (count == 2) return out + fmt::format("`{}` or `{}`", names[0], names[1]);
  out += "one of ";
  for (std::size_t k = 0; k < count; ++k) out += fmt::format("{}`{}`", k ? ", " : "", names[k]);
  return out;
}

std::string with_elements(std::string_view expecting, std::size_t n) {
  return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}

std::string in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

void fail_duplicate(std::string_view key) {
  fail(fmt::format("duplicate field `{}`", key));
}
void fail_missing(std::string_view key) {
  fail(fmt::format("missing field `{}`", key));
}

boost::json::value to_boost_json(const Content& c) {
  switch (c.kind) {
    case Content::Kind::Null:
      return nullptr;
    case Content::Kind::Bool:
      return c.b;
    case Content::Kind::U64:
      // Anything up to 9223372036854775807 goes out as a signed number and only larger values as
      // unsigned, so 5 becomes an int64 and 18446744073709551615 a uint64.
      if (c.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(c.u);
      return c.u;
    case Content::Kind::I64:
      return c.i;
    case Content::Kind::F64:
      return c.f;
    case Content::Kind::String:
      return boost::json::string(c.s);
    case Content::Kind::Seq: {
      boost::json::array a;
      a.reserve(c.seq.size());
      for (const Content& e : c.seq) a.push_back(to_boost_json(e));
      return a;
    }
    case Content::Kind::Map: {
      boost::json::object o;
      o.reserve(c.map.size());
      // A repeated key keeps its last value: a map holding a=1 and then a=2 becomes an object with
      // a=2.
      for (const Entry& e : c.map) o.insert_or_assign(e.key, to_boost_json(e.value));
      return o;
    }
  }
  return nullptr;
}

}  // namespace kelvo::config::json
