/*
 * Runs one container as a component, together with its child components. start() brings up the
 * children, then the container, then log forwarding, and finishes with the readiness checks;
 * stop() takes the container down first and the children last. Between the two calls container_
 * holds the created container and the network share. Failure to create or start the container
 * throws an Abort bearing the component's name, while errors reported by its stop and removal are
 * only logged.
 */
#include "kelvo/containerized_component/containerized_component.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kelvo/container/container.hpp"
#include "kelvo/container/identifier.hpp"
#include "kelvo/executable_component/output.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"

namespace ev = kelvo::events;
namespace json = boost::json;

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_containerized_component::containerized_component";

void readiness_passed(const std::string& name, const std::string& target) {
  KELVO_DEBUG(ev::field("component", ev::display(name)), ev::field("readiness_target", ev::display(target)),
              ev::message("readiness check passed"));
}
void all_readiness_passed(const std::string& name) {
  KELVO_DEBUG(ev::field("component", ev::display(name)), ev::message("all readiness checks passed"));
}

// A 64-character id is logged as its first 12 characters; a shorter one comes out whole.
std::string id_prefix(const std::string& id) {
  return id.substr(0, std::min<std::size_t>(12, id.size()));
}
}  // namespace

namespace kelvo::components {

// Leaves the request's name unset; start_container fills it in.
docker::ContainerRequest container_request(const ContainerSettings& s) {
  docker::ContainerRequest r;
  r.image_name = s.image;
  r.managed_by = false;
  r.platform = std::string();
  r.env = s.env;
  // The pair {"mode", "--fast"} adds just "--fast"; the values keep the order in which they were
  // given.
  for (const auto& [name, value] : s.runtime_args) r.cmd.push_back(value);
  // The pair {8080, 80} binds container port 80/tcp to port 8080 on every IPv4 interface of the
  // host.
  for (const auto& [host_port, container_port] : s.port_mappings) {
    r.port_bindings.push_back(
        docker::PortBinding{docker::ContainerPort{container_port, "tcp"}, host_port, "0.0.0.0"});
  }
  for (const auto& [host_path, container_path] : s.volume_mappings)
    r.binds.push_back(host_path + ":" + container_path);
  r.extra_hosts = s.host_mappings;
  r.network = s.network;
  if (s.network_alias) r.network_aliases.push_back(*s.network_alias);
  return r;
}

json::object create_container_body(const ContainerSettings& s) {
  return docker::create_container_body(container_request(s), "0.0.0.0");
}

// container_ reads the member settings_.network, because the parameter has been moved from by
// then; settings_ must therefore stay declared before container_. Members are destroyed in reverse
// order, so a dropped component loses its container before its children.
ContainerizedComponent::ContainerizedComponent(
    std::string name, ContainerSettings settings, std::vector<ReadinessCheck> readiness_checks,
    std::shared_ptr<docker::DockerContext> context, std::shared_ptr<docker::DockerClient> docker,
    std::optional<std::vector<std::unique_ptr<Component>>> children)
    : name_(std::move(name)),
      settings_(std::move(settings)),
      readiness_checks_(std::move(readiness_checks)),
      docker_(std::move(docker)),
      children_(std::move(children)),
      container_(std::move(context), settings_.network) {}

// The held container (running, or created by a start that failed) is removed by the container's own drop,
// and the share of its network given back.
ContainerizedComponent::~ContainerizedComponent() = default;

// A child added after start() is not started by it, yet stop() still stops it.
void ContainerizedComponent::add_child(std::unique_ptr<Component> child) {
  if (!children_) children_.emplace();
  children_->push_back(std::move(child));
}

// The name is derived from name_ alone, so a leftover container could hold it already. Docker
// refuses a second container of the same name, which is why the stale one is removed before the
// create.
awaitable<void> ContainerizedComponent::start_container() {
  const std::string container_name = container::slugify(name_);
  co_await container_.remove_stale(container_name);
  KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("image", settings_.image),
              ev::field("phase", "container_create_begin"), ev::message("creating container from image"));
  docker::ContainerRequest request = container_request(settings_);
  request.name = container_name;
  // Joined before the create, since the request already names the network to attach to.
  if (settings_.network) co_await container_.join_network();
  docker::ContainerCreateOptions options;
  options.name = container_name;
  options.platform = std::string();
  std::string id;
  // When the create fails, container_id_ stays empty: a later stop() then skips the container but
  // still calls leave_network().
  try {
    id = co_await container_.create(docker_, std::move(request), std::move(options));
  } catch (const std::exception& e) {
    throw Abort(fmt::format("{}: failed to create container: {}", name_, e.what()));
  }
  // Set before the container is started, so container_id() has a value even when the start below
  // fails.
  container_id_ = id;
  if (settings_.network) {
    KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("network", *settings_.network),
                ev::field("container_id_prefix", id_prefix(id)), ev::field("phase", "container_created"),
                ev::message("container created with network attachment"));
  } else {
    KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("container_id_prefix", id_prefix(id)),
                ev::field("phase", "container_created"), ev::message("container created"));
  }
  // The error text is carried out of the handler because the removal that follows needs co_await,
  // which a catch block does not allow.
  std::optional<std::string> start_failure;
  try {
    co_await container_.start_created();
  } catch (const std::exception& e) {
    start_failure = e.what();
  }
  if (start_failure) {
    // A container that never ran is of no use: it goes now, not with the component.
    if (auto removal = co_await container_.remove()) {
      // A failed removal is only logged, so that the caller gets the start failure, the cause of
      // it all.
      KELVO_WARN(ev::field("component", ev::display(name_)), ev::field("error", ev::display(*removal)),
                 ev::field("phase", "container_remove"), ev::message("remove container returned error"));
    }
    throw Abort(fmt::format("{}: failed to start container: {}", name_, *start_failure));
  }
  KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("container_id_prefix", id_prefix(id)),
              ev::field("phase", "container_running"), ev::message("container started"));
}

