// The AWS calls of the LocalStack dependency: the client every call builds for the emulator's endpoint, the
// queue purge, the Lambda function creation and the provisioning of everything the configuration declares.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "kelvo/config/records.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/aws/client.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::localstack {

inline constexpr std::string_view lambda_role = "arn:aws:iam::000000000000:role/lambda-role";

using NameMap = std::unordered_map<std::string, std::string>;

// A fresh client for the endpoint: region us-east-1, static credentials of four letters (the same text as
// key id and secret), the platform HTTP transport with the 3 s connect and 30 s request limits.
aws::Client sdk_client(const std::string& endpoint);

// Success, or "sqs purge queue failed: <kind>".
awaitable<Result<void>> purge_queue(std::string endpoint, std::string queue_url);

// Packs the source directory, creates the function and waits until it is Active; the ARN or an error text.
// `dependency`: the id of the dependency it provisions, named in the events.
awaitable<Result<std::string>> create_lambda_function(std::string endpoint, config::LambdaSpecConfig lambda,
                                                      std::string dependency = {});

struct Resources {
  std::vector<config::QueueSpecConfig> queues;
  std::vector<config::LambdaSpecConfig> lambdas;
  std::vector<std::string> event_buses;
  std::vector<config::EventRuleSpecConfig> event_rules;
};

struct ResourceMaps {
  NameMap queue_urls;
  NameMap queue_arns;
  NameMap function_arns;
};

// Creates queues, buses, functions and rules in that order, one request at a time; aborts with the
// dependency's texts. The maps are emptied first and filled as the resources are made.
awaitable<void> provision_resources(const std::string& id, const std::optional<std::string>& endpoint,
                                    const Resources& resources, ResourceMaps& maps);

}  // namespace kelvo::localstack
