// The Mailpit container of an SMTP dependency.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kelvo/container/managed_container.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/container.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/smtp/smtp_dependency.hpp"

namespace kelvo::smtp {

inline constexpr std::uint16_t kSmtpContainerPort = 1025;
inline constexpr std::uint16_t kUiContainerPort = 8025;
inline constexpr std::string_view kTlsCertPath = "/tmp/kelvo-smtp-tls-cert.pem";
inline constexpr std::string_view kTlsKeyPath = "/tmp/kelvo-smtp-tls-key.pem";

// The container request of one start (also what the layer tests look at).
docker::ContainerRequest smtp_container_request(std::uint16_t smtp_port, std::uint16_t ui_port,
                                                std::string_view image, std::string_view tag,
                                                std::string_view container_name, const SmtpTlsSettings* tls);

class SmtpContainerImpl final : public SmtpContainer {
 public:
  // `network`: the match's shared network the container joins.
  // `dependency`: the id of the dependency it serves, named in its events.
  SmtpContainerImpl(std::shared_ptr<docker::DockerContext> docker, std::optional<std::string> network,
                    std::string dependency = {});
  ~SmtpContainerImpl() override;  // a held container is removed when the layer goes

  awaitable<void> start(std::uint16_t smtp_port, std::uint16_t ui_port, std::string_view image,
                        std::string_view tag, std::string_view container_name,
                        const SmtpTlsSettings* tls) override;
  // Removes a held container, then gives back the share of the network this layer took, if it holds one
  // (also after a start that failed once it had joined).
  awaitable<void> stop() override;
  std::optional<std::string> smtp_address() const override { return smtp_address_; }
  std::optional<std::string> ui_url() const override { return ui_url_; }

  const std::optional<std::string>& network() const noexcept { return container_.network(); }
  bool holds_container() const noexcept { return container_.holds_container(); }

 private:
  container::ManagedContainer container_;
  std::optional<std::string> smtp_address_;
  std::optional<std::string> ui_url_;
};

}  // namespace kelvo::smtp
