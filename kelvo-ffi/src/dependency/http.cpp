// The dependency factory's branch for the HTTP stub: configuration keys to an HttpDependency.
#include "dependency/factory.hpp"
#include "kelvo/http/http_dependency.hpp"

namespace kelvo::ffi {

// No configuration key sets HTTPS options or an admin CA, so the stub serves plain HTTP with the image's own
// command line. Never fails.
Result<DependencyBox> build_http_dependency(const config::DependencyConfig::Http& config,
                                            const BuildContext& context) {
#if !KELVO_HTTP_HAS_CONTAINER_LAYER
  (void)config;
  (void)context;
  return make_error(not_built_text("http"));
#else
  http::HttpDependencyBuilder builder(config.identifier);
  if (config.image_name) builder.image_name(*config.image_name);
  if (config.image_tag) builder.image_tag(*config.image_tag);
  builder.port(config.port.value_or(0));
  if (config.container_name) builder.container_name(*config.container_name);
  if (context.network) builder.network_name(*context.network);
  builder.docker(context.docker);
  return DependencyBox(builder.build());
#endif
}

}  // namespace kelvo::ffi
