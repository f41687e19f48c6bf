// What every builder of one match is handed besides its own configuration. Made once per Kelvo handle (the
// Docker context) and per match (the network), and passed down unchanged to every dependency and component
// builder; a kind that needs something more of the match gets a member here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kelvo/platform/docker/context.hpp"

namespace kelvo::ffi {

using Network = std::optional<std::string>;

struct BuildContext {
  // The match's shared Docker network; none: Docker's default network.
  Network network;
  // What container layers and components talk to Docker through; null only where nothing of Docker is built
  // (a stand-in factory of a test).
  std::shared_ptr<docker::DockerContext> docker;
};

}  // namespace kelvo::ffi
