/*
 * Talks to the emulator through the AWS clients: it purges queues, creates Lambda functions and
 * provisions a whole set of declared resources. The single operations report failure as a Result,
 * while provision_resources turns the first failure into an Abort that names the dependency and
 * the resource. Provisioning fills the maps as it goes, and its last stage reads them back to
 * resolve rule targets, so the order of the stages matters.
 */
#include "kelvo/localstack/resource_creator.hpp"

#include <fmt/format.h>

#include "kelvo/localstack/lambda_zip.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/aws/eventbridge.hpp"
#include "kelvo/platform/aws/http_transport.hpp"
#include "kelvo/platform/aws/lambda.hpp"
#include "kelvo/platform/aws/sqs.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_localstack::localstack_dependency";
constexpr std::string_view creator_target = "kelvo_localstack::localstack_dependency::resource_creator";
}  // namespace

namespace kelvo::localstack {
namespace ev = kelvo::events;

aws::Client sdk_client(const std::string& endpoint) {
  // The emulator takes any static pair; these four letters serve as key id and secret alike.
  std::string key;
  // Yields "kelv", used below for both halves of the credentials.
  for (char c : {'k', 'e', 'l', 'v'}) key += c;
  aws::ClientConfig config;
  config.region = "us-east-1";
  config.endpoint = endpoint;
  config.credentials.access_key_id = key;
  config.credentials.secret_access_key = key;
  config.request_options.connect_timeout = std::chrono::milliseconds(3000);
  // Bounds a call that is accepted but not answered: after 30 seconds it ends as an error instead
  // of hanging a reset or a start.
  config.request_options.request_timeout = std::chrono::milliseconds(30000);
  return aws::Client{std::move(config), aws::make_http_transport()};
}

// The strings are taken by value so that they live in the coroutine frame, whatever the caller
// does with its own while the request is pending.
awaitable<Result<void>> purge_queue(std::string endpoint, std::string queue_url) {
  co_return co_await aws::sqs::purge_queue(sdk_client(endpoint), std::move(queue_url));
}

awaitable<Result<std::string>> create_lambda_function(std::string endpoint, config::LambdaSpecConfig lambda,
                                                      std::string dependency) {
  // One client serves both the creation and the wait that follows it.
  auto client = sdk_client(endpoint);
  // A named callable: temporaries inside a co_await expression are best kept simple.
  auto pack = [dir = lambda.source_dir] { return zip_lambda_source(dir); };
  // Walking and compressing the source tree is blocking file work, so it is kept off the thread
  // that drives the coroutines. The callable owns its copy of the directory name.
  auto zip = co_await rt::run_blocking(std::move(pack));
  if (!zip) co_return make_error(zip.error());
  aws::lambda::FunctionDefinition function;
  function.name = lambda.name;
  function.runtime = lambda.runtime;
  function.handler = lambda.handler;
  function.role = std::string(lambda_role);
  function.zip = std::move(*zip);
  if (lambda.environment) function.environment = *lambda.environment;
  // The ARN is known here but is held back until the function is active, so a caller that receives
  // it can use the function as a target at once.
  auto arn = co_await aws::lambda::create_function(client, std::move(function));
  if (!arn) co_return make_error(arn.error());
  aws::lambda::WaitOptions wait;
  // Captures copies, because the options are moved into the wait. Errors passed to this callback
  // are logged for diagnosis and do not end the wait by themselves.
  wait.on_transient_error = [name = lambda.name, dependency](const std::string& error) {
    KELVO_EVENT_TO(ev::Level::Debug, creator_target, ev::field("resource", name), ev::field("error", error),
                   ev::field("dependency", dependency),
                   ev::message("lambda get_function transient error while waiting"));
  };
  auto active = co_await aws::lambda::wait_until_active(client, lambda.name, std::move(wait));
  if (!active) co_return make_error(active.error());
  co_return std::move(*arn);
}

// The reference parameters must stay valid until the coroutine finishes, so callers should await
// it in the same expression, as after_ready does with its temporary id string. A throw part of the
// way leaves the resources made so far in the emulator and their entries in the maps.
awaitable<void> provision_resources(const std::string& id, const std::optional<std::string>& endpoint_,
                                    const Resources& resources, ResourceMaps& maps) {
  if (!endpoint_) {
    throw Abort("endpoint for resource provisioning: \"localstack endpoint not available yet\"");
  }
  const std::string endpoint = *endpoint_;
  // Entries from an earlier run may point into a container that has been replaced, so they go
  // before the first request is made.
  maps.queue_urls.clear();
  maps.queue_arns.clear();
  maps.function_arns.clear();
  for (const auto& queue : resources.queues) {
    auto url = co_await aws::sqs::create_queue(sdk_client(endpoint), queue.name, queue.fifo);
    if (!url)
      throw Abort(fmt::format("[Localstack-{}] queue create failed for {}: {}", id, queue.name, url.error()));
    // Two handles are needed for a queue: the URL for purging and the ARN for rule targets.
    // Neither is stored unless both calls succeed.
    auto arn = co_await aws::sqs::get_queue_arn(sdk_client(endpoint), *url);
    if (!arn) {
      throw Abort(
          fmt::format("[Localstack-{}] queue arn lookup failed for {}: {}", id, queue.name, arn.error()));
    }
    maps.queue_urls[queue.name] = std::move(*url);
    maps.queue_arns[queue.name] = std::move(*arn);
  }
  // Buses come before rules, because a rule may name one of them as its bus.
  for (const auto& bus : resources.event_buses) {
    auto made = co_await aws::eventbridge::create_event_bus(sdk_client(endpoint), bus);
    if (!made)
      throw Abort(fmt::format("[Localstack-{}] event bus create failed for {}: {}", id, bus, made.error()));
  }
  for (const auto& lambda : resources.lambdas) {
    auto arn = co_await create_lambda_function(endpoint, lambda, id);
    if (!arn)
      throw Abort(
          fmt::format("[Localstack-{}] lambda create failed for {}: {}", id, lambda.name, arn.error()));
    maps.function_arns[lambda.name] = std::move(*arn);
  }
  // Rules come last: their targets are looked up in queue_arns and function_arns, which the loops
  // above have filled.
  for (const auto& rule : resources.event_rules) {
    std::vector<aws::eventbridge::Target> targets;
    for (const auto& target : rule.targets) {
      if (const auto* q = std::get_if<config::EventRuleTargetKind::SqsQueue>(&target.kind.value)) {
        auto it = maps.queue_arns.find(q->queue_name);
        // A rule can refer only to queues declared in the same Resources. With a target queue
        // "missing" and no such entry, the Abort comes before any request for this rule is sent,
        // though earlier rules already exist.
        if (it == maps.queue_arns.end()) {
          throw Abort(fmt::format("[Localstack-{}] event rule {} references unknown queue {}", id, rule.name,
                                  q->queue_name));
        }
        targets.push_back({target.target_id, it->second});
      } else {
        // std::get throws if the variant holds something else, so a further target kind would need
        // a branch of its own here.
        const auto& l = std::get<config::EventRuleTargetKind::Lambda>(target.kind.value);
        auto it = maps.function_arns.find(l.function_name);
        if (it == maps.function_arns.end()) {
          throw Abort(fmt::format("[Localstack-{}] event rule {} references unknown lambda {}", id, rule.name,
                                  l.function_name));
        }
        targets.push_back({target.target_id, it->second});
      }
    }
    aws::eventbridge::Rule r{rule.name, rule.event_pattern, rule.event_bus};
    auto made =
        co_await aws::eventbridge::put_event_rule(sdk_client(endpoint), std::move(r), std::move(targets));
    if (!made) {
      throw Abort(
          fmt::format("[Localstack-{}] event rule create failed for {}: {}", id, rule.name, made.error()));
    }
  }
  // With nothing declared there is nothing to report, so the summary is skipped.
  if (!resources.queues.empty() || !resources.lambdas.empty() || !resources.event_buses.empty() ||
      !resources.event_rules.empty()) {
    KELVO_DEBUG(ev::field("dependency", id), ev::field("queue_count", std::uint64_t(resources.queues.size())),
                ev::field("lambda_count", std::uint64_t(resources.lambdas.size())),
                ev::field("bus_count", std::uint64_t(resources.event_buses.size())),
                ev::field("rule_count", std::uint64_t(resources.event_rules.size())),
                ev::message("provisioned localstack resources"));
  }
}

}  // namespace kelvo::localstack
