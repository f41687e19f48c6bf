/*
 * Turns an OAuth entry of the configuration into a dependency, and publishes the descriptor
 * through which this kind is built. The descriptor holds a function that unwraps the variant and
 * passes its OAuth part on. That part is translated field by field into a builder, whose result is
 * returned as the general type.
 */
#include "kelvo/oauth/kind.hpp"

#include "kelvo/oauth/builder.hpp"
#include "kelvo/oauth/oauth_dependency.hpp"

namespace kelvo::oauth {

Result<std::unique_ptr<Dependency>> build_dependency(const config::DependencyConfig::Oauth& config,
                                                     const BuildContext&) {
  auto ip = parse_oauth_listen_ip(config.listen_ip);
  if (!ip) return make_error(ip.error());
  OAuthDependencyBuilder builder(config.identifier);
  builder.listen_ip = *ip;
  // Port 0, used when none is configured, lets the system pick a free one at bind time.
  builder.port = config.port.value_or(0);
  std::optional<std::string> transport;
  if (config.transport) transport = *config.transport == config::OAuthTransport::Http ? "http" : "tls";
  builder.tls =
      choose_oauth_tls_mode(transport, config.server_tls_certificate_pem, config.server_tls_private_key_pem);
  builder.metadata_base_url = normalize_metadata_base_url(config.metadata_base_url);
  return std::unique_ptr<Dependency>(std::move(builder).build());
}

namespace {

Result<std::unique_ptr<Dependency>> build_from_node(const config::DependencyConfig& config,
                                                    const BuildContext& context) {
  return build_dependency(std::get<config::DependencyConfig::Oauth>(config.value), context);
}

}  // namespace

const KindDescriptor& kind_descriptor() {
  static const KindDescriptor descriptor{"oauth", build_from_node, nullptr, std::nullopt};
  return descriptor;
}

}  // namespace kelvo::oauth
