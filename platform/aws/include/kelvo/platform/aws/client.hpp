// One AWS service call: the request built for a service, signed afresh for every attempt, sent through the
// transport with the connect and whole-request limits, retried with backoff when sending failed, the service
// answered 5xx or throttled the call, and classified into the five kinds of failure the callers report.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/platform/aws/http.hpp"
#include "kelvo/platform/aws/sigv4.hpp"

namespace kelvo::aws {

// The kind of a failed call; its text is what callers put into their messages.
enum class ErrorKind {
  Construction,  // "failed to construct request" (e.g. an endpoint URL that cannot be parsed)
  Timeout,       // "request has timed out" (the connect or the whole-request limit)
  Dispatch,      // "dispatch failure" (sending failed, no response)
  Response,      // "response error" (a success status whose body cannot be read)
  Service,       // "service error" (the service answered with an error status)
};
std::string_view kind_text(ErrorKind kind) noexcept;

struct AwsError {
  ErrorKind kind = ErrorKind::Dispatch;
  unsigned status = 0;  // the HTTP status of a service error
  std::string code;     // the service's error code ("QueueDoesNotExist", "ResourceAlreadyExistsException")
  std::string message;  // the service's error message
  std::string detail;   // what went wrong below the service (transport text, parse error), for logs
  std::string_view kind_text() const noexcept { return aws::kind_text(kind); }
};

// At most max_attempts attempts; before attempt n+1 the call waits min(max_backoff, initial_backoff *
// 2^(n-1)).
struct RetryPolicy {
  int max_attempts = 3;
  std::chrono::milliseconds initial_backoff{100};
  std::chrono::milliseconds max_backoff{1000};
};

struct ClientConfig {
  std::string region = "us-east-1";
  std::string endpoint;  // the base URL, used as given (e.g. "http://127.0.0.1:4566")
  Credentials credentials;
  RequestOptions request_options;
  RetryPolicy retry;
  // The signing time; tests fix it.
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
};

// A service client: the configuration and the transport it sends through. Cheap to copy; nothing is cached.
struct Client {
  ClientConfig config;
  std::shared_ptr<Transport> transport;
};

// What a service operation sends, before endpoint, Host and signature are added.
struct ServiceRequest {
  std::string service;  // signing name
  std::string action;   // the operation's name, for messages
  std::string method = "POST";
  std::string path = "/";  // relative to the endpoint's path, percent-encoded
  std::vector<std::pair<std::string, std::string>> query;
  Headers headers;
  std::string body;
};

struct CallResult {
  HttpResponse response;  // the last response (a 2xx one on success)
  std::optional<AwsError> error;
  int attempts = 0;
  bool ok() const noexcept { return !error.has_value(); }
};

// The service error carried by an error response: the code from X-Amzn-ErrorType, the JSON "__type" (after
// any "#" namespace) or X-Amzn-Query-Error (before ";"), the message from "message" or "Message".
AwsError service_error_of(const HttpResponse& response);
// Whether an error code or status means the service throttled the call.
bool is_throttling(unsigned status, std::string_view code) noexcept;
// Whether the call is tried again after this failure (attempts remaining): failures to send, 5xx, throttling.
// A timeout is not retried: the limits bound the whole call, and a peer that accepts and never answers
// would otherwise hold the caller for several of them.
bool is_retryable(const AwsError& error) noexcept;

// The request as it goes out on attempt at `time`: endpoint, path prefix and signature added.
Result<HttpRequest> prepare_request(const ClientConfig& config, const ServiceRequest& request,
                                    std::chrono::system_clock::time_point time);

// Sends the request with the retry policy; never throws for transport or service failures (an Abort or a
// cancellation passes through). Runs on the caller's executor; waits between attempts with its timers.
awaitable<CallResult> call(Client client, ServiceRequest request);

}  // namespace kelvo::aws
