#include "kelvo/container/container.hpp"

#include <exception>
#include <string>

#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/docker/protocol.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_container::container";
}

namespace kelvo::container {

namespace ev = kelvo::events;
using boost::asio::awaitable;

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
  bool removed = false;
  try {
    co_await (*client)->remove_container(name, forced_removal_query());
    removed = true;
  } catch (...) {
    // Whatever the daemon answered (most often: no such container), the start goes on.
  }
  log_remove(removed ? RemoveEvent::Removed : RemoveEvent::NothingToRemove, name);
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
