// The one container of a dependency or component, with what it holds while the container lives: its share
// of the match network and the container itself. Every container layer and the containerized component are
// written on it, each keeping its own interface. A dependency's layer is made with its LayerIdentity, starts
// with start_layer() (its request, the ports it reads and what it keeps of them) and stops with stop_layer()
// (what it forgets); the two emit the layer's events. The containerized component
// creates and starts apart (create(), start_created(), its own events between them), stops with
// stop_created() and leave_network(), and abandons its container when it is dropped without a stop.
//
// A container still held when the object goes is removed by force on a thread of its own (best effort; a
// failure is logged), then a share still held is given back the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "kelvo/platform/awaitable.hpp"

#include "kelvo/container/network.hpp"
#include "kelvo/platform/docker/container.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/result.hpp"

// Where a dependency's container layer is, for its events: the target and module path of the translation
// unit it is written in (its `kelvo_module_path`) and that file. Used in the layer's own source.
#define KELVO_CONTAINER_LAYER_SITE()                                                             \
  (::kelvo::container::LayerSite{                                                                \
      {kelvo_module_path, kelvo_module_path, __FILE__, __LINE__, ::kelvo::events::Level::Debug}, \
      {kelvo_module_path, kelvo_module_path, __FILE__, __LINE__, ::kelvo::events::Level::Warn}})

namespace kelvo::container {

// Where a started container's published ports are reached.
struct PublishedEndpoint {
  // "localhost", the daemon's host or the bridge gateway (ContainerHandle::host()), written as an address
  // writes it: an IPv6 one is already in brackets (url_host() leaves it so; bare_host() takes them off).
  std::string host;
  // The started container as inspected right after the start.
  docker::ContainerState state;

  // The host port published for a container port.
  Result<std::uint16_t> port(std::uint16_t container_port) const { return state.host_port(container_port); }
};

// What a stop of a created container met: each request's error text, none when it succeeded.
struct StopReport {
  std::optional<std::string> stop_error;
  std::optional<std::string> remove_error;
};

// The call sites of a container layer's events: debug for its start and stop, warn for a removal that failed.
struct LayerSite {
  events::Metadata debug;
  events::Metadata warn;
};

// Who a dependency's container layer is in its events.
struct LayerIdentity {
  LayerSite site;          // KELVO_CONTAINER_LAYER_SITE() in the layer's source
  std::string layer;       // the `layer` field, e.g. "postgres_container"
  std::string dependency;  // the `dependency` field: the id of the dependency the layer serves
  // A stop that finds no container still emits the stopped event and lets the layer forget; false: such a
  // stop only gives back a share of the network still held.
  bool stopped_when_idle = true;
  std::string started_phase = "container_started";
  std::string stopped_phase = "container_stopped";
};

// A container port whose host port a layer's start reads, and the text a failure to tell it aborts with.
struct PortLookup {
  std::uint16_t container_port;
  std::string failure;  // e.g. "Failed to get port"
};

// What a layer's start found: where the published ports are reached (as ContainerHandle::host() gives it)
// and the host port of each looked-up port, in the order asked.
struct LayerEndpoint {
  std::string host;
  std::vector<std::uint16_t> ports;
};

class ManagedContainer {
 public:
  using RequestMaker = std::function<awaitable<docker::ContainerRequest>()>;
  using Keep = std::function<void(const LayerEndpoint&)>;

  // `network`: the match's shared network the container joins (none: Docker's default network).
  ManagedContainer(std::shared_ptr<docker::DockerContext> docker, std::optional<std::string> network);
  // The container of a dependency's layer, which start_layer() and stop_layer() serve.
  ManagedContainer(std::shared_ptr<docker::DockerContext> docker, std::optional<std::string> network,
                   LayerIdentity layer);
  ManagedContainer(const ManagedContainer&) = delete;
  ManagedContainer& operator=(const ManagedContainer&) = delete;
  ~ManagedContainer();

  const std::shared_ptr<docker::DockerContext>& docker() const noexcept { return docker_; }
  const std::optional<std::string>& network() const noexcept { return network_.network(); }
  // A container is held (from a start or a create until its removal).
  bool holds_container() const noexcept { return static_cast<bool>(container_); }
  // The held container's name; empty when none is held.
  std::string container_name() const;

