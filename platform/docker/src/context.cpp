/*
 * Holds the engine client, or the error that kept it from being made, and works out once how
 * published ports are reached. A failed setup still yields a context; the error surfaces when
 * connect() or port_access() is called. The port access is cached under a mutex that is never held
 * across a suspension, while a separate async mutex lets one holder pause changes to the engine.
 */
#include "kelvo/platform/docker/context.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "kelvo/platform/events.hpp"

namespace {
// Where container infrastructure reports what it decided about the engine.
constexpr std::string_view kelvo_module_path = "kelvo_container::container";
}  // namespace

namespace kelvo::docker {

namespace ev = kelvo::events;

namespace {

void warn_port_access(const std::string& docker_host, const std::string& warning) {
  KELVO_WARN(ev::field("docker_host", ev::display(docker_host)), ev::message(warning));
}

// Where a test connects to what the containers publish: the same host the library's own clients use.
void report_port_access(const std::string& docker_host, const std::string& host) {
  KELVO_INFO(ev::message("published ports are reached at"),
             ev::field("docker_host", ev::display(docker_host)), ev::field("host", ev::display(host)));
}

}  // namespace

DockerContext::DockerContext(Result<std::shared_ptr<DockerClient>> client) : client_(std::move(client)) {}

std::shared_ptr<DockerContext> DockerContext::from_env(ClientOptions options) {
  // Result needs an initial value; both branches below replace it.
  Result<std::shared_ptr<DockerClient>> client = make_error("");
  if (auto endpoint = endpoint_from_env()) {
    client = DockerClient::create(std::move(*endpoint), options);
  } else {
    client = make_error(endpoint.error());
  }
  return std::shared_ptr<DockerContext>(new DockerContext(std::move(client)));
}

std::shared_ptr<DockerContext> DockerContext::over(std::shared_ptr<DockerClient> client) {
  return std::shared_ptr<DockerContext>(new DockerContext(Result<std::shared_ptr<DockerClient>>(client)));
}

std::shared_ptr<DockerContext> DockerContext::over(std::shared_ptr<DockerClient> client, PortAccess access) {
  auto context = over(std::move(client));
  // No lock is needed, as nobody else has the context yet. With the value preset, port_access()
  // asks and logs nothing.
  context->port_access_ = std::move(access);
  return context;
}

awaitable<std::shared_ptr<DockerClient>> DockerContext::connect() {
  if (!client_) throw DockerError(0, client_.error());
  std::shared_ptr<DockerClient> client = *client_;
  // Negotiating the version makes an engine that cannot be reached fail here, before the client is
  // handed out.
  co_await client->api_version();
  co_return client;
}

// Empty when the lock is already taken. While the guard is held, changes_allowed() waits.
std::optional<rt::AsyncMutex::Guard> DockerContext::hold_changes() {
  return changes_.try_lock();
}

// A gate, not a lock: it waits for the holder to finish and lets go at once, so callers do not
// exclude each other afterwards.
awaitable<void> DockerContext::changes_allowed() const {
  auto passed = co_await changes_.lock();
  passed.unlock();
}

awaitable<Result<PortAccess>> DockerContext::port_access() {
  {
    std::lock_guard lock(mutex_);
    if (port_access_) co_return *port_access_;
  }
  if (!client_) co_return make_error(client_.error());
  const std::shared_ptr<DockerClient> client = *client_;
  PortAccessFacts facts;
  facts.inside_container = runs_inside_container();
  if (needs_bridge_gateway(client->endpoint(), facts.inside_container)) {
    try {
      const auto bridge = (co_await client->inspect_network(bridge_network_name)).raw;
      facts.bridge_gateway = network_gateway(bridge, interface_addresses(bridge_interface_name(bridge)));
    } catch (const DockerError& e) {
      // A failed lookup is passed on as a fact, leaving the decision to choose_port_access().
      facts.bridge_gateway = make_error(e.what());
    }
    facts.own_addresses = interface_addresses();
  }
  auto chosen = choose_port_access(client->endpoint(), facts);
  // Only a success is cached, so a later call tries again after a failure.
  if (chosen) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      // Callers may get here at the same time, since the lock was released during the lookup. The
      // first one stores its result and logs it, which keeps the report to one.
      if (!port_access_) {
        port_access_ = *chosen;
        first = true;
      }
    }
    if (first && !chosen->warning.empty()) warn_port_access(client->endpoint().display(), chosen->warning);
    if (first) report_port_access(client->endpoint().display(), chosen->host);
  }
  co_return chosen;
}

}  // namespace kelvo::docker
