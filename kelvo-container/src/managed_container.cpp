#include "kelvo/container/managed_container.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kelvo/container/container.hpp"
#include "kelvo/container/ownership.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/runtime.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_container::container";
}

namespace kelvo::container {

namespace asio = boost::asio;
namespace ev = kelvo::events;

namespace {
// A start whose kept host port is taken tries again this many times, this far apart, before it fails.
constexpr int kept_port_attempts = 10;
constexpr std::chrono::milliseconds kept_port_pause{200};
}  // namespace
namespace {

void log_removal_on_drop_failed(const std::string& name, const std::string& error) {
  KELVO_WARN(ev::field("container", ev::display(name)), ev::field("error", ev::display(error)),
             ev::message("container removal failed"));
}

// The container ports of a request whose host port the daemon chooses: bindings to port 0 and exposed
// ports without a binding.
std::vector<docker::ContainerPort> ports_chosen_by_daemon(const docker::ContainerRequest& request) {
  std::vector<docker::ContainerPort> out;
  for (const auto& b : request.port_bindings) {
    if (b.host_port == 0) out.push_back(b.container);
  }
  for (const auto& p : request.exposed_ports) {
    const bool bound =
        std::any_of(request.port_bindings.begin(), request.port_bindings.end(),
                    [&](const docker::PortBinding& b) { return b.container.key() == p.key(); });
    const bool listed = std::any_of(out.begin(), out.end(),
                                    [&](const docker::ContainerPort& o) { return o.key() == p.key(); });
    if (!bound && !listed) out.push_back(p);
  }
  return out;
}

// Asks for the kept host port of every such port.
void ask_for_kept_ports(docker::ContainerRequest& request, const std::vector<docker::ContainerPort>& chosen,
                        const std::map<std::string, std::uint16_t>& kept) {
  for (const auto& port : chosen) {
    auto it = kept.find(port.key());
    if (it == kept.end()) continue;
    bool bound = false;
    for (auto& b : request.port_bindings) {
      if (b.container.key() == port.key() && b.host_port == 0) {
        b.host_port = it->second;
        bound = true;
      }
    }
    if (!bound) request.port_bindings.push_back(docker::PortBinding{port, it->second, {}});
  }
}

// What a start does before the create: the stale container's removal and the network, at once (beside the
// lookups of the start itself). A failure is kept in `failure`, so that it is not taken for one of the start.
awaitable<void> before_create(ManagedContainer& self, std::optional<std::string> stale,
                              std::exception_ptr& failure) {
  std::vector<awaitable<void>> work;
  if (stale) work.push_back(self.remove_stale(*stale));
  work.push_back(self.join_network());
  for (auto& outcome : co_await rt::run_all(std::move(work))) {
    if (!outcome.ok()) {
      failure = outcome.error;
      std::rethrow_exception(outcome.error);
    }
  }
}

}  // namespace

ManagedContainer::ManagedContainer(std::shared_ptr<docker::DockerContext> docker,
                                   std::optional<std::string> network)
    : docker_(std::move(docker)), network_(docker_, std::move(network)) {}

ManagedContainer::ManagedContainer(std::shared_ptr<docker::DockerContext> docker,
                                   std::optional<std::string> network, LayerIdentity layer)
    : ManagedContainer(std::move(docker), std::move(network)) {
  layer_ = std::move(layer);
}

ManagedContainer::~ManagedContainer() {
  if (!container_) return;
  // The removal is asynchronous: it runs to completion on an executor of its own, on a fresh thread, so that
  // a runtime worker dropping the container is never made to wait for work queued behind itself.
  std::string failure;
  try {
    try {
      rt::run_to_completion_on_fresh_thread(container_.remove());
    } catch (const rt::ThreadUnavailable&) {
      rt::run_to_completion(container_.remove());  // no thread to be had: remove on this one
    }
  } catch (...) {
    failure = abort_text(std::current_exception());
  }
  if (!failure.empty()) log_removal_on_drop_failed(container_.name(), failure);
  forget_held_container(held_id_);
}

std::string ManagedContainer::container_name() const {
  return container_ ? container_.name() : std::string();
}

awaitable<PublishedEndpoint> ManagedContainer::start(docker::ContainerRequest request,
                                                     std::string failure_context) {
  std::optional<std::string> stale = request.name;
  // A container this one still holds is let go of: the new one replaces it.
  hold({});
  add_ownership_labels(request.labels);
  if (network_.network()) request.network = *network_.network();
  const auto chosen = ports_chosen_by_daemon(request);
  ask_for_kept_ports(request, chosen, kept_ports_);
  // The host ports kept from the first start, asked for again: another program may have taken one since.
  std::vector<std::string> kept;
  for (const auto& port : chosen) {
    if (auto it = kept_ports_.find(port.key()); it != kept_ports_.end()) {
      kept.push_back(fmt::format("{} (for {})", it->second, port.key()));
    }
  }
  docker::ContainerHandle handle;
  std::string failure;
  std::exception_ptr own_failure;
  for (int attempt = 1;; ++attempt) {
    failure.clear();
    try {
      // The request is kept for another attempt; a failed start removes what it created.
      handle = co_await docker::start_container(docker_, request, before_create(*this, stale, own_failure));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (own_failure) std::rethrow_exception(own_failure);
    if (handle) break;
    const bool port_taken = failure.find("address already in use") != std::string::npos ||
                            failure.find("port is already allocated") != std::string::npos;
    if (!port_taken || kept.empty()) throw Abort(failure_context + ": " + failure);
    if (attempt == kept_port_attempts) {
      std::string ports;
      for (const auto& k : kept) ports += (ports.empty() ? "" : ", ") + k;
      throw Abort(fmt::format(
          "{}: host port {} kept from the first start is taken by another program; still taken after {} "
          "attempts over {} ms: {}",
          failure_context, ports, kept_port_attempts,
          (kept_port_attempts - 1) *
              std::chrono::duration_cast<std::chrono::milliseconds>(kept_port_pause).count(),
          failure));
    }
    co_await rt::sleep_for(kept_port_pause);
  }
  // A container whose address cannot be told is of no use: it goes with the handle.
  auto host = handle.host();
  if (!host) throw Abort("Failed to get host: " + host.error());
  PublishedEndpoint endpoint{std::move(*host), handle.state()};
  for (const auto& port : chosen) {
    if (auto published = endpoint.state.host_port(port)) kept_ports_.emplace(port.key(), *published);
  }
  container_ = std::move(handle);
  hold(container_.id());
  co_return endpoint;
}

awaitable<void> ManagedContainer::start_layer(docker::ContainerRequest request, std::string failure_context,
                                              std::vector<PortLookup> ports, Keep keep) {
  if (container_) co_return;
  co_await start_made_layer(std::move(request), std::move(failure_context), std::move(ports),
                            std::move(keep));
}

awaitable<void> ManagedContainer::start_layer(RequestMaker make_request, std::string failure_context,
                                              std::vector<PortLookup> ports, Keep keep) {
  if (container_) co_return;
  auto request = co_await make_request();
  co_await start_made_layer(std::move(request), std::move(failure_context), std::move(ports),
                            std::move(keep));
}

awaitable<void> ManagedContainer::start_made_layer(docker::ContainerRequest request,
                                                   std::string failure_context, std::vector<PortLookup> ports,
                                                   Keep keep) {
  if (!request.platform) request.platform = docker_platform();
  auto published = co_await start(std::move(request), std::move(failure_context));
  LayerEndpoint endpoint{std::move(published.host), {}};
  std::optional<std::string> failure;
  for (const auto& lookup : ports) {
    auto port = published.port(lookup.container_port);
    if (!port) {
      failure = lookup.failure + ": " + port.error();
      break;
    }
    endpoint.ports.push_back(*port);
  }
  if (failure) {
    // The container is of no use without its address; the share of the network goes back with the stop
    // that follows.
    co_await remove();
    throw Abort(*failure);
  }
  if (keep) keep(endpoint);
  if (layer_ && ev::enabled(layer_->site.debug.level)) {
    ev::emit(layer_->site.debug,
             {ev::field("layer", layer_->layer), ev::field("phase", layer_->started_phase),
              ev::field("dependency", layer_->dependency)});
  }
}

awaitable<void> ManagedContainer::stop_layer(std::function<void()> forget) {
  const bool held = static_cast<bool>(container_);
  if (held) {
    const std::string name = container_.name();
    if (auto failure = co_await remove()) {
      // The removal was tried once more as its handle went; the stop itself does not fail.
      if (layer_ && ev::enabled(layer_->site.warn.level)) {
        ev::emit(layer_->site.warn,
                 {ev::field("container", name), ev::field("error", *failure),
                  ev::field("dependency", layer_->dependency), ev::message("container removal failed")});
      }
    }
  }
  if (held || !layer_ || layer_->stopped_when_idle) {
    if (forget) forget();
    if (layer_ && ev::enabled(layer_->site.debug.level)) {
      ev::emit(layer_->site.debug,
               {ev::field("layer", layer_->layer), ev::field("phase", layer_->stopped_phase),
                ev::field("dependency", layer_->dependency)});
    }
  }
  // Only a share this layer took is given back: a layer that never started leaves the count alone.
  co_await leave_network();
}

void ManagedContainer::hold(std::string id) {
  if (held_id_ == id) return;
  forget_held_container(held_id_);
  held_id_ = std::move(id);
  note_held_container(held_id_);
}

awaitable<void> ManagedContainer::remove_stale(std::string_view name) {
  co_await remove_existing_container(docker_, name);
}

awaitable<void> ManagedContainer::join_network() {
  co_await network_.acquire();
}

awaitable<std::string> ManagedContainer::create(std::shared_ptr<docker::DockerClient> client,
                                                docker::ContainerRequest request,
                                                docker::ContainerCreateOptions options) {
  add_ownership_labels(request.labels);
  // Where published ports are reached is found (and reported, once per Kelvo) as for every other container;
  // the request's bindings stay as they are.
  if (docker_ && !request.port_bindings.empty()) (void)co_await docker_->port_access();
  if (docker_) co_await docker_->changes_allowed();
  container_ = co_await docker::create_container(std::move(client), request, std::move(options));
  hold(container_.id());
  co_return container_.id();
}

awaitable<void> ManagedContainer::start_created() {
  co_await container_.client()->start_container(container_.id());
}

awaitable<StopReport> ManagedContainer::stop_created(std::chrono::seconds grace) {
  StopReport report;
  if (!container_) co_return report;
  const std::shared_ptr<docker::DockerClient> client = container_.client();
  const std::string id = container_.id();
  try {
    co_await client->stop_container(id, static_cast<int>(grace.count()));
  } catch (const std::exception& e) {
    report.stop_error = e.what();
  }
  try {
    co_await client->remove_container(id, forced_removal_query());
  } catch (const std::exception& e) {
    report.remove_error = e.what();
  }
  container_.release();
  hold({});
  co_return report;
}

awaitable<std::optional<std::string>> ManagedContainer::remove() {
  if (!container_) co_return std::nullopt;
  docker::ContainerHandle handle = std::move(container_);
  hold({});
  std::optional<std::string> failure;
  try {
    co_await handle.remove();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return failure;
}

awaitable<void> ManagedContainer::leave_network() {
  co_await network_.release();
}

void ManagedContainer::abandon() noexcept {
  container_.release();
  try {
    hold({});
  } catch (...) {
  }
  network_.abandon();
}

}  // namespace kelvo::container
