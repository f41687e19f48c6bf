#include "kelvo/container/network.hpp"

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "kelvo/container/ownership.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/docker/protocol.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/per_process.hpp"
#include "kelvo/platform/runtime.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_container::network";
}

namespace kelvo::container {

namespace asio = boost::asio;
namespace ev = kelvo::events;
namespace {

constexpr auto kDebug = ev::Level::Debug;

// Coroutines cannot hold the static metadata of an event site (g++ 12), so the events are emitted here.
enum class NetworkEvent {
  AlreadyExists,
  Missing,
  Created,
  AlreadyCreated,
  DockerUnavailable,
  Removed,
  LeftAlone
};

void log_network(NetworkEvent event, const std::string& name) {
  switch (event) {
    case NetworkEvent::AlreadyExists:
      KELVO_EVENT_TO(kDebug, "kelvo_container::network", ev::message("network already exists"),
                     ev::field("network", name));
      break;
    case NetworkEvent::Missing:
      KELVO_EVENT_TO(kDebug, "kelvo_container::network", ev::message("network missing, creating"),
                     ev::field("network", name));
      break;
    case NetworkEvent::Created:
      KELVO_EVENT_TO(kDebug, "kelvo_container::network", ev::message("network created"),
                     ev::field("network", name));
      break;
    case NetworkEvent::AlreadyCreated:
      KELVO_EVENT_TO(kDebug, "kelvo_container::network", ev::message("network already created"),
                     ev::field("network", name));
      break;
    case NetworkEvent::DockerUnavailable:
      KELVO_EVENT_TO(kDebug, "kelvo_container::network",
                     ev::message("docker unavailable; skip network remove"), ev::field("network", name));
      break;
    case NetworkEvent::Removed:
      KELVO_EVENT_TO(kDebug, "kelvo_container::network", ev::message("network removed"),
                     ev::field("network", name));
      break;
    case NetworkEvent::LeftAlone:
      KELVO_EVENT_TO(kDebug, "kelvo_container::network",
                     ev::message("network left alone; not ours, or its owner still runs"),
                     ev::field("network", name));
      break;
  }
}

void log_network_remove_failed(const std::string& name, const std::string& error) {
  KELVO_EVENT_TO(kDebug, "kelvo_container::network", ev::message("network remove skipped or failed"),
                 ev::field("network", name), ev::field("error", ev::display(error)));
}

// The lock of each name in use; an entry lives while someone holds or awaits it.
struct NameLocks {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<kelvo::rt::AsyncMutex>, std::less<>> locks;

  std::shared_ptr<kelvo::rt::AsyncMutex> get(std::string_view name) {
    std::lock_guard guard(mutex);
    for (auto it = locks.begin(); it != locks.end();) {  // forget locks nobody uses any more
      it = it->second.expired() ? locks.erase(it) : std::next(it);
    }
    auto& slot = locks[std::string(name)];
    auto lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<kelvo::rt::AsyncMutex>();
      slot = lock;
    }
    return lock;
  }
};

NameLocks& name_locks() {
  static kelvo::process::PerProcess<NameLocks> locks;  // a forked child's locks are its own
  return locks.get();
}

// Holds the lock of one name; creation and removal of that name run under it.
class NameGuard {
 public:
  static awaitable<NameGuard> acquire(std::string_view name) {
    auto lock = name_locks().get(name);
    auto guard = co_await lock->lock();
    co_return NameGuard(std::move(lock), std::move(guard));
  }
  NameGuard(NameGuard&&) noexcept = default;
  NameGuard& operator=(NameGuard&&) = delete;
  ~NameGuard() { guard_.unlock(); }  // before the mutex it refers to can go

 private:
  NameGuard(std::shared_ptr<kelvo::rt::AsyncMutex> lock, kelvo::rt::AsyncMutex::Guard guard)
      : lock_(std::move(lock)), guard_(std::move(guard)) {}
  std::shared_ptr<kelvo::rt::AsyncMutex> lock_;
  kelvo::rt::AsyncMutex::Guard guard_;
};

// NETWORK_REFS: users per network name, and the names whose network this process created with the id the
// daemon gave it (it removes them by id with its last user without asking whose they are). The mutex is held
// only while one entry is read and changed.
struct NetworkRefs {
  std::mutex mutex;
  std::map<std::string, std::size_t, std::less<>> counts;
  std::map<std::string, std::string, std::less<>> created;
};

// A forked child counts its own users and has created no network yet.
NetworkRefs& network_refs() {
  static kelvo::process::PerProcess<NetworkRefs> refs;
  return refs.get();
}

awaitable<void> ensure_network_unlocked(const kelvo::docker::DockerContext& docker, const std::string& name) {
  if (auto valid = kelvo::docker::check_object_name("network", name); !valid)
    throw kelvo::Abort(valid.error());
  if (!docker.client()) throw kelvo::Abort("failed to connect to Docker daemon");
  const auto client = *docker.client();
  co_await docker.changes_allowed();

  bool found = false;
  try {
    co_await client->inspect_network(name);
    found = true;
  } catch (const std::exception&) {
    // Not found or not answered: try to create it.
  }
  if (found) {
    log_network(NetworkEvent::AlreadyExists, name);
    co_return;
  }

  log_network(NetworkEvent::Missing, name);
  std::string create_error;
  std::string id;
  try {
    kelvo::docker::NetworkCreateOptions options;
    options.name = name;
    options.driver = "bridge";
    options.check_duplicate = true;  // a second create of the name fails instead of making a twin
    options.labels = ownership_labels();
    id = co_await client->create_network(options);
  } catch (const std::exception& e) {
    create_error = e.what();
    if (create_error.empty()) create_error = "unknown error";
  }
  if (create_error.empty()) {
    {
      auto& refs = network_refs();
      std::lock_guard lock(refs.mutex);
      refs.created.insert_or_assign(name, id);
    }
    log_network(NetworkEvent::Created, name);
    co_return;
  }

  // Made by someone else meanwhile (another process, or by hand)?
  found = false;
  try {
    co_await client->inspect_network(name);
    found = true;
  } catch (const std::exception&) {
  }
  if (found) {
    log_network(NetworkEvent::AlreadyCreated, name);
    co_return;
  }
  throw kelvo::Abort("failed to create docker network '" + name + "': " + create_error);
}

}  // namespace

