/*
 * Turns the Kafka section of the configuration into a ready-built dependency. The descriptor
 * offers a node function that unpacks the Kafka alternative and passes it to the builder function,
 * which checks the flavour, fills a KafkaDependencyBuilder and validates the resulting id.
 * Configuration mistakes found here come back as error results, whereas the builder's own refusal
 * is an Abort.
 */
#include "kelvo/kafka/kind.hpp"

#include <string>

#include "kelvo/kafka/healthcheck.hpp"
#include "kelvo/kafka/kafka_dependency.hpp"

namespace kelvo::kafka {

namespace {
// The factory's own port default, the same for both flavours.
constexpr std::uint16_t factory_default_port = 9092;
}  // namespace

// No container layer is set on the builder, so build() needs the context's Docker handle and
// aborts if it is null.
Result<std::unique_ptr<Dependency>> build_dependency(const config::DependencyConfig::Kafka& config,
                                                     const BuildContext& context) {
  KafkaFlavor flavor = KafkaFlavor::ApacheNative;
  // The match is exact and case-sensitive: "Confluent" is refused as unknown, while a missing
  // flavour means Apache.
  if (config.flavor && *config.flavor == "confluent") {
    flavor = KafkaFlavor::Confluent;
  } else if (config.flavor && *config.flavor != "apache_native") {
    return make_error("unknown kafka flavor '" + *config.flavor + "'");
  }
  KafkaDependencyBuilder builder(config.identifier);
  builder.flavor = flavor;
  // Always set, so the per-flavour port in flavor_defaults never applies on this path: a confluent
  // entry without a port gets 9092, not 9093.
  builder.port = config.port.value_or(factory_default_port);
  builder.topics = config.topics.value_or(std::vector<std::string>{});
  // Left unset when absent, so that build() can pick the flavour's image or derive the container
  // name from the id.
  if (config.image_name) builder.image_name = *config.image_name;
  if (config.container_name) builder.container_name = *config.container_name;
  if (context.network) builder.network_name = *context.network;
  builder.docker = context.docker;
  auto dependency = std::move(builder).build();
  // The readiness check makes a topic named after the dependency id: a broker refuses a name that long, so
  // every start would fail.
  const auto topic_length = healthcheck_topic(dependency->id()).size();
  // The id exists only after build(), so the check comes last and a refusal discards the new
  // dependency. The topic is longer than the id: "Orders-X7K2P9" has 13 characters, its topic
  // kelvo_healthcheck_orders_x7k2p9 has 31. A length equal to the limit passes.
  if (topic_length > kafka_topic_max_length) {
    return make_error("kafka identifier is too long (" + std::to_string(config.identifier.size()) +
                      " characters): the readiness check's topic named after it would have " +
                      std::to_string(topic_length) + " characters, and Kafka allows at most " +
                      std::to_string(kafka_topic_max_length));
  }
  return std::unique_ptr<Dependency>(std::move(dependency));
}

namespace {

Result<std::unique_ptr<Dependency>> build_from_node(const config::DependencyConfig& config,
                                                    const BuildContext& context) {
  // Throws std::bad_variant_access if the node holds another kind, so callers must dispatch on the
  // kind first.
  return build_dependency(std::get<config::DependencyConfig::Kafka>(config.value), context);
}

}  // namespace

const KindDescriptor& kind_descriptor() {
  static const KindDescriptor descriptor{"kafka", build_from_node, nullptr, std::nullopt};
  return descriptor;
}

}  // namespace kelvo::kafka
