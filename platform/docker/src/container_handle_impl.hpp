// What a container handle holds, filled in by the start (or the create) and used by the handle.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/docker/container.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::docker {

struct ContainerHandle::Impl {
  std::shared_ptr<DockerClient> client;
  std::string id;
  std::string name;
  ContainerState state;
  Result<std::string> host = make_error("the container was not started");
  std::chrono::seconds stop_timeout{0};
  std::vector<std::string> secrets;  // the request's, masked in the output exec() errors quote
  bool removed = false;
};

}  // namespace kelvo::docker
