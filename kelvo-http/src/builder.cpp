// Building the HTTP stub dependency: defaults, the unique name and the WireMock arguments of the HTTPS
// options.
#include <fmt/format.h>

#include "kelvo/container/identifier.hpp"
#include "kelvo/http/container_impl.hpp"
#include "kelvo/http/healthcheck.hpp"
#include "kelvo/http/http_dependency.hpp"
#include "kelvo/platform/abort.hpp"

namespace kelvo::http {

// The rules form a chain: a password or keystore type needs a keystore path, and a path needs the
// HTTPS port, as does switching HTTP off. An HTTPS port alone is accepted. The first broken rule
// gives the message, so a password with neither path nor port is reported as lacking the path.
void HttpDependencyBuilder::check_https() const {
  const HttpsOptions& h = https_;
  if (h.http_listener_disabled && !h.listener_container_port) {
    throw Abort(fmt::format(
        "[Http-{}] https().http_listener_disabled(true) requires https().listener_container_port(...)",
        identifier_));
  }
  if (!h.keystore_path && (h.keystore_password || h.key_manager_password || h.keystore_type)) {
    throw Abort(fmt::format(
        "[Http-{}] keystore password / key password / keystore type require https().keystore_path(...)",
        identifier_));
  }
  if (h.keystore_path && !h.listener_container_port) {
    throw Abort(fmt::format(
        "[Http-{}] https().keystore_path(...) requires https().listener_container_port(...)", identifier_));
  }
}

// Empty when none of the tested options is set; listener_host_port is not among them, so alone it
// adds no arguments. Port 8443 with keystore "/k" gives --port 8080 --https-port 8443
// --https-keystore /k, and port 8443 with HTTP disabled gives --https-port 8443 --disable-http.
std::vector<std::string> HttpDependencyBuilder::arguments() const {
  const HttpsOptions& h = https_;
  std::vector<std::string> args;
  if (!h.listener_container_port && !h.keystore_path && !h.keystore_password && !h.key_manager_password &&
      !h.keystore_type && !h.http_listener_disabled) {
    return args;
  }
  // WireMock refuses to start when the HTTP listener is given a port and disabled at once ("The HTTP listener
  // can't have a port set and be disabled at the same time"), so a disabled listener gets no port.
  if (!h.http_listener_disabled) args = {"--port", "8080"};
  if (h.listener_container_port) {
    args.emplace_back("--https-port");
    args.push_back(std::to_string(*h.listener_container_port));
  }
  // An absent option drops flag and value together, so no flag is left without its argument.
  auto add = [&](const char* flag, const std::optional<std::string>& v) {
    if (v) {
      args.emplace_back(flag);
      args.push_back(*v);
    }
  };
  add("--https-keystore", h.keystore_path);
  add("--keystore-password", h.keystore_password);
  add("--key-manager-password", h.key_manager_password);
  add("--keystore-type", h.keystore_type);
  if (h.http_listener_disabled) args.emplace_back("--disable-http");
  return args;
}

// Moves container_ and probe_ out of the builder, so a preset one serves a single build. The HTTPS
// options are checked even with a preset container, but only a new one receives them.
std::unique_ptr<HttpDependency> HttpDependencyBuilder::build() {
  check_https();
  HttpDependency::Parts parts;
  // Made first because the container options below carry the same id.
  parts.id = container::unique_container_name("kelvo-http", identifier_);
  parts.container = std::move(container_);
  if (!parts.container) {
    if (!docker_) {
      throw Abort(fmt::format("[Http-{}] no Docker context for the container layer", identifier_));
    }
    WireMockContainer::Options o;
    o.arguments = arguments();
    o.https_container_port = https_.listener_container_port;
    // A host port of 0 counts as not given.
    if (https_.listener_host_port && *https_.listener_host_port != 0)
      o.https_host_port = https_.listener_host_port;
    o.http_listener_disabled = https_.http_listener_disabled;
    o.network = network_name_;
    o.dependency = parts.id;
    parts.container = std::make_unique<WireMockContainer>(docker_, std::move(o));
  }
  parts.image_name = image_name_.value_or(std::string(default_image_name));
  parts.image_tag = image_tag_.value_or(std::string(default_image_tag));
  parts.container_name = container_name_;
  // Copied, not moved, because the default probe below reads it again.
  parts.admin_ca_pem = admin_ca_pem_;
  parts.readiness_probe = probe_ ? std::move(probe_) : std::make_unique<HttpReadinessProbe>(admin_ca_pem_);
  parts.port = port_;
  return std::make_unique<HttpDependency>(std::move(parts));
}

}  // namespace kelvo::http