  // The whole start of a dependency's container: removes a stale container of the request's name (or aborts
  // with remove_existing_container's text when it must be left alone), joins the network (the request then
  // names it), starts the container with the toolkit, labelled ours (ownership.hpp), and holds it. Aborts
  // with the network's texts, "<failure_context>: <toolkit error>", or "Failed to get host: <error>" (the
  // container is removed then).
  // A container port whose host port the daemon chooses (a binding to port 0, or an exposed port without a
  // binding) keeps the host port it got at the first start: every later start (a hard reset) asks for that
  // port again, so that addresses handed out before stay valid.
  awaitable<PublishedEndpoint> start(docker::ContainerRequest request, std::string failure_context);

  // The start of a dependency's container layer. Nothing at all while a container is held. Otherwise starts
  // the request (start() with `failure_context`; a request without a platform gets the host's,
  // docker_platform()), then reads the host port of each of `ports` in order: the first that cannot be told
  // removes the container and aborts with "<its failure text>: <error>", the layer keeping nothing. Then
  // `keep` takes what the layer needs of the endpoint, and the started event follows (debug: `layer`,
  // `phase`, `dependency`).
  awaitable<void> start_layer(docker::ContainerRequest request, std::string failure_context,
                              std::vector<PortLookup> ports, Keep keep);
  // The same with a request made only when a container is to be started: `make_request` may abort (nothing
  // is started then) and may use this object (e.g. remove_stale()).
  awaitable<void> start_layer(RequestMaker make_request, std::string failure_context,
                              std::vector<PortLookup> ports, Keep keep);
  // The stop of a dependency's container layer: removes a held container (a failed removal is a warning,
  // "container removal failed" with `container`, `error` and `dependency`, and the stop goes on), lets the
  // layer `forget` what it kept, emits the stopped event, and gives back a share of the network still held.
  // Never fails.
  awaitable<void> stop_layer(std::function<void()> forget);

  // Makes way for a container of that name (remove_existing_container): aborts when one that must be left
  // alone has it.
  awaitable<void> remove_stale(std::string_view name);
  // Joins the network unless this holds a share already; aborts as acquire_network does.
  awaitable<void> join_network();
  // Creates the container of a request through `client` without starting it (docker::create_container),
  // labelled ours (ownership.hpp), and holds it; yields its id. The caller names the joined network in the
  // request. Throws DockerError.
  awaitable<std::string> create(std::shared_ptr<docker::DockerClient> client,
                                docker::ContainerRequest request, docker::ContainerCreateOptions options);
  // Starts the created container. Throws DockerError.
  awaitable<void> start_created();
  // Asks the created container to stop within `grace` (POST stop?t=), then removes it by force keeping its
  // anonymous volumes (forced_removal_query()), the second request whatever the first answered. The
  // container is no longer removed on drop, but a later stop sends both requests again. Nothing when no
  // container was created. Never throws.
  awaitable<StopReport> stop_created(std::chrono::seconds grace);

  // Removes the held container (the toolkit's removal: stop within the request's grace time, then forced
  // removal with its anonymous volumes; a container already gone counts as removed) and forgets it. Yields
  // the error text when the removal failed (the container is tried once more when this object goes). Never
  // throws.
  awaitable<std::optional<std::string>> remove();
  // Gives back the share of the network, if one is held.
  awaitable<void> leave_network();

  // Lets go of the container and the share as they are: nothing is removed or given back, now or on drop.
  void abandon() noexcept;

 private:
  std::shared_ptr<docker::DockerContext> docker_;
  // Declared before the container so that it goes after it: the container is removed before the share of
  // its network is given back.
  NetworkShare network_;
  docker::ContainerHandle container_;
  // The id noted in this process's set of held containers (note_held_container), empty when none.
  std::string held_id_;
  void hold(std::string id);
  // Set for the container of a dependency's layer.
  std::optional<LayerIdentity> layer_;
  awaitable<void> start_made_layer(docker::ContainerRequest request, std::string failure_context,
                                   std::vector<PortLookup> ports, Keep keep);
  // "5432/tcp" -> the host port the daemon chose for it at the first start.
  std::map<std::string, std::uint16_t> kept_ports_;
};

}  // namespace kelvo::container
