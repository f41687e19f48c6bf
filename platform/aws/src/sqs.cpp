/*
 * Builds the SQS requests for creating a queue, looking up its ARN and purging it, and reads the
 * answers. Each coroutine passes a request built here to call() and turns a failure into a text
 * that names the operation and the kind of error. The read functions take just a body, so they
 * work without a transport.
 */
#include "kelvo/platform/aws/sqs.hpp"

#include <boost/json/array.hpp>

#include "json_protocol.hpp"

namespace kelvo::aws::sqs {
namespace {

ServiceRequest sqs_request(std::string_view action, const boost::json::object& body) {
  return detail::json_request(signing_name, "1.0", "AmazonSQS", action, body);
}

// Gives texts such as "sqs purge queue failed: service error".
std::string failed(std::string_view what, std::string_view kind) {
  return std::string(what).append(" failed: ").append(kind);
}

}  // namespace

// The name is sent unchanged: with fifo set, a name lacking the ".fifo" suffix is neither extended
// nor refused here.
ServiceRequest create_queue_request(std::string_view queue_name, bool fifo) {
  boost::json::object body;
  body["QueueName"] = queue_name;
  if (fifo) {
    boost::json::object attributes;
    // Attribute values are JSON strings, so this is "true" in quotes and not a boolean.
    attributes["FifoQueue"] = "true";
    attributes["ContentBasedDeduplication"] = "true";
    body["Attributes"] = std::move(attributes);
  }
  return sqs_request("CreateQueue", body);
}

ServiceRequest get_queue_arn_request(std::string_view queue_url) {
  boost::json::object body;
  body["QueueUrl"] = queue_url;
  body["AttributeNames"] = boost::json::array{"QueueArn"};
  return sqs_request("GetQueueAttributes", body);
}

ServiceRequest purge_queue_request(std::string_view queue_url) {
  boost::json::object body;
  body["QueueUrl"] = queue_url;
  return sqs_request("PurgeQueue", body);
}

Result<std::string> read_create_queue(std::string_view body) {
  auto doc = detail::read_object(body);
  if (!doc) return make_error(failed("sqs create queue", kind_text(ErrorKind::Response)));
  const auto* url = detail::string_at(*doc, "QueueUrl");
  if (!url) return make_error("sqs create queue response missing queue_url");
  // The text is copied because url refers to data in doc, which ends with this function.
  return std::string(*url);
}

Result<std::string> read_queue_arn(std::string_view body) {
  auto doc = detail::read_object(body);
  if (!doc) return make_error(failed("sqs get_queue_attributes", kind_text(ErrorKind::Response)));
  auto it = doc->find("Attributes");
  // An absent Attributes member and one that is not an object both fall through to the "missing
  // QueueArn" error.
  if (it != doc->end() && it->value().is_object()) {
    if (const auto* arn = detail::string_at(it->value().get_object(), "QueueArn")) return std::string(*arn);
  }
  return make_error("sqs get_queue_attributes missing QueueArn");
}

// The parameters are taken by value so that they live in the coroutine frame across the co_await.
awaitable<Result<std::string>> create_queue(Client client, std::string queue_name, bool fifo) {
  auto r = co_await call(std::move(client), create_queue_request(queue_name, fifo));
  if (!r.ok()) co_return make_error(failed("sqs create queue", r.error->kind_text()));
  co_return read_create_queue(r.response.body);
}

awaitable<Result<std::string>> get_queue_arn(Client client, std::string queue_url) {
  auto r = co_await call(std::move(client), get_queue_arn_request(queue_url));
  if (!r.ok()) co_return make_error(failed("sqs get_queue_attributes", r.error->kind_text()));
  co_return read_queue_arn(r.response.body);
}

awaitable<Result<void>> purge_queue(Client client, std::string queue_url) {
  auto r = co_await call(std::move(client), purge_queue_request(queue_url));
  if (!r.ok()) co_return make_error(failed("sqs purge queue", r.error->kind_text()));
  // The body of a successful purge is not read, so its content cannot make the call fail.
  co_return Result<void>{};
}

}  // namespace kelvo::aws::sqs
