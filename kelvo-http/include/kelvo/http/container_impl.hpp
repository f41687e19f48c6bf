// The WireMock container of an HTTP stub dependency.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/container/managed_container.hpp"
#include "kelvo/http/http_dependency.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/context.hpp"

namespace kelvo::http {

class WireMockContainer final : public HttpStubContainer {
 public:
  struct Options {
    std::vector<std::string> arguments;  // WireMock's command line; empty: the image's own command
    std::optional<std::uint16_t> https_container_port;
    std::optional<std::uint16_t> https_host_port;  // never 0
    bool http_listener_disabled = false;
    std::optional<std::string> network;  // the match's shared network
    std::string dependency;              // the id of the dependency it serves, named in its events
  };

  // `docker`: what the layer talks to Docker through.
  WireMockContainer(std::shared_ptr<docker::DockerContext> docker, Options options);
  ~WireMockContainer() override;  // a held container is removed when the layer goes

  awaitable<void> start(std::uint16_t port, std::string_view image, std::string_view tag,
                        std::string_view container_name) override;
  awaitable<void> stop() override;
  std::optional<std::string> base_url() const override { return base_url_; }
  std::optional<std::string> admin_url() const override;
  std::optional<std::string> https_base_url() const override { return https_base_url_; }

  const Options& options() const noexcept { return options_; }

 private:
  Options options_;
  container::ManagedContainer container_;
  std::optional<std::string> base_url_;
  std::optional<std::string> https_base_url_;
};

}  // namespace kelvo::http
