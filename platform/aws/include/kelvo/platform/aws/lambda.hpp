// Lambda over REST-JSON, signed for "lambda": CreateFunction (POST /2015-03-31/functions, the code as base64
// in Code.ZipFile) and GetFunction (GET /2015-03-31/functions/<name>), and the wait until a new function is
// Active.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/platform/aws/client.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::aws::lambda {

inline constexpr std::string_view signing_name = "lambda";

struct FunctionDefinition {
  std::string name;
  std::string runtime;  // sent as given
  std::string handler;
  std::string role;  // the execution role's ARN
  std::string zip;   // the archive bytes
  // In order; a later pair replaces an earlier one of the same name. Empty: no Environment element at all.
  std::vector<std::pair<std::string, std::string>> environment;
};

// {"FunctionName", "Runtime", "Role", "Handler", "Code": {"ZipFile": base64}, "Environment": {"Variables"}}.
ServiceRequest create_function_request(const FunctionDefinition& function);
// GET with the name as one percent-encoded path segment, no qualifier.
ServiceRequest get_function_request(std::string_view name);

struct FunctionState {
  bool has_configuration = false;
  std::optional<std::string> state;         // "Active", "Pending", "Failed", ...
  std::optional<std::string> state_reason;  // StateReason
};

// The FunctionArn of a CreateFunction answer, or "lambda create_function failed: response error" /
// "lambda create_function response missing function_arn".
Result<std::string> read_create_function(std::string_view body);
// The state in a GetFunction answer (Configuration.State, Configuration.StateReason); none when unreadable.
std::optional<FunctionState> read_get_function(std::string_view body);

// The function ARN, or "lambda create_function failed: <kind>" / the reader's texts.
awaitable<Result<std::string>> create_function(Client client, FunctionDefinition function);
// The function's state, or the kind text of the failed request (e.g. "service error").
awaitable<Result<FunctionState>> get_function(Client client, std::string name);

struct WaitOptions {
  std::chrono::milliseconds limit{30000};
  std::chrono::milliseconds poll_interval{200};
  // Called with the kind text each time GetFunction fails (the wait goes on).
  std::function<void(const std::string& error)> on_transient_error;
};

// Polls GetFunction until the state is Active. The limit is checked at the top of each cycle (a GetFunction
// already sent is awaited to its end): "lambda <name> did not become active within <limit>" (the limit in
// the duration notation, 30s). Failed: "lambda <name> entered Failed state: <reason>", the reason being
// "no state_reason from get_function" when the answer has none. Any other state, no state, no configuration
// or a failed request: sleep the poll interval and go on.
awaitable<Result<void>> wait_until_active(Client client, std::string name, WaitOptions options = {});

}  // namespace kelvo::aws::lambda
