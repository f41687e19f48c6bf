/*
 * Builds EventBridge requests for the JSON 1.1 protocol, sends them through call and reduces each
 * reply to success or one error text. put_event_rule chains two steps, the rule first and then its
 * targets. For targets a 2xx status is not enough, so put_targets also passes the body to
 * read_put_targets, which looks for refused entries.
 */
#include "kelvo/platform/aws/eventbridge.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>

#include <algorithm>

#include "json_protocol.hpp"

namespace kelvo::aws::eventbridge {
namespace {

ServiceRequest events_request(std::string_view action, const boost::json::object& body) {
  return detail::json_request(signing_name, "1.1", "AWSEvents", action, body);
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

ServiceRequest create_event_bus_request(std::string_view name) {
  boost::json::object body;
  body["Name"] = name;
  return events_request("CreateEventBus", body);
}

ServiceRequest put_rule_request(const Rule& rule) {
  boost::json::object body;
  body["Name"] = rule.name;
  body["EventPattern"] = rule.event_pattern;
  // Without a bus the member is left out, and EventBridge then uses the account's default bus.
  if (rule.event_bus) body["EventBusName"] = *rule.event_bus;
  return events_request("PutRule", body);
}

ServiceRequest put_targets_request(const Rule& rule, const std::vector<Target>& targets) {
  boost::json::object body;
  body["Rule"] = rule.name;
  if (rule.event_bus) body["EventBusName"] = *rule.event_bus;
  boost::json::array list;
  for (const auto& t : targets) {
    boost::json::object target;
    target["Id"] = t.id;
    target["Arn"] = t.arn;
    list.push_back(std::move(target));
  }
  body["Targets"] = std::move(list);
  return events_request("PutTargets", body);
}

// An empty body reads as an empty object and so counts as success. sent is used for the error text
// alone.
Result<void> read_put_targets(std::string_view body, std::size_t sent) {
  auto doc = detail::read_object(body);
  if (!doc) return make_error("eventbridge put_targets failed: response error");
  std::int64_t count = 0;
  // The count is accepted in each numeric form the JSON parser can produce. A missing or
  // non-numeric member leaves it at 0, and the list of entries then decides.
  if (auto it = doc->find("FailedEntryCount"); it != doc->end()) {
    if (it->value().is_int64())
      count = it->value().get_int64();
    else if (it->value().is_uint64())
      count = static_cast<std::int64_t>(std::min<std::uint64_t>(it->value().get_uint64(), INT64_MAX));
    else if (it->value().is_double())
      count = static_cast<std::int64_t>(it->value().get_double());
  }
  const boost::json::array* entries = nullptr;
  if (auto it = doc->find("FailedEntries"); it != doc->end() && it->value().is_array()) {
    entries = &it->value().get_array();
  }
  const std::size_t listed = entries ? entries->size() : 0;
  if (count <= 0 && listed == 0) return {};
  // The larger of the two figures is reported: a count of 2 with one entry listed, out of 5 sent,
  // reads "2 of 5 targets rejected". A negative count is taken as 0 before the cast to an unsigned
  // type could make it huge.
  const std::size_t rejected = std::max<std::size_t>(listed, count > 0 ? static_cast<std::size_t>(count) : 0);
  std::string text = fmt::format("eventbridge put_targets failed: {} of {} targets rejected", rejected, sent);
  if (listed > 0) {
    // The text names the first listed entry, and "?" stands for an id or code that is absent or
    // not text.
    std::string id = "?";
    std::string code = "?";
    if ((*entries)[0].is_object()) {
      const auto& first = (*entries)[0].get_object();
      if (const auto* s = detail::string_at(first, "TargetId")) id = std::string(*s);
      if (const auto* s = detail::string_at(first, "ErrorCode")) code = std::string(*s);
    }
    text += fmt::format(" ({}: {})", id, code);
  }
  return make_error(std::move(text));
}

awaitable<Result<void>> create_event_bus(Client client, std::string name) {
  auto r = co_await call(std::move(client), create_event_bus_request(name));
  if (r.ok()) co_return Result<void>{};
  // A bus that already exists counts as success, so the call can be repeated. It is recognised by
  // the service's message, in any letter case, and not by the error code.
  if (r.error->kind == ErrorKind::Service &&
      lowered(r.error->message).find("already exists") != std::string::npos) {
    co_return Result<void>{};
  }
  co_return make_error(fmt::format("eventbridge create event bus failed: {}", r.error->kind_text()));
}

awaitable<Result<void>> put_rule(Client client, Rule rule) {
  auto r = co_await call(std::move(client), put_rule_request(rule));
  if (!r.ok()) co_return make_error(fmt::format("eventbridge put_rule failed: {}", r.error->kind_text()));
  co_return Result<void>{};
}

awaitable<Result<void>> put_targets(Client client, Rule rule, std::vector<Target> targets) {
  auto r = co_await call(std::move(client), put_targets_request(rule, targets));
  if (!r.ok()) co_return make_error(fmt::format("eventbridge put_targets failed: {}", r.error->kind_text()));
  co_return read_put_targets(r.response.body, targets.size());
}

awaitable<Result<void>> put_event_rule(Client client, Rule rule, std::vector<Target> targets) {
  // client and rule are copied here because the second step still needs them. If that step fails,
  // the rule stays in place.
  auto created = co_await put_rule(client, rule);
  if (!created) co_return created;
  if (targets.empty()) co_return Result<void>{};
  co_return co_await put_targets(std::move(client), std::move(rule), std::move(targets));
}

}  // namespace kelvo::aws::eventbridge
