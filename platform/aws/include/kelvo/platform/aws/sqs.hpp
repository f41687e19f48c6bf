// SQS over the JSON 1.0 protocol: POST / with X-Amz-Target "AmazonSQS.<Action>" and a JSON body, signed for
// "sqs". Queue URLs travel only in bodies; every request goes to the client's endpoint.
#pragma once

#include <string>
#include <string_view>

#include "kelvo/platform/aws/client.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::aws::sqs {

inline constexpr std::string_view signing_name = "sqs";

// {"QueueName": name} and, for a FIFO queue, "Attributes": {"FifoQueue": "true",
// "ContentBasedDeduplication": "true"}. The name is sent unchanged.
ServiceRequest create_queue_request(std::string_view queue_name, bool fifo);
// {"QueueUrl": url, "AttributeNames": ["QueueArn"]}.
ServiceRequest get_queue_arn_request(std::string_view queue_url);
// {"QueueUrl": url}.
ServiceRequest purge_queue_request(std::string_view queue_url);

// Readers of a success body: the value, or the caller's error text.
//   "sqs create queue failed: response error" (body not a JSON object),
//   "sqs create queue response missing queue_url" (no QueueUrl text).
Result<std::string> read_create_queue(std::string_view body);
//   "sqs get_queue_attributes failed: response error", "sqs get_queue_attributes missing QueueArn".
Result<std::string> read_queue_arn(std::string_view body);

// The queue URL, or "sqs create queue failed: <kind>" / the reader's texts.
awaitable<Result<std::string>> create_queue(Client client, std::string queue_name, bool fifo);
// The queue's ARN, or "sqs get_queue_attributes failed: <kind>" / the reader's texts.
awaitable<Result<std::string>> get_queue_arn(Client client, std::string queue_url);
// Success, or "sqs purge queue failed: <kind>"; nothing of the response is used.
awaitable<Result<void>> purge_queue(Client client, std::string queue_url);

}  // namespace kelvo::aws::sqs