// Children start one after another in the order they were added. If one throws, this component's
// own container is never created.
awaitable<void> ContainerizedComponent::start() {
  if (children_) {
    for (auto& c : *children_) co_await c->start();
  }
  KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("phase", "start_begin"),
              ev::message("starting"));
  // Has to finish first, as it sets the container_id_ dereferenced below. The log task receives
  // the client, id and name by value and so does not depend on this object's lifetime; detached
  // discards its outcome, an exception included.
  co_await start_container();
  // the log task runs on its own until the container's log stream ends
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        forward_container_logs(docker_, *container_id_, name_), boost::asio::detached);
  // Runs after the log task is spawned, so output can be forwarded while the checks are still
  // waiting. If a check throws, the container is not removed here; that is left to stop() or the
  // destructor.
  co_await run_readiness_checks(name_, readiness_checks_, readiness_passed, all_readiness_passed);
  KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("phase", "start_done"),
              ev::message("started"));
}

awaitable<void> ContainerizedComponent::stop_container() {
  if (!container_id_) co_return;
  KELVO_DEBUG(ev::field("component", ev::display(name_)),
              ev::field("container_id_prefix", id_prefix(*container_id_)),
              ev::field("phase", "container_stop_begin"), ev::message("stopping container"));
  // The report keeps the two errors apart: a container that failed to stop may still have been
  // removed, and then both the warning and "container removed" are logged.
  const container::StopReport report = co_await container_.stop_created(std::chrono::seconds(10));
  if (report.stop_error) {
    KELVO_WARN(ev::field("component", ev::display(name_)),
               ev::field("error", ev::display(*report.stop_error)), ev::field("phase", "container_stop"),
               ev::message("stop container returned error"));
  }
  if (report.remove_error) {
    KELVO_WARN(ev::field("component", ev::display(name_)),
               ev::field("error", ev::display(*report.remove_error)), ev::field("phase", "container_remove"),
               ev::message("remove container returned error"));
  } else {
    KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("phase", "container_removed"),
                ev::message("container removed"));
  }
}

// With children A and B, started as A, B, then this container, the order here is this container,
// B, A. The container thus goes while the children it may rely on are still up.
awaitable<void> ContainerizedComponent::stop() {
  if (stopped_) co_return;
  KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("phase", "stop_begin"),
              ev::message("stopping"));
  co_await stop_container();
  // the share is given back once per acquisition: never for a start that did not get as far
  co_await container_.leave_network();
  KELVO_DEBUG(ev::field("component", ev::display(name_)), ev::field("phase", "stop_done"),
              ev::message("stopped"));
  if (children_) {
    for (auto it = children_->rbegin(); it != children_->rend(); ++it) co_await (*it)->stop();
  }
  // Set last: if a step above throws, the flag stays false and another stop() goes through the
  // steps again, whereas after a complete stop a further call does nothing.
  stopped_ = true;
}

}  // namespace kelvo::components
