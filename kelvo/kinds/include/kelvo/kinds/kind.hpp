// What one dependency kind offers the host interface: the kind's module describes itself once, and the host
// interface's factory finds it by the configuration's type name. A kind that no descriptor names is not part
// of the library and is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/config/records.hpp"
#include "kelvo/core/contracts.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo {

// What every builder of one match is handed besides its own configuration. Made once per Kelvo handle (the
// Docker context) and per match (the network), and passed down unchanged to every dependency and component
// builder; a kind that needs something more of the match gets a member here.
struct BuildContext {
  // The match's shared Docker network; unset: Docker's default network.
  std::optional<std::string> network;
  // What container layers and components talk to Docker through; null only where nothing of Docker is built
  // (a stand-in factory of a test).
  std::shared_ptr<docker::DockerContext> docker;
};

// The verification of a SQL playbook: a query whose first value is compared with an expected integer.
struct SqlVerifier {
  // Whether an applied playbook is of this kind.
  bool (*is_kind)(const ActivePlaybook& playbook);
  // The first column of the query's first row, as an integer; aborts with the kind's texts otherwise.
  awaitable<std::int32_t> (*query)(ActivePlaybook& playbook, std::string query);
};

// The ad-hoc playbooks of stub mappings that the HTTP playbook exports open and verify.
struct HttpPlaybooks {
  bool (*is_dependency)(const Dependency& dependency);
  // Under the Kelvo lock, for a dependency of this kind: the playbook of `mappings` and its apply, to be
  // awaited without the lock; the conversion's error text. Aborts when the dependency is not started.
  Result<awaitable<std::unique_ptr<ActivePlaybook>>> (*prepare_open)(
      Dependency& dependency, const std::vector<config::MappingSpec>& mappings);
  bool (*is_playbook)(const ActivePlaybook& playbook);
  // The check a verify request asks for, of an applied playbook of this kind; the refusal of its method.
  Result<std::function<awaitable<void>(ActivePlaybook&)>> (*prepare_verify)(
      const config::HttpVerifySpec& spec);
};

struct KindDescriptor {
  // The configuration's `type` text of the kind, and the `kind` text of its managed playbooks.
  std::string_view name;
  // The dependency of one configuration node of this kind (its value is this kind's alternative). A refused
  // configuration is a plain error text; it starts nothing.
  Result<std::unique_ptr<Dependency>> (*build_dependency)(const config::DependencyConfig& config,
                                                          const BuildContext& context) = nullptr;
  // The managed playbook of one declaration of this kind; null when the kind has none.
  std::unique_ptr<ManagedPlaybook> (*make_managed_playbook)(const config::ManagedPlaybookConfig& config) =
      nullptr;
  // Set for the kinds whose playbooks a SQL verify export checks.
  std::optional<SqlVerifier> sql_verifier;
  // Set for the kind whose playbooks the HTTP playbook exports open and verify.
  std::optional<HttpPlaybooks> http_playbooks = std::nullopt;
};

}  // namespace kelvo