awaitable<void> ensure_network(std::shared_ptr<kelvo::docker::DockerContext> docker,
                               std::string_view name_view) {
  const std::string name(name_view);
  auto guard = co_await NameGuard::acquire(name);
  co_await ensure_network_unlocked(*docker, name);
}

awaitable<void> acquire_network(std::shared_ptr<kelvo::docker::DockerContext> docker,
                                std::string_view name_view) {
  const std::string name(name_view);
  auto guard = co_await NameGuard::acquire(name);
  co_await ensure_network_unlocked(*docker, name);
  auto& refs = network_refs();
  std::lock_guard lock(refs.mutex);
  ++refs.counts[name];
}

awaitable<void> release_network(std::shared_ptr<kelvo::docker::DockerContext> docker,
                                std::string_view name_view) {
  const std::string name(name_view);
  auto guard = co_await NameGuard::acquire(name);
  bool created_here = false;
  std::string id;  // removed by id: a name can be too long for a request path, or be taken again meanwhile
  {
    auto& refs = network_refs();
    std::lock_guard lock(refs.mutex);
    auto it = refs.counts.find(name);
    if (it == refs.counts.end()) co_return;
    if (it->second >= 2) {
      --it->second;
      co_return;
    }
    refs.counts.erase(it);
    if (auto made = refs.created.find(name); made != refs.created.end()) {
      created_here = true;
      id = std::move(made->second);
      refs.created.erase(made);
    }
  }

  const auto& client = docker->client();
  if (!client) {
    log_network(NetworkEvent::DockerUnavailable, name);
    co_return;
  }
  std::string error;
  if (!created_here) {
    // Found in place: removed only when it is ours and its owner is gone (or is this process).
    std::optional<Owner> owner;
    try {
      auto info = co_await (*client)->inspect_network(name);
      owner = owner_of(info.labels);
      id = std::move(info.id);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!owner) {
      log_network_remove_failed(name, error.empty() ? std::string("unknown error") : error);
      co_return;
    }
    if (!owner->removable()) {
      log_network(NetworkEvent::LeftAlone, name);
      co_return;
    }
  }
  try {
    co_await (*client)->remove_network(id.empty() ? name : id);
  } catch (const std::exception& e) {
    error = e.what();
    if (error.empty()) error = "unknown error";
  } catch (...) {
    error = "unknown error";
  }
  if (error.empty()) {
    log_network(NetworkEvent::Removed, name);
  } else {
    log_network_remove_failed(name, error);
  }
}

std::size_t network_users(std::string_view name) {
  auto& refs = network_refs();
  std::lock_guard lock(refs.mutex);
  auto it = refs.counts.find(name);
  return it == refs.counts.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------------------------------------

NetworkShare::NetworkShare(NetworkShare&& other) noexcept
    : docker_(std::move(other.docker_)),
      network_(std::move(other.network_)),
      held_(std::exchange(other.held_, false)) {}

NetworkShare& NetworkShare::operator=(NetworkShare&& other) noexcept {
  if (this != &other) {
    release_blocking();
    docker_ = std::move(other.docker_);
    network_ = std::move(other.network_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

NetworkShare::~NetworkShare() {
  release_blocking();
}

awaitable<void> NetworkShare::acquire() {
  if (!network_ || held_) co_return;
  co_await acquire_network(docker_, *network_);
  held_ = true;
}

awaitable<void> NetworkShare::release() {
  if (!network_ || !held_) co_return;
  held_ = false;
  co_await release_network(docker_, *network_);
}

void NetworkShare::release_blocking() noexcept {
  if (!network_ || !held_) return;
  held_ = false;
  try {
    rt::run_to_completion_on_fresh_thread(release_network(docker_, *network_));
  } catch (...) {
    // A failed release, or no thread to be had: the count stays, as it would for a holder that never
    // released.
  }
}

}  // namespace kelvo::container
