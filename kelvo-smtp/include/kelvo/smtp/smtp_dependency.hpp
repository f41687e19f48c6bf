// The SMTP dependency: a Mailpit server in a container, plain, with STARTTLS or with implicit TLS on its SMTP
// port, ready once it greets.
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
#include "kelvo/platform/result.hpp"

namespace kelvo::smtp {

// The TLS material of the server and whether it refuses sessions without TLS (implicit TLS).
struct SmtpTlsSettings {
  std::string cert_pem;
  std::string key_pem;
  bool require_tls = false;
};

enum class SmtpTlsMode { StartTls, Implicit };

// The configuration's `tls_mode`: "starttls" or "implicit" exactly; absent: no TLS. Any other text is refused
// with "unknown smtp tls_mode: <value>".
Result<std::optional<SmtpTlsMode>> parse_tls_mode(const std::optional<std::string>& text);

// The container layer of the dependency.
class SmtpContainer {
 public:
  virtual ~SmtpContainer() = default;
  // Starts the server with its SMTP and web ports published on these host ports (0: the daemon chooses) and
  // the TLS material when given. Completes at once when a container is held; aborts on failure.
  virtual awaitable<void> start(std::uint16_t smtp_port, std::uint16_t ui_port, std::string_view image,
                                std::string_view tag, std::string_view container_name,
                                const SmtpTlsSettings* tls) = 0;
  // Removes the container and forgets the addresses; never fails, safe when nothing runs.
  virtual awaitable<void> stop() = 0;
  // "<host>:<port>" of the SMTP service; none while no container runs.
  virtual std::optional<std::string> smtp_address() const = 0;
  // "http://<host>:<port>" of the web interface; none while no container runs.
  virtual std::optional<std::string> ui_url() const = 0;
};

class SmtpDependency final : public ::kelvo::DependencyBase {
 public:
  struct Parts {
    std::string id;
    std::string image_name;
    std::string image_tag;
    std::optional<std::string> container_name;
    std::optional<SmtpTlsSettings> tls;
    std::unique_ptr<SmtpContainer> container;
    std::unique_ptr<ReadinessProbe> readiness_probe;
    std::uint16_t smtp_port = 1025;
    std::uint16_t ui_port = 8025;
    std::optional<std::vector<std::unique_ptr<Dependency>>> children;
    // Where the published ports are reached, for the certificate's names; none: the certificate as made.
    std::shared_ptr<docker::DockerContext> docker;
  };
  explicit SmtpDependency(Parts parts);
  // A dependency dropped while any part of it runs is stopped first, on a thread of its own.
  ~SmtpDependency() override;

  // There is no way to empty the server without a client of its own: only a warning while running.
  awaitable<void> soft_reset() override;

  const std::string& image_name() const noexcept { return image_name_; }
  const std::string& image_tag() const noexcept { return image_tag_; }
  std::uint16_t smtp_port() const noexcept { return smtp_port_; }
  std::uint16_t ui_port() const noexcept { return ui_port_; }
  const std::optional<std::string>& container_name() const noexcept { return container_name_; }
  // The TLS material; once a start has learnt where the ports are reached, the certificate names that host
  // too.
  const std::optional<SmtpTlsSettings>& tls() const noexcept { return tls_; }
  // The container name used at start: the configured one, or the slug of the id.
  std::string effective_container_name() const;
  const SmtpContainer& container() const noexcept { return *container_; }
  const ReadinessProbe& readiness_probe() const noexcept { return *readiness_probe_; }

 private:
  awaitable<void> start_container() override;
  awaitable<void> stop_container() override;
  // At most 30 s: the address polled every 100 ms, then the probe once with the time left.
  awaitable<void> wait_ready() override;
  // Clients connect to the published port at the Docker context's port access host and check the server's
  // certificate against it: when that host is not loopback, a certificate that names it as well (besides
  // "localhost" and 127.0.0.1) replaces the one made at build, once, and the own probe trusts it instead.
  awaitable<void> fit_certificate_to_access_host();

  std::string image_name_;
  std::string image_tag_;
  std::optional<std::string> container_name_;
  std::optional<SmtpTlsSettings> tls_;
  std::unique_ptr<SmtpContainer> container_;
  std::unique_ptr<ReadinessProbe> readiness_probe_;
  std::uint16_t smtp_port_ = 1025;
  std::uint16_t ui_port_ = 8025;
  std::shared_ptr<docker::DockerContext> docker_;
  // The host the certificate was last made for beyond loopback; empty: the names made at build.
  std::string certificate_host_;
};

class SmtpDependencyBuilder {
 public:
  static constexpr std::string_view default_image_name = "axllent/mailpit";
  static constexpr std::string_view default_image_tag = "v1.30.5";
  static constexpr std::uint16_t default_smtp_port = 1025;
  static constexpr std::uint16_t default_ui_port = 8025;

  explicit SmtpDependencyBuilder(std::string identifier) : identifier_(std::move(identifier)) {}

  SmtpDependencyBuilder& image_name(std::string v) { return set(image_name_, std::move(v)); }
  SmtpDependencyBuilder& image_tag(std::string v) { return set(image_tag_, std::move(v)); }
  SmtpDependencyBuilder& smtp_port(std::uint16_t v) { return set(smtp_port_, v); }
  SmtpDependencyBuilder& ui_port(std::uint16_t v) { return set(ui_port_, v); }
  SmtpDependencyBuilder& container_name(std::string v) { return set(container_name_, std::move(v)); }
  SmtpDependencyBuilder& tls_mode(SmtpTlsMode v) { return set(tls_mode_, v); }
  SmtpDependencyBuilder& network_name(std::string v) { return set(network_name_, std::move(v)); }
  SmtpDependencyBuilder& children(std::vector<std::unique_ptr<Dependency>> v) {
    children_ = std::move(v);
    return *this;
  }
  // What the default container layer talks to Docker through; needed unless a container layer is given.
  SmtpDependencyBuilder& docker(std::shared_ptr<docker::DockerContext> v) {
    docker_ = std::move(v);
    return *this;
  }
  // Replace the default container layer or readiness probe.
  SmtpDependencyBuilder& container(std::unique_ptr<SmtpContainer> c) {
    container_ = std::move(c);
    return *this;
  }
  SmtpDependencyBuilder& readiness_probe(std::unique_ptr<ReadinessProbe> p) {
    probe_ = std::move(p);
    return *this;
  }

  // Makes the dependency with its flags clear. With a TLS mode a new certificate is made for it (aborting
  // with "[Smtp-<id>] ephemeral TLS certificate generation failed: <error>"); the default probe then checks
  // the server's certificate against it in implicit mode. Aborts when neither a container layer nor a Docker
  // context is given.
  std::unique_ptr<SmtpDependency> build();

 private:
  template <class T, class V>
  SmtpDependencyBuilder& set(std::optional<T>& field, V&& v) {
    field = std::forward<V>(v);
    return *this;
  }

  std::string identifier_;
  std::optional<std::string> image_name_;
  std::optional<std::string> image_tag_;
  std::optional<std::uint16_t> smtp_port_;
  std::optional<std::uint16_t> ui_port_;
  std::optional<std::string> container_name_;
  std::optional<SmtpTlsMode> tls_mode_;
  std::optional<std::string> network_name_;
  std::optional<std::vector<std::unique_ptr<Dependency>>> children_;
  std::shared_ptr<docker::DockerContext> docker_;
  std::unique_ptr<SmtpContainer> container_;
  std::unique_ptr<ReadinessProbe> probe_;
};

}  // namespace kelvo::smtp
