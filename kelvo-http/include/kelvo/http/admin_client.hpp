// The client of the stub server's admin interface, on the library's HTTP client: HTTP/1.1 over TCP or TLS,
// connections kept alive and reused, every request bounded as a whole (30 s unless told otherwise). TLS
// always verifies the server (system roots plus an optional extra CA).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/platform/awaitable.hpp"

#include "kelvo/platform/result.hpp"

namespace kelvo::http {

// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
std::string status_text(unsigned code);

struct AdminResponse {
  unsigned status = 0;
  // The body as text, or the error that stopped reading it.
  std::string body;
  std::optional<std::string> body_error;

  bool success() const noexcept { return status >= 200 && status <= 299; }
  // The body, or the empty text when it could not be read.
  const std::string& body_or_empty() const noexcept { return body; }
};

struct RequestHeader {
  std::string name;
  std::string value;
};

// The whole-request bound of admin requests (resets, playbook apply, verify, release).
inline constexpr std::chrono::milliseconds default_admin_timeout{30'000};

class AdminClient {
 public:
  // Sends one request to the absolute URL `url` and reads the response, within `timeout` (the client's own
  // when none is given). An error result means that no response arrived (connection, TLS or protocol
  // failure, or "request to <url> failed: timed out after <timeout>"); any status is a response.
  awaitable<Result<AdminResponse>> send(
      std::string_view method, std::string url, std::vector<RequestHeader> headers = {},
      std::optional<std::string> body = std::nullopt,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  awaitable<Result<AdminResponse>> get(std::string url,
                                       std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  awaitable<Result<AdminResponse>> del(std::string url) const;
  // POST with "Content-Type: application/json"; without a body when `json` is absent.
  awaitable<Result<AdminResponse>> post_json(std::string url, std::optional<std::string> json) const;

  // This client (and every copy of the result) with one deadline, `limit` from now, for a whole operation
  // made of many requests: each request gets at most the time left, and once a request has got no answer
  // in its time, or the deadline has passed, every later one fails at once with "request to <url> failed:
  // timed out after <limit>".
  AdminClient for_operation(std::chrono::milliseconds limit) const;
  // Whether a request of this client's operation got no answer in time (the server stopped answering).
  bool timed_out() const;

  struct Tls;
  struct Operation;

 private:
  friend AdminClient build_admin_client(std::string_view, const std::optional<std::string>&,
                                        std::chrono::milliseconds);
  std::shared_ptr<Tls> tls_;
  std::chrono::milliseconds timeout_ = default_admin_timeout;
  std::shared_ptr<Operation> operation_;
};

// A client for the admin interface at `admin_url`. An admin CA PEM that is blank counts as absent; one that
// holds no readable certificate aborts with "Boost.Beast client for HTTP admin API: <reason>".
AdminClient build_admin_client(std::string_view admin_url, const std::optional<std::string>& admin_ca_pem,
                               std::chrono::milliseconds request_timeout = default_admin_timeout);

}  // namespace kelvo::http
