/*
 * Carries an HttpRequest over the platform's HTTP client, translating the request into a
 * net::Request and the net::Response back into an HttpResponse. A net::Failure while sending and a
 * failure in the response body both leave as TransportError, with timeouts kept apart. An error
 * status is returned as an ordinary response for the caller to judge.
 */
#include "kelvo/platform/aws/http_transport.hpp"

#include <boost/beast/http/field.hpp>
#include <exception>
#include <string>
#include <utility>

#include "kelvo/platform/http/client.hpp"

namespace kelvo::aws {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
    auto lb = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] - 'A' + 'a') : b[i];
    if (la != lb) return false;
  }
  return true;
}

class HttpTransport final : public Transport {
 public:
  awaitable<HttpResponse> send(HttpRequest request, RequestOptions options) override {
    net::Request out;
    out.method = request.method;
    out.origin.https = request.endpoint.scheme == "https";
    out.origin.host = request.endpoint.connect_host();
    out.origin.port = request.endpoint.port;
    out.path = request.target();
    for (auto& h : request.headers) {
      if (iequals(h.name, "host")) {
        // Host is part of the signature, so the signed value is passed on as it is, in its own
        // field and not in the header list.
        out.host = h.value;
      } else if (iequals(h.name, "content-length")) {
        // Framing is the client's: it sends the body with its length.
      } else {
        out.headers.push_back({h.name, h.value});
      }
    }
    if (out.host.empty()) out.host = request.endpoint.authority();
    // A POST or PUT sets the body even when it is empty; for other methods an empty body is left
    // unset.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      out.body = std::move(request.body);
    }
    out.connect_timeout = options.connect_timeout;
    out.timeout = options.request_timeout;
    net::Response response;
    try {
      response = co_await net::send(std::move(out));
    } catch (const net::Failure& failure) {
      // The kind decides about retries: call repeats a Send failure but gives up on a Timeout.
      throw TransportError(failure.timed_out() ? TransportError::Kind::Timeout : TransportError::Kind::Send,
                           failure.what());
    }
    // The status has arrived but the body has not been read in full, so the response is dropped
    // rather than returned with partial data.
    if (response.body_failure) {
      const auto& failure = *response.body_failure;
      throw TransportError(failure.timed_out() ? TransportError::Kind::Timeout : TransportError::Kind::Send,
                           std::string("response body: ") + failure.what());
    }
    HttpResponse result;
    result.status = response.status;
    result.reason = response.reason;
    for (const auto& field : response.headers) {
      result.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    result.body = std::move(response.body);
    co_return result;
  }
};

}  // namespace

std::shared_ptr<Transport> make_http_transport() {
  return std::make_shared<HttpTransport>();
}

}  // namespace kelvo::aws
