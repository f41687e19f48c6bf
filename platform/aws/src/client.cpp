/*
 * Turns a ServiceRequest into a signed HTTP request, sends it through the client's transport and
 * folds the outcome into a CallResult. call drives the loop: each attempt goes through
 * prepare_request again, so a retry is signed with a new time. A reply outside 2xx is read by
 * service_error_of, and a thrown transport failure becomes an AwsError; is_retryable then decides
 * from that error whether to wait for backoff and try again. Failures are reported in the result,
 * but an Abort and a cancelled operation leave as exceptions.
 */
#include "kelvo/platform/aws/client.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <exception>

#include "kelvo/platform/abort.hpp"

namespace kelvo::aws {
namespace {

// The order of names is their precedence. A member that is not text is passed over, and an empty
// result means none was found.
std::string string_member(const boost::json::object& o, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (auto it = o.find(name); it != o.end() && it->value().is_string()) {
      return std::string(it->value().get_string());
    }
  }
  return {};
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// attempt is the number, from 1, of the attempt that just failed, so the first delay is doubled
// attempt - 1 times. With 100 ms initial and 1000 ms maximum, attempt 1 waits 100 ms, attempt 3
// waits 400 ms and attempt 5 waits 1000 ms (1600 cut down). Doubling stops at the maximum, so a
// high attempt number does not keep growing the value.
std::chrono::milliseconds backoff(const RetryPolicy& policy, int attempt) {
  auto delay = policy.initial_backoff;
  for (int i = 1; i < attempt && delay < policy.max_backoff; ++i) delay *= 2;
  return std::min(delay, policy.max_backoff);
}

}  // namespace

std::string_view kind_text(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Construction:
      return "failed to construct request";
    case ErrorKind::Timeout:
      return "request has timed out";
    case ErrorKind::Dispatch:
      return "dispatch failure";
    case ErrorKind::Response:
      return "response error";
    case ErrorKind::Service:
      return "service error";
  }
  return "service error";
}

// The code is sought in order: the X-Amzn-ErrorType header, the JSON body, then
// X-Amzn-Query-Error. The message comes from the body alone, and a non-empty body that is no JSON
// object is noted in detail.
AwsError service_error_of(const HttpResponse& response) {
  AwsError error;
  error.kind = ErrorKind::Service;
  error.status = response.status;
  std::string code;
  // Text after a colon is not part of the code. Without a colon, find returns npos and substr
  // keeps the whole value.
  if (const auto* h = response.header("X-Amzn-ErrorType")) code = trimmed(h->substr(0, h->find(':')));
  boost::system::error_code ec;
  auto doc = boost::json::parse(response.body, ec);
  if (!ec && doc.is_object()) {
    const auto& o = doc.get_object();
    if (code.empty()) code = string_member(o, {"__type", "code", "Code"});
    error.message = string_member(o, {"message", "Message", "errorMessage"});
  } else if (!response.body.empty()) {
    error.detail = "error body is not JSON";
  }
  if (code.empty()) {
    // The value has the form "code;fault", of which only the part before the semicolon is kept.
    if (const auto* h = response.header("X-Amzn-Query-Error")) code = trimmed(h->substr(0, h->find(';')));
  }
  // Drops a namespace prefix: "com.example#QueueDoesNotExist" becomes "QueueDoesNotExist". This
  // runs last so that it applies whichever source gave the code, as is_throttling compares whole
  // names.
  if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
  error.code = std::move(code);
  return error;
}

bool is_throttling(unsigned status, std::string_view code) noexcept {
  static constexpr std::array<std::string_view, 14> codes = {"Throttling",
                                                             "ThrottlingException",
                                                             "ThrottledException",
                                                             "RequestThrottledException",
                                                             "TooManyRequestsException",
                                                             "ProvisionedThroughputExceededException",
                                                             "TransactionInProgressException",
                                                             "RequestLimitExceeded",
                                                             "BandwidthLimitExceeded",
                                                             "LimitExceededException",
                                                             "RequestThrottled",
                                                             "SlowDown",
                                                             "PriorRequestNotComplete",
                                                             "EC2ThrottledException"};
  // Status 429 counts as throttling whatever the code says; otherwise the code must match an entry
  // exactly, letter case included.
  if (status == 429) return true;
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// A Timeout or Construction error ends the call even with attempts left. So does a service error
// below status 500, unless it is throttling.
bool is_retryable(const AwsError& error) noexcept {
  switch (error.kind) {
    case ErrorKind::Dispatch:
      return true;
    case ErrorKind::Service:
      return error.status >= 500 || is_throttling(error.status, error.code);
    default:
      return false;
  }
}

Result<HttpRequest> prepare_request(const ClientConfig& config, const ServiceRequest& request,
                                    std::chrono::system_clock::time_point time) {
  auto endpoint = parse_endpoint(config.endpoint);
  if (!endpoint) return make_error(endpoint.error());
  HttpRequest out;
  out.endpoint = std::move(endpoint.value());
  out.method = request.method;
  std::string path = request.path.empty() ? std::string("/") : request.path;
  // parse_endpoint leaves base_path without a trailing slash, so the path must bring its own: base
  // "/proxy" and path "items" give "/proxy/items".
  if (path.front() != '/') path.insert(path.begin(), '/');
  out.path = out.endpoint.base_path + path;
  out.query = request.query;
  out.headers = request.headers;
  out.body = request.body;
  // Signing has to be the last step, because the signature covers the method, path, query, headers
  // and body set above.
  sign(out, config.credentials, SigningScope{config.region, request.service}, time);
  return out;
}

awaitable<CallResult> call(Client client, ServiceRequest request) {
  CallResult result;
  const auto& config = client.config;
  // A configured count of zero or less still makes one attempt.
  const int max_attempts = std::max(1, config.retry.max_attempts);
  for (int attempt = 1;; ++attempt) {
    result.attempts = attempt;
    // Clears the error of the attempt before, so that a retry that succeeds does not report it.
    result.error.reset();
    auto prepared =
        prepare_request(config, request, config.clock ? config.clock() : std::chrono::system_clock::now());
    if (!prepared) {
      result.error = AwsError{ErrorKind::Construction, 0, {}, {}, prepared.error()};
      co_return result;
    }
    if (!client.transport) {
      result.error = AwsError{ErrorKind::Construction, 0, {}, {}, "no transport"};
      co_return result;
    }
    try {
      result.response = co_await client.transport->send(std::move(prepared.value()), config.request_options);
      // A redirect status is an error here too, and it is not followed. The response stays in the
      // result beside the error.
      if (result.response.status >= 200 && result.response.status < 300) co_return result;
      result.error = service_error_of(result.response);
    } catch (const TransportError& e) {
      result.error =
          AwsError{e.kind() == TransportError::Kind::Timeout ? ErrorKind::Timeout : ErrorKind::Dispatch,
                   0,
                   {},
                   {},
                   e.what()};
    } catch (const Abort&) {
      throw;
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;  // cancelled: not ours to absorb
      result.error = AwsError{ErrorKind::Dispatch, 0, {}, {}, e.what()};
    } catch (const std::exception& e) {
      result.error = AwsError{ErrorKind::Dispatch, 0, {}, {}, e.what()};
    }
    // Success has returned above and each handler that does not rethrow sets the error, so
    // result.error holds a value here.
    if (attempt >= max_attempts || !is_retryable(*result.error)) co_return result;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(backoff(config.retry, attempt));
    // The wait is outside the try block, so cancelling it throws out of call instead of becoming a
    // Dispatch error.
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace kelvo::aws
