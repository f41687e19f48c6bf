#include "kelvo/platform/docker/container.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "container_exec.hpp"
#include "container_handle_impl.hpp"
#include "container_wait.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/tar.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::docker {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

namespace {

Result<std::string> files_archive(const std::vector<FileToCopy>& files) {
  TarWriter tar;
  for (const auto& f : files) {
    if (f.container_path.empty() || f.container_path.front() != '/') {
      return make_error(fmt::format("file to copy into the container needs an absolute path, not \"{}\"",
                                    f.container_path));
    }
    std::string_view rel = f.container_path;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    if (auto ok = tar.add_file(rel, f.contents, f.mode); !ok) return make_error(ok.error());
  }
  return tar.finish();
}

std::unique_ptr<ContainerHandle::Impl> created_handle(std::shared_ptr<DockerClient> client,
                                                      const std::string& id,
                                                      const ContainerRequest& request) {
  auto impl = std::make_unique<ContainerHandle::Impl>();
  impl->client = std::move(client);
  impl->id = id;
  impl->name = request.name ? *request.name : id.substr(0, 12);
  impl->stop_timeout = request.stop_timeout;
  impl->secrets = request.secrets;
  return impl;
}

awaitable<void> ensure_image(std::shared_ptr<DockerClient> client, std::string reference,
                             std::optional<std::string> platform) {
  if (co_await client->inspect_image(reference)) co_return;
  try {
    co_await client->pull_image_to_end(reference, platform);
  } catch (const std::exception& e) {
    throw std::runtime_error(
        fmt::format("image {} is not present and could not be pulled: {}", reference, e.what()));
  }
}

awaitable<void> port_access_into(std::shared_ptr<DockerContext> docker, Result<PortAccess>& access) {
  access = co_await docker->port_access();
}

// The container's state once it has started, asked for while its output is still awaited.
awaitable<void> inspect_into(std::shared_ptr<DockerClient> client, std::string id,
                             std::optional<ContainerInfo>& info) {
  info.emplace(co_await client->inspect_container(id));
}

// Follows the container's log when there is anything to wait for in it, and waits for every condition.
awaitable<void> follow_and_wait(std::shared_ptr<DockerClient> client, const std::string& id,
                                const std::string& name, const ContainerRequest& request,
                                clock::time_point deadline, std::optional<detail::Watch>& watch) {
  if (!request.wait_conditions.empty() || request.commands_after_start) {
    watch.emplace(client, id, name, request.secrets);
    co_await watch->open("all");
  }
  for (const auto& c : request.wait_conditions) {
    co_await watch->wait(c, 0, deadline, request.startup_timeout, request.health_poll_interval);
  }
}

// The version every request names, negotiated once before requests that would each negotiate it. An engine
// that cannot be reached is left to the requests themselves, which report it as they always have.
awaitable<void> settle_api_version(DockerClient& client) {
  try {
    co_await client.api_version();
  } catch (const std::exception&) {
  }
}

awaitable<ContainerHandle> start_on_strand(std::shared_ptr<DockerContext> docker, ContainerRequest request,
                                           std::optional<awaitable<void>> alongside) {
  // A request that cannot be started is refused once the caller's own work before the create has run; a
  // failure of that work comes first.
  std::exception_ptr refused;
  std::shared_ptr<DockerClient> client;
  std::optional<std::string> platform;
  Result<std::string> files = make_error(std::string());
  try {
    if (!docker->client()) throw std::runtime_error(docker->client().error());
    client = *docker->client();
    if (request.name) {
      if (auto ok = check_object_name("container", *request.name); !ok) throw std::runtime_error(ok.error());
    }
    if (request.image_name.empty()) throw std::runtime_error("container request names no image");
    files = files_archive(request.files);
    if (!files) throw std::runtime_error(files.error());
    platform = request.platform ? *request.platform : host_platform();
    if (platform && platform->empty()) platform.reset();
  } catch (...) {
    refused = std::current_exception();
  }
  if (client) co_await settle_api_version(*client);
  if (refused) {
    if (alongside) co_await std::move(*alongside);
    std::rethrow_exception(refused);
  }

  // The caller's work, the image and the address ports are bound to are independent of each other: they are
  // asked for at once, and their failures come in that order.
  Result<PortAccess> access = make_error(std::string());
  std::vector<awaitable<void>> lookups;
  if (alongside) lookups.push_back(std::move(*alongside));
  lookups.push_back(ensure_image(client, request.image_reference(), platform));
  lookups.push_back(port_access_into(docker, access));
  for (auto& outcome : co_await rt::run_all(std::move(lookups)))
    if (!outcome.ok()) std::rethrow_exception(outcome.error);

  // Ports are bound where they will be reached. When that cannot be told, they stay on the address that
  // exposes them least and host() reports why.
  const std::string default_ip =
      access ? access->binding_ip : (client->endpoint().is_local() ? "127.0.0.1" : "0.0.0.0");

  ContainerCreateOptions create;
  create.name = request.name;
  create.platform = platform;
  co_await docker->changes_allowed();
  auto created = co_await client->create_container(create, create_container_body(request, default_ip));

  auto impl = created_handle(client, created.id, request);
  if (access) {
    impl->host = access->host;
  } else {
    impl->host = make_error(access.error());
  }
  auto* held = impl.get();
  ContainerHandle handle(std::move(impl));
  const std::string name = handle.name();

  std::exception_ptr failure;
  try {
    if (!request.files.empty()) co_await client->put_archive(created.id, "/", std::move(*files));
    co_await client->start_container(created.id);

    const auto deadline = clock::now() + request.startup_timeout;
    // The ports are published from the start on: the state is asked for while the conditions are awaited.
    // A failed wait is reported before a failed inspect, as when one followed the other.
    std::optional<detail::Watch> watch;
    std::optional<ContainerInfo> info;
    std::vector<awaitable<void>> started;
    started.push_back(follow_and_wait(client, created.id, name, request, deadline, watch));
    started.push_back(inspect_into(client, created.id, info));
    for (auto& outcome : co_await rt::run_all(std::move(started)))
      if (!outcome.ok()) std::rethrow_exception(outcome.error);
    ContainerState state(std::move(*info));
    if (request.commands_after_start) {
      auto commands = request.commands_after_start(state);
      if (!commands) throw std::runtime_error(commands.error());
      for (const auto& cmd : *commands) {
        auto from = watch->position();
        auto r = co_await detail::run_exec(*client, created.id, name, cmd.command);
        if (r.exit_code != 0) detail::command_failed(cmd.command, name, r, request.secrets);
        for (const auto& c : cmd.conditions) {
          co_await watch->wait(c, from, deadline, request.startup_timeout, request.health_poll_interval);
        }
      }
    }
    if (watch) watch->close();
    // What callers see as the started state, ports included.
    held->state = std::move(state);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      co_await handle.remove();
    } catch (...) {
      // The start's own error is the one to report; the destructor tries the removal once more.
    }
    std::rethrow_exception(failure);
  }
  co_return handle;
}

}  // namespace

awaitable<ContainerHandle> start_container(std::shared_ptr<DockerContext> docker, ContainerRequest request) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, start_on_strand(std::move(docker), std::move(request), std::nullopt), asio::use_awaitable);
}

awaitable<ContainerHandle> start_container(std::shared_ptr<DockerContext> docker, ContainerRequest request,
                                           awaitable<void> before_create) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, start_on_strand(std::move(docker), std::move(request), std::move(before_create)),
      asio::use_awaitable);
}

awaitable<ContainerHandle> create_container(std::shared_ptr<DockerClient> client,
                                            const ContainerRequest& request, ContainerCreateOptions options) {
  const std::string default_ip = client->endpoint().is_local() ? "127.0.0.1" : "0.0.0.0";
  auto created = co_await client->create_container(options, create_container_body(request, default_ip));
  co_return ContainerHandle(created_handle(std::move(client), created.id, request));
}

}  // namespace kelvo::docker
