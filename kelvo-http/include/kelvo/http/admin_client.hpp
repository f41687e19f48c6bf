// The client of the stub server's admin interface: HTTP/1.1 over TCP or TLS, one connection per request, no
// time limit of its own. TLS always verifies the server (system roots plus an optional extra CA).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

class AdminClient {
 public:
  // Sends one request to the absolute URL `url` and reads the response. An error result means that no
  // response arrived (connection, TLS or protocol failure); any status is a response.
  boost::asio::awaitable<Result<AdminResponse>> send(std::string_view method, std::string url,
                                                     std::vector<RequestHeader> headers = {},
                                                     std::optional<std::string> body = std::nullopt) const;

  boost::asio::awaitable<Result<AdminResponse>> get(std::string url) const;
  boost::asio::awaitable<Result<AdminResponse>> del(std::string url) const;
  // POST with "Content-Type: application/json"; without a body when `json` is absent.
  boost::asio::awaitable<Result<AdminResponse>> post_json(std::string url,
                                                          std::optional<std::string> json) const;

  struct Tls;

 private:
  friend AdminClient build_admin_client(std::string_view, const std::optional<std::string>&);
  std::shared_ptr<Tls> tls_;
};

// A client for the admin interface at `admin_url`. An admin CA PEM that is blank counts as absent; one that
// holds no readable certificate aborts with "Boost.Beast client for HTTP admin API: <reason>".
AdminClient build_admin_client(std::string_view admin_url, const std::optional<std::string>& admin_ca_pem);

}  // namespace kelvo::http
