/*
 * Builds the Lambda REST requests that create and look up a function, reads their replies and
 * waits for a function to become active. create_function and get_function each go through call and
 * hand the body to their reader. create_function returns the ARN without waiting, and
 * wait_until_active then polls get_function until the state is Active or Failed or the limit has
 * passed.
 */
#include "kelvo/platform/aws/lambda.hpp"

#include <fmt/format.h>

#include "crypto.hpp"
#include "json_protocol.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/percent.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::aws::lambda {
namespace {

constexpr std::string_view functions_path = "/2015-03-31/functions";

ServiceRequest lambda_request(std::string_view action, std::string method, std::string path) {
  ServiceRequest r;
  r.service = std::string(signing_name);
  r.action = std::string(action);
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

}  // namespace

ServiceRequest create_function_request(const FunctionDefinition& function) {
  boost::json::object body;
  body["FunctionName"] = function.name;
  body["Runtime"] = function.runtime;
  body["Role"] = function.role;
  body["Handler"] = function.handler;
  boost::json::object code;
  // JSON text cannot hold raw bytes, so the archive travels as base64.
  code["ZipFile"] = crypto::base64(function.zip);
  body["Code"] = std::move(code);
  if (!function.environment.empty()) {
    boost::json::object variables;
    for (const auto& [name, value] : function.environment) variables[name] = value;
    boost::json::object environment;
    environment["Variables"] = std::move(variables);
    body["Environment"] = std::move(environment);
  }
  auto r = lambda_request("CreateFunction", "POST", std::string(functions_path));
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = boost::json::serialize(body);
  return r;
}

ServiceRequest get_function_request(std::string_view name) {
  // The name is encoded here because the path is sent as it stands later on.
  return lambda_request("GetFunction", "GET", fmt::format("{}/{}", functions_path, percent_encode(name)));
}

Result<std::string> read_create_function(std::string_view body) {
  auto doc = detail::read_object(body);
  if (!doc) return make_error("lambda create_function failed: response error");
  const auto* arn = detail::string_at(*doc, "FunctionArn");
  if (!arn) return make_error("lambda create_function response missing function_arn");
  return std::string(*arn);
}

// Nothing is returned for a body that is not a JSON object. A readable body without a
// Configuration object gives a state with has_configuration unset, and a State or StateReason that
// is missing or not text stays unset.
std::optional<FunctionState> read_get_function(std::string_view body) {
  auto doc = detail::read_object(body);
  if (!doc) return std::nullopt;
  FunctionState out;
  auto it = doc->find("Configuration");
  if (it == doc->end() || !it->value().is_object()) return out;
  out.has_configuration = true;
  const auto& config = it->value().get_object();
  if (const auto* s = detail::string_at(config, "State")) out.state = std::string(*s);
  if (const auto* s = detail::string_at(config, "StateReason")) out.state_reason = std::string(*s);
  return out;
}

awaitable<Result<std::string>> create_function(Client client, FunctionDefinition function) {
  auto r = co_await call(std::move(client), create_function_request(function));
  if (!r.ok()) co_return make_error(fmt::format("lambda create_function failed: {}", r.error->kind_text()));
  co_return read_create_function(r.response.body);
}

awaitable<Result<FunctionState>> get_function(Client client, std::string name) {
  auto r = co_await call(std::move(client), get_function_request(name));
  // The error is the bare kind text, without the operation prefix that create_function adds.
  if (!r.ok()) co_return make_error(std::string(r.error->kind_text()));
  auto state = read_get_function(r.response.body);
  if (!state) co_return make_error(std::string(kind_text(ErrorKind::Response)));
  co_return std::move(*state);
}

// Each error from get_function counts as transient, even one that would not pass, such as an
// unknown function name. It goes to on_transient_error, if set, and polling continues until the
// limit.
awaitable<Result<void>> wait_until_active(Client client, std::string name, WaitOptions options) {
  // A value ends the wait: Active, or Failed.
  auto attempt = [&](rt::Clock::duration) -> awaitable<std::optional<Result<void>>> {
    // client and name are copied for each poll because later polls need them. The lambda holds
    // them by reference, which works because it is awaited within this coroutine, whose frame owns
    // them.
    auto state = co_await get_function(client, name);
    if (!state) {
      if (options.on_transient_error) options.on_transient_error(state.error());
    } else if (state->state == "Active") {
      co_return Result<void>{};
    } else if (state->state == "Failed") {
      co_return make_error(fmt::format("lambda {} entered Failed state: {}", name,
                                       state->state_reason.value_or("no state_reason from get_function")));
    }
    // A state other than Active or Failed, or none at all, asks for another poll.
    co_return std::nullopt;
  };
  if (auto ended = co_await rt::retry_until(options.limit, options.poll_interval, attempt))
    co_return std::move(*ended);
  // Reached when the polling ended without a value. The text gives the limit and not the last
  // error, which only on_transient_error has seen.
  co_return make_error(
      fmt::format("lambda {} did not become active within {}", name, events::format_duration(options.limit)));
}

}  // namespace kelvo::aws::lambda
