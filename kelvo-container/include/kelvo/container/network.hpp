// The Docker networks that matches share: each name's users are counted process-wide; the first user makes
// sure the network exists, the last one to leave removes it.
//
// Creation and removal of one name are serialised within the process (an asynchronous lock per name, never
// blocking a thread), so concurrent first users end with one network, and a removal never races a new user.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "kelvo/platform/awaitable.hpp"

#include "kelvo/platform/docker/context.hpp"

namespace kelvo::container {

// Every operation below talks to the daemon through the context's client (docker::DockerContext::client()).

// Makes sure a network of that name exists (driver "bridge"; one it creates is labelled ours, ownership.hpp).
// Aborts (kelvo::Abort) with "failed to connect to Docker daemon" (the context has no client) or "failed to
// create docker network '<name>': <error>"; a name outside Docker's rule aborts before any request.
awaitable<void> ensure_network(std::shared_ptr<docker::DockerContext> docker, std::string_view name);

// ensure_network, then one more user of the name.
awaitable<void> acquire_network(std::shared_ptr<docker::DockerContext> docker, std::string_view name);

// One user less; the last user's release removes the network (failures are only logged) when this process
// created it, or when its labels say it is ours and its owner is gone or is this process; one found in place
// that someone else made, or that another live process owns, is left alone. A name without users is left
// alone. Never aborts.
awaitable<void> release_network(std::shared_ptr<docker::DockerContext> docker, std::string_view name);

// The number of users counted for a name (0 when none).
std::size_t network_users(std::string_view name);

// One holder's share of a network: release() gives back exactly what acquire() took, so a holder that
// never acquired (or failed to) releases nothing, and releasing twice releases once. A share still held
// when it is destroyed is released on a thread of its own, which the destructor waits for.
class NetworkShare {
 public:
  NetworkShare() = default;
  // No name: acquire and release do nothing (the container uses Docker's default network).
  NetworkShare(std::shared_ptr<docker::DockerContext> docker, std::optional<std::string> network)
      : docker_(std::move(docker)), network_(std::move(network)) {}
  NetworkShare(const NetworkShare&) = delete;
  NetworkShare& operator=(const NetworkShare&) = delete;
  NetworkShare(NetworkShare&& other) noexcept;
  NetworkShare& operator=(NetworkShare&& other) noexcept;
  ~NetworkShare();

  const std::optional<std::string>& network() const noexcept { return network_; }
  bool held() const noexcept { return held_; }

  // acquire_network unless a share is held already; aborts as acquire_network does (nothing is then held).
  awaitable<void> acquire();
  // release_network when a share is held.
  awaitable<void> release();
  // Forgets a held share without giving it back: its user stays counted.
  void abandon() noexcept { held_ = false; }

 private:
  void release_blocking() noexcept;

  std::shared_ptr<docker::DockerContext> docker_;
  std::optional<std::string> network_;
  bool held_ = false;
};

}  // namespace kelvo::container
