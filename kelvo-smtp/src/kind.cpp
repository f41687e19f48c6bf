/*
 * Turns the smtp entry of a configuration into a dependency by way of SmtpDependencyBuilder, and
 * offers that under the kind name "smtp". The descriptor's build function takes the Smtp
 * alternative out of the config value and hands it on. An unknown tls_mode comes back as an error
 * result, whereas a failure inside build() is thrown as Abort.
 */
#include "kelvo/smtp/kind.hpp"

#include "kelvo/smtp/smtp_dependency.hpp"

namespace kelvo::smtp {

Result<std::unique_ptr<Dependency>> build_dependency(const config::DependencyConfig::Smtp& config,
                                                     const BuildContext& context) {
  auto mode = parse_tls_mode(config.tls_mode);
  if (!mode) return make_error(mode.error());
  SmtpDependencyBuilder builder(config.identifier);
  // Only fields that are set are passed on, so the builder's defaults hold for the rest.
  if (config.image_name) builder.image_name(*config.image_name);
  if (config.image) builder.image_tag(*config.image);
  if (config.port) builder.smtp_port(*config.port);
  if (config.ui_port) builder.ui_port(*config.ui_port);
  if (config.container_name) builder.container_name(*config.container_name);
  // The outer result was checked above; the inner optional is empty when no tls_mode was given,
  // which leaves the server plain.
  if (*mode) builder.tls_mode(**mode);
  if (context.network) builder.network_name(*context.network);
  builder.docker(context.docker);
  return std::unique_ptr<Dependency>(builder.build());
}

namespace {

Result<std::unique_ptr<Dependency>> build_from_node(const config::DependencyConfig& config,
                                                    const BuildContext& context) {
  return build_dependency(std::get<config::DependencyConfig::Smtp>(config.value), context);
}

}  // namespace

const KindDescriptor& kind_descriptor() {
  static const KindDescriptor descriptor{"smtp", build_from_node, nullptr, std::nullopt};
  return descriptor;
}

}  // namespace kelvo::smtp
