/*
 * Ties a container's lifetime to its handle. remove() takes it down asynchronously, while the
 * destructor and move assignment block until the same remove_now has run. The removed flag tells
 * them whether anything is left to do, and release() sets it so that the container outlives the
 * handle. The accessors, inspect() and exec() read impl_ unchecked, so they need a handle that is
 * neither default-constructed nor moved from.
 */
#include "kelvo/platform/docker/container.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>
#include <utility>

#include "container_exec.hpp"
#include "container_handle_impl.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::docker {

namespace asio = boost::asio;

namespace {

awaitable<void> remove_now(std::shared_ptr<DockerClient> client, std::string id, std::chrono::seconds stop) {
  // A zero timeout skips the stop and goes straight to the removal.
  if (stop.count() > 0) {
    try {
      co_await client->stop_container(id, static_cast<int>(stop.count()));
    } catch (const DockerError& e) {
      if (e.not_found()) co_return;
      // A failed stop still ends in the forced removal.
    }
  }
  try {
    co_await client->remove_container(id, true, true);
  } catch (const DockerError& e) {
    // Gone already, or being removed by someone else: either way it will not stay.
    if (e.not_found()) co_return;
    // A 409 can stand for other conflicts too, so the message must match as well; the rest is
    // rethrown.
    if (e.status() == 409 &&
        std::string_view(e.what()).find("already in progress") != std::string_view::npos) {
      co_return;
    }
    throw;
  }
}

// Best-effort removal from a destructor: run to completion on a fresh thread, waited for.
void remove_blocking(std::shared_ptr<DockerClient> client, std::string id,
                     std::chrono::seconds stop) noexcept {
  // An exception leaving this noexcept function would end the program, so one from the removal is
  // dropped.
  try {
    rt::run_to_completion_on_fresh_thread(remove_now(std::move(client), std::move(id), stop));
  } catch (...) {
  }
}

}  // namespace

ContainerHandle::ContainerHandle() = default;
ContainerHandle::ContainerHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContainerHandle::ContainerHandle(ContainerHandle&&) noexcept = default;

ContainerHandle& ContainerHandle::operator=(ContainerHandle&& other) noexcept {
  if (this != &other) {
    // The container held so far goes first, blocking this thread; the check above keeps
    // self-assignment from removing its own.
    if (impl_ && !impl_->removed) remove_blocking(impl_->client, impl_->id, impl_->stop_timeout);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ContainerHandle::~ContainerHandle() {
  if (impl_ && !impl_->removed) remove_blocking(impl_->client, impl_->id, impl_->stop_timeout);
}

const std::string& ContainerHandle::id() const {
  return impl_->id;
}
const std::string& ContainerHandle::name() const {
  return impl_->name;
}
const std::shared_ptr<DockerClient>& ContainerHandle::client() const {
  return impl_->client;
}
const ContainerState& ContainerHandle::state() const {
  return impl_->state;
}

Result<std::string> ContainerHandle::host() const {
  return impl_->host;
}

Result<std::uint16_t> ContainerHandle::host_port(ContainerPort port) const {
  return impl_->state.host_port(port);
}

awaitable<ContainerInfo> ContainerHandle::inspect() {
  co_return co_await impl_->client->inspect_container(impl_->id);
}

// A non-zero exit code is returned here, where the overload below throws.
awaitable<ExecResult> ContainerHandle::exec(std::vector<std::string> command) {
  co_return co_await detail::run_exec(*impl_->client, impl_->id, impl_->name, command);
}

awaitable<ExecResult> ContainerHandle::exec(StartedContainerCommand command,
                                            std::chrono::milliseconds timeout) {
  // The strand keeps the spawned coroutine's handlers from running concurrently, even on an
  // executor with several threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand,
                                    detail::exec_with_conditions(impl_->client, impl_->id, impl_->name,
                                                                 std::move(command), timeout, impl_->secrets),
                                    asio::use_awaitable);
}

awaitable<void> ContainerHandle::remove() {
  if (!impl_ || impl_->removed) co_return;
  co_await remove_now(impl_->client, impl_->id, impl_->stop_timeout);
  // Reached only on success: if remove_now throws, the flag stays false and the destructor tries
  // again.
  impl_->removed = true;
}

void ContainerHandle::release() noexcept {
  if (impl_) impl_->removed = true;
}

}  // namespace kelvo::docker
