// The JSON form of stub mappings and the reader of the creation reply.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include <boost/json/serialize.hpp>

#include "kelvo/config/codec.hpp"
#include "kelvo/http/stub.hpp"

namespace kelvo::config::json {

KELVO_JSON_RECORD(kelvo::http::MappingCreated, "struct MappingCreated", true, required("id", &R::id));

}  // namespace kelvo::config::json

namespace kelvo::http {
namespace {

namespace bj = boost::json;

// Shortest exact decimal form: plain notation for moderate magnitudes, otherwise d.ddde<exp>; a plain
// number always keeps a fraction.
void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON holds no such number; written as null like other writers do
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view es = sci.substr(epos + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = static_cast<int>(digits.size());
  const int k = exp10 - (n - 1);  // value = digits * 10^k
  const int kk = n + k;
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
}

void append_value(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      out += "null";
      break;
    case bj::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case bj::kind::int64:
      out += fmt::format("{}", v.get_int64());
      break;
    case bj::kind::uint64:
      out += fmt::format("{}", v.get_uint64());
      break;
    case bj::kind::double_:
      append_double(out, v.get_double());
      break;
    case bj::kind::string:
      append_json_string(out, std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        append_value(out, e);
      }
      out += ']';
      break;
    }
    case bj::kind::object: {
      const bj::object& o = v.get_object();
      std::vector<const bj::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& kv : o) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
      });
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, std::string_view(kv->key().data(), kv->key().size()));
        out += ':';
        append_value(out, kv->value());
      }
      out += '}';
      break;
    }
  }
}

// Writes `"name":` with the separator that goes before it.
struct ObjectWriter {
  std::string& out;
  bool first = true;
  explicit ObjectWriter(std::string& o) : out(o) { out += '{'; }
  void key(std::string_view name) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, name);
    out += ':';
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out, value);
  }
  void number(std::string_view name, std::uint64_t value) {
    key(name);
    out += fmt::format("{}", value);
  }
  void close() { out += '}'; }
};

void append_request(std::string& out, const StubRequest& r) {
  ObjectWriter w(out);
  w.text("method", r.method);
  w.text("urlPath", r.url_path);
  if (r.headers) {
    w.key("headers");
    ObjectWriter h(out);
    for (const auto& [name, pattern] : *r.headers) {
      h.key(name);
      ObjectWriter p(out);
      if (const auto* eq = std::get_if<EqualTo>(&pattern)) {
        p.text("equalTo", eq->value);
      } else {
        p.text("matches", std::get<Matches>(pattern).value);
      }
      p.close();
    }
    h.close();
  }
  if (r.body_patterns) {
    w.key("bodyPatterns");
    out += '[';
    bool first = true;
    for (const auto& pattern : *r.body_patterns) {
      if (!first) out += ',';
      first = false;
      ObjectWriter p(out);
      if (const auto* j = std::get_if<EqualToJson>(&pattern)) {
        p.text("equalToJson", write_json_value(j->value));
      } else {
        p.text("contains", std::get<Contains>(pattern).value);
      }
      p.close();
    }
    out += ']';
  }
  w.close();
}

void append_response(std::string& out, const StubResponse& r) {
  ObjectWriter w(out);
  w.number("status", r.status);
  if (r.json_body) {
    w.key("jsonBody");
    append_value(out, *r.json_body);
  }
  if (r.headers) {
    w.key("headers");
    ObjectWriter h(out);
    for (const auto& [name, value] : *r.headers) h.text(name, value);
    h.close();
  }
  if (r.fixed_delay_milliseconds) w.number("fixedDelayMilliseconds", *r.fixed_delay_milliseconds);
  if (r.delay_distribution) {
    w.key("delayDistribution");
    ObjectWriter d(out);
    d.text("type", r.delay_distribution->type);
    d.number("lower", r.delay_distribution->lower);
    d.number("upper", r.delay_distribution->upper);
    d.close();
  }
  w.close();
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  // Boost.JSON's escapes: \" \\ \b \t \n \f \r, other controls as \u00xx, every other byte unchanged.
  out += bj::serialize(bj::string_view(s.data(), s.size()));
}

std::string write_json_value(const boost::json::value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string write_stub_mapping(const StubMapping& m) {
  std::string out;
  out.reserve(128);
  ObjectWriter w(out);
  w.key("request");
  append_request(out, m.request);
  w.key("response");
  append_response(out, m.response);
  if (m.priority) w.number("priority", *m.priority);
  if (m.scenario_name) w.text("scenarioName", *m.scenario_name);
  if (m.required_scenario_state) w.text("requiredScenarioState", *m.required_scenario_state);
  if (m.new_scenario_state) w.text("newScenarioState", *m.new_scenario_state);
  w.close();
  return out;
}

Result<boost::json::value> parse_json_value(std::string_view text) {
  return config::json::read_document<boost::json::value>(text);
}

Result<MappingCreated> read_mapping_created(std::string_view text) {
  return config::json::read_document<MappingCreated>(text);
}

}  // namespace kelvo::http
