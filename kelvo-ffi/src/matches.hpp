// Assembling the one match a configuration describes, and opening a Kelvo from a configuration.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "components.hpp"
#include "dependency/factory.hpp"
#include "kelvo/config/records.hpp"
#include "kelvo/core/kelvo.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::ffi {

// What an assembly builds its parts with; standard() is the library's own builders, tests put others in.
struct MatchBuilders {
  DependencyFactory dependency;
  ComponentBuilders components;
  std::function<std::unique_ptr<ManagedPlaybook>(const config::ManagedPlaybookConfig&)> playbook;
  // The open first reclaims what processes of this machine that ended without closing left: the programs of
  // their executable components (process::reclaim_orphaned_children) and their containers and networks
  // (container::reclaim_orphans). The standard builders do; stand-in parts need not.
  bool reclaim_orphans = false;
  static const MatchBuilders& standard();
};

// The dependency trees (one after another), then the component trees (each awaited before the next), then
// one managed playbook per declaration, in configuration order; every builder is handed the match's network
// and `docker`. The first build error ends it with that text unchanged, after releasing what was built;
// nothing is started. Emits no event.
awaitable<Result<std::unique_ptr<MatchRunner>>> build_match(const config::MatchConfig& config,
                                                            const MatchBuilders& builders,
                                                            std::shared_ptr<docker::DockerContext> docker);

// build_match, then Kelvo::open over the one match. A build error is returned unchanged (no Kelvo event is
// emitted then); aborts of the open propagate.
awaitable<Result<std::unique_ptr<Kelvo>>> open_from_config(std::string name, config::MatchConfig config,
                                                           const MatchBuilders& builders,
                                                           std::shared_ptr<docker::DockerContext> docker);

}  // namespace kelvo::ffi
