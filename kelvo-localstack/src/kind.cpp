/*
 * Connects the "localstack" kind of the configuration to the objects that carry it out. One shared
 * descriptor holds the kind's name and two factories: the first feeds a dependency's configuration
 * through LocalstackDependencyBuilder, the second makes a ManagedLocalstackPlaybook from a
 * playbook's configuration.
 */
#include "kelvo/localstack/kind.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "kelvo/localstack/localstack_dependency.hpp"
#include "kelvo/localstack/managed_playbook.hpp"
#include "kelvo/localstack/playbook.hpp"

namespace kelvo::localstack {

namespace {

bool is_directory(const std::string& dir) {
  // The system call would stop at a NUL and test a shorter path than the one configured, so such a
  // text is refused here.
  if (dir.empty() || dir.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(dir), ec);
}

}  // namespace

Result<std::unique_ptr<Dependency>> build_dependency(const config::DependencyConfig::Localstack& config,
                                                     const BuildContext& context) {
  LocalstackDependencyBuilder builder(config.identifier);
  builder.image_name = config.image_name;
  builder.image_tag = config.image_tag;
  builder.port = config.port;
  builder.container_name = config.container_name;
  builder.services = config.services.value_or(std::vector<std::string>{});
  builder.resources.queues = config.queues.value_or(std::vector<config::QueueSpecConfig>{});
  for (const auto& lambda : config.lambdas.value_or(std::vector<config::LambdaSpecConfig>{})) {
    // Checked while building, so a wrong path is reported with the function's name and no
    // dependency is built at all.
    if (!is_directory(lambda.source_dir)) {
      return make_error(
          fmt::format("localstack lambda '{}': source_dir '{}' does not exist or is not a directory",
                      lambda.name, lambda.source_dir));
    }
    auto copy = lambda;
    // An absent environment becomes an empty one, so each lambda given to the builder has a value
    // there.
    if (!copy.environment) copy.environment.emplace();
    builder.resources.lambdas.push_back(std::move(copy));
  }
  for (const auto& bus : config.event_buses.value_or(std::vector<config::EventBusSpecConfig>{})) {
    builder.resources.event_buses.push_back(bus.name);
  }
  builder.resources.event_rules = config.event_rules.value_or(std::vector<config::EventRuleSpecConfig>{});
  builder.network_name = context.network;
  builder.docker = context.docker;
  return std::unique_ptr<Dependency>(std::move(builder).build());
}

namespace {

Result<std::unique_ptr<Dependency>> build_from_node(const config::DependencyConfig& config,
                                                    const BuildContext& context) {
  // std::get throws std::bad_variant_access for a node of another kind, so this factory may only
  // be given localstack nodes.
  return build_dependency(std::get<config::DependencyConfig::Localstack>(config.value), context);
}

std::unique_ptr<ManagedPlaybook> make_managed_playbook(const config::ManagedPlaybookConfig& config) {
  return std::make_unique<ManagedLocalstackPlaybook>(
      config.identifier,
      std::get<config::ManagedPlaybookKind::Localstack>(config.kind.value).dependency_identifier);
}

}  // namespace

const KindDescriptor& kind_descriptor() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const KindDescriptor descriptor{"localstack", build_from_node, make_managed_playbook, std::nullopt};
  return descriptor;
}

}  // namespace kelvo::localstack
