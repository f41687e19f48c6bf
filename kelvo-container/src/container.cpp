#include "kelvo/container/container.hpp"

#include <exception>
#include <optional>
#include <string>

#include "kelvo/container/ownership.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/docker/protocol.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_container::container";
}

namespace kelvo::container {

namespace ev = kelvo::events;
namespace {

constexpr auto kDebug = ev::Level::Debug;

// Coroutines cannot hold the static metadata of an event site (g++ 12), so the events are emitted here.
enum class RemoveEvent { DockerUnavailable, Removed, NothingToRemove };

void log_remove(RemoveEvent event, const std::string& name) {
  switch (event) {
    case RemoveEvent::DockerUnavailable:
      KELVO_EVENT_TO(kDebug, "kelvo_container::container",
                     ev::message("docker unavailable; skip container remove"), ev::field("container", name));
      break;
    case RemoveEvent::Removed:
      KELVO_EVENT_TO(kDebug, "kelvo_container::container", ev::message("removed existing container"),
                     ev::field("container", name));
      break;
    case RemoveEvent::NothingToRemove:
      KELVO_EVENT_TO(kDebug, "kelvo_container::container", ev::message("no existing container to remove"),
                     ev::field("container", name));
      break;
  }
}

void log_invalid_name(const std::string& name, const std::string& error) {
  KELVO_EVENT_TO(kDebug, "kelvo_container::container", ev::message("no existing container to remove"),
                 ev::field("container", name), ev::field("error", ev::display(error)));
}

// The inspection or the removal failed in another way than "no such container" (no daemon, most often): the
// create that follows reports what the daemon says.
void log_remove_failed(const std::string& name, const std::string& error) {
  KELVO_EVENT_TO(kDebug, "kelvo_container::container", ev::message("no existing container to remove"),
                 ev::field("container", name), ev::field("error", ev::display(error)));
}

void log_left_alone(const std::string& name, const Owner& owner) {
  KELVO_EVENT_TO(kDebug, "kelvo_container::container", ev::message("existing container left alone"),
                 ev::field("container", name), ev::field("owned", owner.ownership != Ownership::NotOurs),
                 ev::field("owner_pid", owner.pid), ev::field("owner_host", owner.host));
}

Labels config_labels(const boost::json::object& raw) {
  Labels labels;
  const auto* config = raw.if_contains("Config");
  if (config == nullptr || !config->is_object()) return labels;
  const auto* l = config->as_object().if_contains("Labels");
  if (l == nullptr || !l->is_object()) return labels;
  for (const auto& kv : l->as_object()) {
    if (kv.value().is_string()) labels.emplace(std::string(kv.key()), std::string(kv.value().as_string()));
  }
  return labels;
}

}  // namespace

kelvo::docker::QueryParams forced_removal_query() {
  return {{"v", "false"}, {"force", "true"}, {"link", "false"}};
}

awaitable<void> remove_existing_container(std::shared_ptr<kelvo::docker::DockerContext> docker,
                                          std::string_view name_view) {
  const std::string name(name_view);
  const auto& client = docker->client();
  if (!client) {
    log_remove(RemoveEvent::DockerUnavailable, name);
    co_return;
  }
  // No container can carry a name outside Docker's rule, so there is nothing to ask the daemon.
  if (auto valid = kelvo::docker::check_object_name("container", name); !valid) {
    log_invalid_name(name, valid.error());
    co_return;
  }
  std::optional<kelvo::docker::ContainerInfo> found;
  std::string failure;
  try {
    found = co_await (*client)->inspect_container(name);
  } catch (const kelvo::docker::DockerError& e) {
    if (!e.not_found()) failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The daemon also resolves a name it does not know as the beginning of a container id: a container of
  // another name is not the one in the way.
  if (found && found->name != name) found.reset();
  if (!found) {
    if (failure.empty()) {
      log_remove(RemoveEvent::NothingToRemove, name);
    } else {
      log_remove_failed(name, failure);
    }
    co_return;
  }
  Owner owner = owner_of(config_labels(found->raw));
  // Ours, but a live dependency or component of this process still runs it (another Kelvo with the same
  // name): it is not stale.
  if (owner.ownership == Ownership::ThisProcess && container_held_here(found->id)) {
    owner.ownership = Ownership::OwnerAlive;
  }
  if (!owner.removable()) {
    log_left_alone(name, owner);
    throw kelvo::Abort(left_alone_text(name, owner));
  }
  bool removed = false;
  try {
    // By id: the container inspected is the one removed, whatever took the name since.
    co_await (*client)->remove_container(found->id, forced_removal_query());
    removed = true;
  } catch (const kelvo::docker::DockerError& e) {
    if (e.not_found()) {
      removed = true;  // gone meanwhile
    } else {
      failure = e.what();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (removed) {
    log_remove(RemoveEvent::Removed, name);
  } else {
    log_remove_failed(name, failure);
  }
}

DockerHealthcheck tcp_port_healthcheck(std::uint16_t port) {
  DockerHealthcheck check;
  check.test = {"CMD-SHELL", "bash -lc 'echo > /dev/tcp/127.0.0.1/" + std::to_string(port) + "'"};
  check.retries = 40;
  check.interval = std::chrono::milliseconds(250);
  check.timeout = std::chrono::seconds(1);
  return check;
}

std::string docker_platform() {
  return kelvo::docker::host_platform();
}

}  // namespace kelvo::container
