#include "kelvo/containerized_component/containerized_component.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kelvo/container/container.hpp"
#include "kelvo/container/identifier.hpp"
#include "kelvo/container/network.hpp"
#include "kelvo/executable_component/output.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"

namespace ev = kelvo::events;
namespace json = boost::json;

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_containerized_component::containerized_component";

kelvo::docker::QueryParams remove_query() {
  kelvo::docker::QueryParams q;
  q.emplace_back(std::string("v"), std::string("false"));
  q.emplace_back(std::string("force"), std::string("true"));
  q.emplace_back(std::string("link"), std::string("false"));
  return q;
}

void readiness_passed(const std::string& name, const std::string& target) {
  KELVO_DEBUG(ev::field("component", ev::display(name)), ev::field("readiness_target", ev::display(target)),
              ev::message("readiness check passed"));
}
void all_readiness_passed(const std::string& name) {
  KELVO_DEBUG(ev::field("component", ev::display(name)), ev::message("all readiness checks passed"));
}

std::string id_prefix(const std::string& id) {
  return id.substr(0, std::min<std::size_t>(12, id.size()));
}
}  // namespace

namespace kelvo::components {

json::object create_container_body(const ContainerSettings& s) {
  json::object body;
  body["Image"] = s.image;
  if (!s.env.empty()) {
    json::array env;
    for (const auto& [k, v] : s.env) env.emplace_back(k + "=" + v);
    body["Env"] = std::move(env);
  }
  if (!s.runtime_args.empty()) {
    json::array cmd;
    for (const auto& [n, v] : s.runtime_args) cmd.emplace_back(v);
    body["Cmd"] = std::move(cmd);
  }
  json::object host;
  if (!s.volume_mappings.empty()) {
    json::array binds;
    for (const auto& [h, c] : s.volume_mappings) binds.emplace_back(h + ":" + c);
    host["Binds"] = std::move(binds);
  }
  if (s.network) host["NetworkMode"] = *s.network;
  if (!s.port_mappings.empty()) {
    json::object exposed;
    json::object bindings;
    for (const auto& [host_port, container_port] : s.port_mappings) {
      std::string key = fmt::format("{}/tcp", container_port);
      exposed[key] = json::object();
      json::value& list = bindings[key];
      if (!list.is_array()) list = json::array();
      list.as_array().push_back(json::object{{"HostIp", "0.0.0.0"}, {"HostPort", std::to_string(host_port)}});
    }
    body["ExposedPorts"] = std::move(exposed);
    host["PortBindings"] = std::move(bindings);
  }
  if (!s.host_mappings.empty()) {
    json::array extra;
    for (const auto& h : s.host_mappings) extra.emplace_back(h);
    host["ExtraHosts"] = std::move(extra);
  }
  body["HostConfig"] = std::move(host);
  if (s.network) {
    json::object endpoint;
    if (s.network_alias) endpoint["Aliases"] = json::array{json::value(*s.network_alias)};
    body["NetworkingConfig"] =
        json::object{{"EndpointsConfig", json::object{{*s.network, std::move(endpoint)}}}};
  }
  return body;
}

ContainerizedComponent::ContainerizedComponent(
    std::string name, ContainerSettings settings, std::vector<ReadinessCheck> readiness_checks,
    std::shared_ptr<docker::DockerClient> docker,
    std::optional<std::vector<std::unique_ptr<Component>>> children)
    : name_(std::move(name)),
      settings_(std::move(settings)),
      readiness_checks_(std::move(readiness_checks)),
      docker_(std::move(docker)),
      children_(std::move(children)) {}

void ContainerizedComponent::add_child(std::unique_ptr<Component> child) {
  if (!children_) children_.emplace();
  children_->push_back(std::move(child));
}

awaitable<void> ContainerizedComponent::start_container() {
  const std::string container_name = container::slugify(name_);
  co_await container::remove_existing_container(container_name);
  KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("image", settings_.image),
              ev::field("phase", "container_create_begin"), ev::message("creating container from image"));
  json::object body = create_container_body(settings_);
  if (settings_.network && !network_held_) {
    co_await container::acquire_network(*settings_.network);
    network_held_ = true;
  }
  docker::ContainerCreateOptions options;
  options.name = container_name;
  options.platform = std::string();
  docker::CreatedContainer created;
  try {
    created = co_await docker_->create_container(options, body);
  } catch (const std::exception& e) {
    throw Abort(fmt::format("{}: failed to create container: {}", name_, e.what()));
  }
  container_id_ = created.id;
  if (settings_.network) {
    KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("network", *settings_.network),
                ev::field("container_id_prefix", id_prefix(created.id)),
                ev::field("phase", "container_created"),
                ev::message("container created with network attachment"));
  } else {
    KELVO_DEBUG(ev::field("component", ev::display(name_)),
                ev::field("container_id_prefix", id_prefix(created.id)),
                ev::field("phase", "container_created"), ev::message("container created"));
  }
  try {
    co_await docker_->start_container(created.id);
  } catch (const std::exception& e) {
    throw Abort(fmt::format("{}: failed to start container: {}", name_, e.what()));
  }
  KELVO_DEBUG(ev::field("component", ev::display(name_)),
              ev::field("container_id_prefix", id_prefix(created.id)),
              ev::field("phase", "container_running"), ev::message("container started"));
}

awaitable<void> ContainerizedComponent::start() {
  if (children_) {
    for (auto& c : *children_) co_await c->start();
  }
  KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("phase", "start_begin"),
              ev::message("starting"));
  co_await start_container();
  // the log task runs on its own until the container's log stream ends
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        forward_container_logs(docker_, *container_id_, name_), boost::asio::detached);
  co_await run_readiness_checks(name_, readiness_checks_, readiness_passed, all_readiness_passed);
  KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("phase", "start_done"),
              ev::message("started"));
}

awaitable<void> ContainerizedComponent::stop_container() {
  if (!container_id_) co_return;
  const std::string& id = *container_id_;
  KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("container_id_prefix", id_prefix(id)),
              ev::field("phase", "container_stop_begin"), ev::message("stopping container"));
  try {
    co_await docker_->stop_container(id, 10);
  } catch (const std::exception& e) {
    KELVO_WARN(ev::field("component", ev::display(name_)), ev::field("error", ev::display(e.what())),
               ev::field("phase", "container_stop"), ev::message("stop container returned error"));
  }
  try {
    co_await docker_->remove_container(id, remove_query());
    KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("phase", "container_removed"),
                ev::message("container removed"));
  } catch (const std::exception& e) {
    KELVO_WARN(ev::field("component", ev::display(name_)), ev::field("error", ev::display(e.what())),
               ev::field("phase", "container_remove"), ev::message("remove container returned error"));
  }
}

awaitable<void> ContainerizedComponent::stop() {
  if (stopped_) co_return;
  KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("phase", "stop_begin"),
              ev::message("stopping"));
  co_await stop_container();
  // the share is given back once per acquisition: never for a start that did not get as far
  if (settings_.network && network_held_) {
    co_await container::release_network(*settings_.network);
    network_held_ = false;
  }
  KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("phase", "stop_done"),
              ev::message("stopped"));
  if (children_) {
    for (auto it = children_->rbegin(); it != children_->rend(); ++it) co_await (*it)->stop();
  }
  stopped_ = true;
}

}  // namespace kelvo::components
