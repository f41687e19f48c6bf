// EventBridge over the JSON 1.1 protocol: POST / with X-Amz-Target "AWSEvents.<Action>", signed for "events".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/platform/aws/client.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::aws::eventbridge {

inline constexpr std::string_view signing_name = "events";

struct Target {
  std::string id;
  std::string arn;
};

struct Rule {
  std::string name;
  std::string event_pattern;             // sent as given
  std::optional<std::string> event_bus;  // absent: neither request names a bus (the default bus)
};

// {"Name": name}.
ServiceRequest create_event_bus_request(std::string_view name);
// {"Name", "EventPattern", and "EventBusName" only with a bus}; nothing else.
ServiceRequest put_rule_request(const Rule& rule);
// {"Rule", "EventBusName" only with a bus, "Targets": [{"Id", "Arn"}, ...] in the given order}.
ServiceRequest put_targets_request(const Rule& rule, const std::vector<Target>& targets);

// A PutTargets success body with FailedEntryCount > 0 or a non-empty FailedEntries:
// "eventbridge put_targets failed: <n> of <m> targets rejected (<Id>: <ErrorCode>)", n being the larger of
// the count and the list's length, m the number sent, Id and ErrorCode those of the first failed entry (the
// parenthesis is left out when the list is empty). An unreadable body is
// "eventbridge put_targets failed: response error".
Result<void> read_put_targets(std::string_view body, std::size_t sent);

// Success, also when the service says the bus exists already (its message, in lower case, contains
// "already exists"); otherwise "eventbridge create event bus failed: <kind>".
awaitable<Result<void>> create_event_bus(Client client, std::string name);
// Success (nothing of the response is used), or "eventbridge put_rule failed: <kind>".
awaitable<Result<void>> put_rule(Client client, Rule rule);
// Success, "eventbridge put_targets failed: <kind>", or the rejection text of read_put_targets.
awaitable<Result<void>> put_targets(Client client, Rule rule, std::vector<Target> targets);
// PutRule, then PutTargets unless the target list is empty (an empty list sends no PutTargets).
awaitable<Result<void>> put_event_rule(Client client, Rule rule, std::vector<Target> targets);

}  // namespace kelvo::aws::eventbridge
