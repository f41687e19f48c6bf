// The SMTP dependency's own steps (the lifecycle is the dependency base's): the container, a readiness wait
// of at most 30 s, and the builder.
#include "kelvo/smtp/smtp_dependency.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "kelvo/container/identifier.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/runtime.hpp"
#include "kelvo/platform/tls/certificate.hpp"
#include "kelvo/platform/url.hpp"
#include "kelvo/smtp/container_impl.hpp"
#include "kelvo/smtp/healthcheck.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_smtp::smtp_dependency";
}

namespace kelvo::smtp {
namespace {

namespace asio = boost::asio;
namespace ev = kelvo::events;
constexpr std::chrono::seconds kReadinessBudget{30};
constexpr std::chrono::milliseconds kPollInterval{100};

}  // namespace

// No text is a success holding an empty optional, which means no TLS and differs from the error
// for an unknown word. The match is exact: "STARTTLS" is refused.
Result<std::optional<SmtpTlsMode>> parse_tls_mode(const std::optional<std::string>& text) {
  if (!text) return std::optional<SmtpTlsMode>{};
  if (*text == "starttls") return std::optional<SmtpTlsMode>{SmtpTlsMode::StartTls};
  if (*text == "implicit") return std::optional<SmtpTlsMode>{SmtpTlsMode::Implicit};
  return make_error("unknown smtp tls_mode: " + *text);
}

SmtpDependency::SmtpDependency(Parts parts)
    : DependencyBase({kelvo_module_path, "started", "restarting smtp container"}, std::move(parts.id),
                     std::move(parts.children)),
      image_name_(std::move(parts.image_name)),
      image_tag_(std::move(parts.image_tag)),
      container_name_(std::move(parts.container_name)),
      tls_(std::move(parts.tls)),
      container_(std::move(parts.container)),
      readiness_probe_(std::move(parts.readiness_probe)),
      smtp_port_(parts.smtp_port),
      ui_port_(parts.ui_port),
      docker_(std::move(parts.docker)) {}

// The stop belongs in this destructor: by the time the base's runs, `container_` is destroyed and
// this class's overrides can no longer be reached.
SmtpDependency::~SmtpDependency() {
  stop_on_drop();
}

// Without a configured name it is derived from the id, which stays the same, so a restart uses the
// same container name.
std::string SmtpDependency::effective_container_name() const {
  return container_name_ ? *container_name_ : container::slugify(id());
}

awaitable<void> SmtpDependency::fit_certificate_to_access_host() {
  if (!tls_ || !docker_) co_return;
  auto access = co_await docker_->port_access();
  // Without an answer the container's own start reports why.
  if (!access) co_return;
  std::string host = bare_host(access->host);
  if (host.empty() || host == "localhost" || host == "127.0.0.1" || host == certificate_host_) co_return;
  const std::vector<std::string> names{host};
  auto cert = tls::generate_ephemeral_tls_certificate_for(names);
  if (!cert) {
    throw Abort(fmt::format("[Smtp-{}] ephemeral TLS certificate generation failed: {}", id(), cert.error()));
  }
  // This must come before `tls_` is overwritten, since the comparison needs the old certificate.
  // It picks out a probe that trusts exactly that one; a probe of another type, without a
  // certificate or with a different one is left as it is.
  auto* own_probe = dynamic_cast<SmtpReadinessProbe*>(readiness_probe_.get());
  if (own_probe && own_probe->implicit_tls_certificate() == tls_->cert_pem) {
    own_probe->set_implicit_tls_certificate(cert->certificate_pem);
  }
  // Certificate and key are replaced together, as the server needs a matching pair.
  tls_->cert_pem = std::move(cert->certificate_pem);
  tls_->key_pem = std::move(cert->private_key_pem);
  certificate_host_ = std::move(host);
}

awaitable<void> SmtpDependency::start_container() {
  // The certificate has to be settled first, because start() copies the PEM texts into the
  // container request.
  co_await fit_certificate_to_access_host();
  co_await container_->start(smtp_port_, ui_port_, image_name_, image_tag_, effective_container_name(),
                             tls_ ? &*tls_ : nullptr);
}

awaitable<void> SmtpDependency::stop_container() {
  co_await container_->stop();
}

awaitable<void> SmtpDependency::wait_ready() {
  ProbeWait wait(kelvo_module_path, std::string(id()), "Smtp", "smtp did not become ready",
                 "smtp address not ready yet", ev::field("reason", "smtp address not available yet"),
                 kReadinessBudget, kPollInterval);
  // The address is asked for through a callback, as it is empty until the container has started
  // and its port is only then known.
  co_await wait_until_probe_passes(
      *readiness_probe_, [this] { return container_->smtp_address(); }, std::move(wait));
}

awaitable<void> SmtpDependency::soft_reset() {
  if (running()) {
    KELVO_WARN(ev::field("dependency", std::string(id())),
               ev::message("soft reset skipped: no reset primitive without an smtp client"));
  }
  // Makes the function a coroutine; without it there would be no awaitable to return.
  co_return;
}

// Injected container, probe and children are moved out of the builder, so a second build() would
// no longer have them.
std::unique_ptr<SmtpDependency> SmtpDependencyBuilder::build() {
  SmtpDependency::Parts parts;
  // Set first because the Abort messages below name the dependency by this id.
  parts.id = container::unique_container_name("kelvo-smtp", identifier_);
  parts.image_name = image_name_.value_or(std::string(default_image_name));
  parts.image_tag = image_tag_.value_or(std::string(default_image_tag));
  parts.smtp_port = smtp_port_.value_or(default_smtp_port);
  parts.ui_port = ui_port_.value_or(default_ui_port);
  parts.container_name = container_name_;
  if (tls_mode_) {
    auto cert = tls::generate_ephemeral_tls_certificate();
    if (!cert) {
      throw Abort(
          fmt::format("[Smtp-{}] ephemeral TLS certificate generation failed: {}", parts.id, cert.error()));
    }
    // The last field, `require_tls`, is true for Implicit and false for StartTls.
    parts.tls = SmtpTlsSettings{std::move(cert->certificate_pem), std::move(cert->private_key_pem),
                                *tls_mode_ == SmtpTlsMode::Implicit};
  }
  if (container_) {
    parts.container = std::move(container_);
  } else {
    // A Docker context is demanded only when no container was injected.
    if (!docker_)
      throw Abort(fmt::format("[Smtp-{}] no Docker context to start the container with", parts.id));
    parts.container = std::make_unique<SmtpContainerImpl>(docker_, network_name_, parts.id);
  }
  if (probe_) {
    parts.readiness_probe = std::move(probe_);
  } else {
    std::optional<std::string> implicit_certificate;
    // With STARTTLS the greeting still arrives in clear, so the probe gets a certificate for
    // implicit TLS alone. It is a copy: fit_certificate_to_access_host() later compares it with
    // the one in `tls_`.
    if (parts.tls && parts.tls->require_tls) implicit_certificate = parts.tls->cert_pem;
    parts.readiness_probe = std::make_unique<SmtpReadinessProbe>(std::move(implicit_certificate));
  }
  parts.children = std::move(children_);
  // Kept beside the container for asking the access host before each start.
  parts.docker = docker_;
  return std::make_unique<SmtpDependency>(std::move(parts));
}

}  // namespace kelvo::smtp
