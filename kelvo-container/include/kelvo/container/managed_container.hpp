// The one container of a dependency or component, with what it holds while the container lives: its share
// of the match network and the container itself. Every container layer and the containerized component are
// written on it, each keeping its own interface. A dependency's layer starts with start(request), which
// yields the published endpoint, and stops with remove() and leave_network(). The containerized component
// creates and starts apart (create(), start_created(), its own events between them), stops with
// stop_created() and leave_network(), and abandons its container when it is dropped without a stop.
//
// A container still held when the object goes is removed by force on a thread of its own (best effort; a
// failure is logged), then a share still held is given back the same way.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/container/network.hpp"
#include "kelvo/platform/docker/container.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/platform/result.hpp"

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

class ManagedContainer {
 public:
  // `network`: the match's shared network the container joins (none: Docker's default network).
  ManagedContainer(std::shared_ptr<docker::DockerContext> docker, std::optional<std::string> network);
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
  boost::asio::awaitable<PublishedEndpoint> start(docker::ContainerRequest request,
                                                  std::string failure_context);

  // Makes way for a container of that name (remove_existing_container): aborts when one that must be left
  // alone has it.
  boost::asio::awaitable<void> remove_stale(std::string_view name);
  // Joins the network unless this holds a share already; aborts as acquire_network does.
  boost::asio::awaitable<void> join_network();
  // Creates the container of a request through `client` without starting it (docker::create_container),
  // labelled ours (ownership.hpp), and holds it; yields its id. The caller names the joined network in the
  // request. Throws DockerError.
  boost::asio::awaitable<std::string> create(std::shared_ptr<docker::DockerClient> client,
                                             docker::ContainerRequest request,
                                             docker::ContainerCreateOptions options);
  // Starts the created container. Throws DockerError.
  boost::asio::awaitable<void> start_created();
  // Asks the created container to stop within `grace` (POST stop?t=), then removes it by force keeping its
  // anonymous volumes (forced_removal_query()), the second request whatever the first answered. The
  // container is no longer removed on drop, but a later stop sends both requests again. Nothing when no
  // container was created. Never throws.
  boost::asio::awaitable<StopReport> stop_created(std::chrono::seconds grace);

  // Removes the held container (the toolkit's removal: stop within the request's grace time, then forced
  // removal with its anonymous volumes; a container already gone counts as removed) and forgets it. Yields
  // the error text when the removal failed (the container is tried once more when this object goes). Never
  // throws.
  boost::asio::awaitable<std::optional<std::string>> remove();
  // Gives back the share of the network, if one is held.
  boost::asio::awaitable<void> leave_network();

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
  // "5432/tcp" -> the host port the daemon chose for it at the first start.
  std::map<std::string, std::uint16_t> kept_ports_;
};

}  // namespace kelvo::container
