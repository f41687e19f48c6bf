// The WireMock container of an HTTP stub dependency.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/http/http_dependency.hpp"

namespace kelvo::http {

class WireMockContainer final : public HttpStubContainer {
 public:
  struct Options {
    std::vector<std::string> arguments;  // WireMock's command line; empty: the image's own command
    std::optional<std::uint16_t> https_container_port;
    std::optional<std::uint16_t> https_host_port;  // never 0
    bool http_listener_disabled = false;
    std::optional<std::string> network;  // the match's shared network
  };

  explicit WireMockContainer(Options options);
  ~WireMockContainer() override;

  boost::asio::awaitable<void> start(std::uint16_t port, std::string_view image, std::string_view tag,
                                     std::string_view container_name) override;
  boost::asio::awaitable<void> stop() override;
  std::optional<std::string> base_url() const override { return base_url_; }
  std::optional<std::string> admin_url() const override;
  std::optional<std::string> https_base_url() const override { return https_base_url_; }

  const Options& options() const noexcept { return options_; }

 private:
  struct Held;
  std::unique_ptr<Held> container_;
  std::unique_ptr<struct NetworkShareBox> network_;
  Options options_;
  std::optional<std::string> base_url_;
  std::optional<std::string> https_base_url_;
};

}  // namespace kelvo::http
