#pragma once

#include <boost/json/object.hpp>

#include "kelvo/container/managed_container.hpp"
#include "kelvo/containerized_component/builder.hpp"
#include "kelvo/platform/docker/container.hpp"

namespace kelvo::components {

struct ContainerSettings {
  std::string image;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::pair<std::string, std::string>> runtime_args;
  std::vector<PortPair> port_mappings;
  std::vector<std::string> host_mappings;
  std::vector<PathPair> volume_mappings;
  std::optional<std::string> network;
  std::optional<std::string> network_alias;
};

// The container request of the settings: the image as it is, the environment, the runtime arguments' values
// as the command, each port mapping bound on 0.0.0.0, the bind mounts, extra hosts and network (with its
// alias); no label, no platform.
docker::ContainerRequest container_request(const ContainerSettings& s);

// The create-container body: only the members the settings call for (the toolkit's body of
// container_request()).
boost::json::object create_container_body(const ContainerSettings& s);

class ContainerizedComponent final : public Component {
 public:
  // `context`: the stale-container removal and the network; `docker`: the component's own connection, for
  // its container's requests and log.
  ContainerizedComponent(std::string name, ContainerSettings settings,
                         std::vector<ReadinessCheck> readiness_checks,
                         std::shared_ptr<docker::DockerContext> context,
                         std::shared_ptr<docker::DockerClient> docker,
                         std::optional<std::vector<std::unique_ptr<Component>>> children);
  // A component dropped without a stop takes its container with it (removed by force, also one that was
  // created but never started) and gives back its share of the network.
  ~ContainerizedComponent() override;

  awaitable<void> start() override;
  awaitable<void> stop() override;
  void add_child(std::unique_ptr<Component> child) override;

  const std::string& name() const { return name_; }
  const std::string& image() const { return settings_.image; }
  const std::optional<std::string>& container_id() const { return container_id_; }
  bool stopped() const { return stopped_; }

 private:
  awaitable<void> start_container();
  awaitable<void> stop_container();

  std::string name_;
  ContainerSettings settings_;
  std::vector<ReadinessCheck> readiness_checks_;
  std::shared_ptr<docker::DockerClient> docker_;
  std::optional<std::vector<std::unique_ptr<Component>>> children_;
  container::ManagedContainer container_;
  std::optional<std::string> container_id_;
  bool stopped_ = false;
};

// Follows the container's whole log and forwards each stdout/stderr frame as one event; ends with the stream.
awaitable<void> forward_container_logs(std::shared_ptr<docker::DockerClient> docker, std::string container_id,
                                       std::string name);
// One frame's payload: lossy UTF-8, trailing white space removed; nullopt when nothing is left.
std::optional<std::string> container_log_line(std::string_view payload);

}  // namespace kelvo::components
