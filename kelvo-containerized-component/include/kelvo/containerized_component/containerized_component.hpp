#pragma once

#include <boost/json/object.hpp>

#include "kelvo/containerized_component/builder.hpp"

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

// The create-container body: only the members the settings call for.
boost::json::object create_container_body(const ContainerSettings& s);

class ContainerizedComponent final : public Component {
 public:
  ContainerizedComponent(std::string name, ContainerSettings settings,
                         std::vector<ReadinessCheck> readiness_checks,
                         std::shared_ptr<docker::DockerClient> docker,
                         std::optional<std::vector<std::unique_ptr<Component>>> children);
  // Releasing performs no stop: a running container keeps running.
  ~ContainerizedComponent() override = default;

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
  std::optional<std::string> container_id_;
  bool network_held_ = false;
  bool stopped_ = false;
};

// Follows the container's whole log and forwards each stdout/stderr frame as one event; ends with the stream.
awaitable<void> forward_container_logs(std::shared_ptr<docker::DockerClient> docker, std::string container_id,
                                       std::string name);
// One frame's payload: lossy UTF-8, trailing white space removed; nullopt when nothing is left.
std::optional<std::string> container_log_line(std::string_view payload);

}  // namespace kelvo::components
