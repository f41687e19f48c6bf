// The HTTP stub dependency: a WireMock server in a container, reached through its admin interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/platform/awaitable.hpp"

#include "kelvo/core/contracts.hpp"
#include "kelvo/core/dependency_base.hpp"
#include "kelvo/core/readiness.hpp"
#include "kelvo/platform/docker/context.hpp"

namespace kelvo::http {

// The container layer of the dependency.
class HttpStubContainer {
 public:
  virtual ~HttpStubContainer() = default;
  // Starts the server: `port` is the host port of the HTTP listener (0: the daemon chooses). Completes at
  // once when a container is held.
  virtual awaitable<void> start(std::uint16_t port, std::string_view image, std::string_view tag,
                                std::string_view container_name) = 0;
  // Removes the container and forgets the URLs; never fails.
  virtual awaitable<void> stop() = 0;
  virtual std::optional<std::string> base_url() const = 0;
  // The base URL of the listener that serves the admin interface, followed by "/__admin".
  virtual std::optional<std::string> admin_url() const = 0;
  virtual std::optional<std::string> https_base_url() const = 0;
};

class HttpDependency final : public ::kelvo::DependencyBase {
 public:
  struct Parts {
    std::string id;
    std::string image_name;
    std::string image_tag;
    std::optional<std::string> container_name;
    std::optional<std::string> admin_ca_pem;
    std::unique_ptr<HttpStubContainer> container;
    std::unique_ptr<ReadinessProbe> readiness_probe;
    std::uint16_t port = 0;
  };
  explicit HttpDependency(Parts parts);
  // A dependency dropped while any part of it runs is stopped first, on a thread of its own.
  ~HttpDependency() override;

  awaitable<void> soft_reset() override;

  // None until the dependency has been started.
  std::optional<std::string> admin_url() const;
  const std::optional<std::string>& admin_ca_pem() const noexcept { return admin_ca_pem_; }

  const std::string& image_name() const noexcept { return image_name_; }
  const std::string& image_tag() const noexcept { return image_tag_; }
  std::uint16_t port() const noexcept { return port_; }
  const std::optional<std::string>& container_name() const noexcept { return container_name_; }
  // The container name used at start: the configured one, or the slug of the id.
  std::string effective_container_name() const;
  const HttpStubContainer& container() const noexcept { return *container_; }

 private:
  awaitable<void> start_container() override;
  awaitable<void> stop_container() override;
  // At most 45 s for the admin interface to answer.
  awaitable<void> wait_ready() override;

  std::string image_name_;
  std::string image_tag_;
  std::optional<std::string> container_name_;
  std::optional<std::string> admin_ca_pem_;
  std::unique_ptr<HttpStubContainer> container_;
  std::unique_ptr<ReadinessProbe> readiness_probe_;
  std::uint16_t port_ = 0;
};

struct HttpsOptions {
  std::optional<std::uint16_t> listener_container_port;
  std::optional<std::uint16_t> listener_host_port;  // 0 counts as absent
  std::optional<std::string> keystore_path;         // a path inside the container
  std::optional<std::string> keystore_password;
  std::optional<std::string> key_manager_password;
  std::optional<std::string> keystore_type;
  bool http_listener_disabled = false;
};

class HttpDependencyBuilder {
 public:
  static constexpr std::string_view default_image_name = "wiremock/wiremock";
  static constexpr std::string_view default_image_tag = "3.13.2-alpine";

  explicit HttpDependencyBuilder(std::string identifier) : identifier_(std::move(identifier)) {}

  HttpDependencyBuilder& image_name(std::string v) {
    image_name_ = std::move(v);
    return *this;
  }
  HttpDependencyBuilder& image_tag(std::string v) {
    image_tag_ = std::move(v);
    return *this;
  }
  HttpDependencyBuilder& port(std::uint16_t v) {
    port_ = v;
    return *this;
  }
  HttpDependencyBuilder& container_name(std::string v) {
    container_name_ = std::move(v);
    return *this;
  }
  HttpDependencyBuilder& network_name(std::string v) {
    network_name_ = std::move(v);
    return *this;
  }
  HttpDependencyBuilder& admin_ca_pem(std::string v) {
    admin_ca_pem_ = std::move(v);
    return *this;
  }
  // What the default container layer talks to Docker through; needed unless a container layer is given.
  HttpDependencyBuilder& docker(std::shared_ptr<docker::DockerContext> v) {
    docker_ = std::move(v);
    return *this;
  }
  HttpsOptions& https() { return https_; }
  // Replace the default container layer or readiness probe.
  HttpDependencyBuilder& container(std::unique_ptr<HttpStubContainer> c) {
    container_ = std::move(c);
    return *this;
  }
  HttpDependencyBuilder& readiness_probe(std::unique_ptr<ReadinessProbe> p) {
    probe_ = std::move(p);
    return *this;
  }

  // The WireMock command-line arguments that the HTTPS options ask for; empty without any. A disabled HTTP
  // listener gets no "--port".
  std::vector<std::string> arguments() const;
  // Checks the HTTPS options (aborting with their texts), then makes the dependency with its flags clear.
  // Aborts when neither a container layer nor a Docker context is given.
  std::unique_ptr<HttpDependency> build();

 private:
  void check_https() const;

  std::string identifier_;
  std::optional<std::string> image_name_;
  std::optional<std::string> image_tag_;
  std::uint16_t port_ = 0;
  std::optional<std::string> container_name_;
  std::optional<std::string> network_name_;
  std::optional<std::string> admin_ca_pem_;
  HttpsOptions https_;
  std::shared_ptr<docker::DockerContext> docker_;
  std::unique_ptr<HttpStubContainer> container_;
  std::unique_ptr<ReadinessProbe> probe_;
};

}  // namespace kelvo::http
