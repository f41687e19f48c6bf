// What the container work of one Kelvo talks to Docker through: the client and the place where published
// ports are reached, each settled once and then kept. The host interface makes one context per Kelvo handle
// and hands it to every container layer and component builder; a test hands in a context over a daemon of
// its own (a scripted stand-in, or the real engine).
//
// One client, from the Docker client's environment defaults (DOCKER_HOST as unix://, tcp://, http:// or
// https://, with DOCKER_TLS_VERIFY and DOCKER_CERT_PATH; else /var/run/docker.sock), for everything of the
// Kelvo: the dependencies' containers, the shared networks, the removal of stale containers and the
// containerized components, so that all halves of a match run on one engine. Its API version is negotiated
// once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/docker/port_access.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::docker {

class DockerContext {
 public:
  // The client from the environment, with the given options. Contacts no daemon. A client that cannot be
  // made (an unsupported DOCKER_HOST) is kept as its error, which every use of it reports.
  static std::shared_ptr<DockerContext> from_env(ClientOptions options = {});
  // Over a client made elsewhere.
  static std::shared_ptr<DockerContext> over(std::shared_ptr<DockerClient> client);
  // The same with the port access fixed beforehand (a stand-in daemon has no bridge network to ask).
  static std::shared_ptr<DockerContext> over(std::shared_ptr<DockerClient> client, PortAccess access);

  DockerContext(const DockerContext&) = delete;
  DockerContext& operator=(const DockerContext&) = delete;

  // The client of the environment's defaults, or why there is none.
  const Result<std::shared_ptr<DockerClient>>& client() const noexcept { return client_; }

  // Connects the client: the API version is negotiated (GET /_ping) unless that was done already, and the
  // client is yielded. Throws DockerError (status 0) when there is no client or no daemon answers; its text
  // is the client's error ("error connecting to Docker at unix://...: ...").
  awaitable<std::shared_ptr<DockerClient>> connect();

  // Where this process reaches the ports that the daemon of client() publishes and where the toolkit binds
  // them (port_access.hpp). Chosen on the first call and kept for the context's life; a failure is not kept,
  // the next call tries again. Asks the daemon for its "bridge" network only from inside a container. A
  // choice that rests on no facts is reported once, as a warning.
  awaitable<Result<PortAccess>> port_access();

  // The clean-up of what ended processes left on the daemon runs beside an open's own start. It holds the
  // context's changes while it runs: a container's create and a shared network's lookup wait for it, so that
  // nothing this Kelvo makes or joins can be removed under it, and nothing it removes is still in the way.
  // hold_changes is taken before either begins (none when already held); changes_allowed returns once no
  // hold is left.
  std::optional<rt::AsyncMutex::Guard> hold_changes();
  awaitable<void> changes_allowed() const;

 private:
  explicit DockerContext(Result<std::shared_ptr<DockerClient>> client);

  Result<std::shared_ptr<DockerClient>> client_;
  std::mutex mutex_;
  std::optional<PortAccess> port_access_;
  mutable rt::AsyncMutex changes_;
};

}  // namespace kelvo::docker
