/*
 * Marks Docker objects with labels that name the process and machine that made them, and reads
 * those labels back to decide whose an object is. Both directions use the same label keys, so a
 * change to what is written has to be matched in how it is read. Reclaiming lists the objects
 * labelled with this machine, classifies each one and removes those whose owner is gone,
 * containers before networks. It can run beside another operation, whose result it does not
 * affect. Apart from the labels, a process-wide multiset behind a mutex keeps the ids of
 * containers held here.
 */
#include "kelvo/container/ownership.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelvo/container/container.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/runtime.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_container::ownership";
}

namespace kelvo::container {

namespace ev = kelvo::events;
namespace {

// A missing key gives the empty string, so callers cannot tell it from a label with an empty value
// and treat both alike.
std::string label(const Labels& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  return it == labels.end() ? std::string() : it->second;
}

// The whole text has to be one positive number: "12a" stops before the end, "0" and "-5" fail the
// range check, and an empty or too large text gives an error code.
std::optional<std::int64_t> parse_pid(const std::string& text) {
  std::int64_t pid = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, pid);
  if (ec != std::errc() || ptr != end || pid <= 0) return std::nullopt;
  return pid;
}

// Coroutines cannot hold the static metadata of an event site (g++ 12), so the events are emitted here.
enum class Kind { Container, Network };

const char* kind_key(Kind kind) {
  return kind == Kind::Container ? "container" : "network";
}

void log_reclaimed(Kind kind, const std::string& name, const Owner& owner) {
  if (kind == Kind::Container) {
    KELVO_INFO(ev::message("removed orphaned container"), ev::field("container", name),
               ev::field("owner_pid", owner.pid), ev::field("owner_host", owner.host));
  } else {
    KELVO_INFO(ev::message("removed orphaned network"), ev::field("network", name),
               ev::field("owner_pid", owner.pid), ev::field("owner_host", owner.host));
  }
}

// Gone already, or being removed by another process reclaiming at the same time: nothing to report loudly.
bool someone_else_got_it(unsigned status) {
  return status == 404 || status == 409;
}

void log_reclaim_failed(Kind kind, const std::string& name, unsigned status, const std::string& error) {
  // A network still in use by a live process's containers is refused (403): it is theirs to remove.
  if (someone_else_got_it(status) || (kind == Kind::Network && status == 403)) {
    KELVO_DEBUG(ev::message("orphan removal skipped"), ev::field(kind_key(kind), name),
                ev::field("error", ev::display(error)));
  } else {
    // Also reached with status 0, which failure_of gives to errors that carry no HTTP status.
    KELVO_WARN(ev::message("orphan removal failed"), ev::field(kind_key(kind), name),
               ev::field("error", ev::display(error)));
  }
}

void log_scan_failed(Kind kind, const std::string& error) {
  KELVO_DEBUG(ev::message("orphan scan skipped"), ev::field("kind", kind_key(kind)),
              ev::field("error", ev::display(error)));
}

// The label filter of the lists: ours, made on this machine. The host name is compared afterwards.
docker::Filters this_machines_objects() {
  // Docker requires an object to match both values given under the one "label" key.
  return {{"label",
           {std::string(owned_label) + "=" + std::string(owned_value),
            std::string(owner_machine_label) + "=" + process::this_machine().machine}}};
}

// A status of 0 stands for an error that came without an HTTP status, such as a failed connection.
struct Failure {
  unsigned status = 0;
  std::string text;
};

// How a removal request ended: none when it succeeded.
awaitable<std::optional<Failure>> failure_of(awaitable<void> removal) {
  try {
    co_await std::move(removal);
  } catch (const docker::DockerError& e) {
    // Caught ahead of the general handler to keep the HTTP status, by which log_reclaim_failed
    // picks the log level.
    co_return Failure{e.status(), e.what()};
  } catch (const std::exception& e) {
    co_return Failure{0, e.what()};
  }
  co_return std::nullopt;
}

}  // namespace

Labels ownership_labels() {
  Labels labels;
  add_ownership_labels(labels);
  return labels;
}

// Overwrites the ownership keys already in the map and leaves other labels as they are.
void add_ownership_labels(Labels& labels) {
  const auto& here = process::this_machine();
  const auto pid = process::this_pid();
  labels[std::string(owned_label)] = std::string(owned_value);
  labels[std::string(owner_pid_label)] = std::to_string(pid);
  // The start time tells this process from a later one that is given the same pid.
  if (auto started = process::process_start_time(pid)) {
    labels[std::string(owner_started_label)] = *started;
  } else {
    // A value left from earlier would describe some other process, and owner_of would then no
    // longer recognise this one.
    labels.erase(std::string(owner_started_label));
  }
  labels[std::string(owner_machine_label)] = here.machine;
  labels[std::string(owner_host_label)] = here.host;
}

// Narrows down step by step: the owned label, then machine and host, then the pid. A pid means
// nothing on another machine, so it is not looked up until the place is known to match.
Owner owner_of(const Labels& labels) {
  Owner owner;
  if (label(labels, owned_label) != owned_value) return owner;
  owner.pid = label(labels, owner_pid_label);
  owner.host = label(labels, owner_host_label);
  const auto& here = process::this_machine();
  if (label(labels, owner_machine_label) != here.machine || owner.host != here.host) {
    // The pid and host are already filled in, because left_alone_text names them for this case.
    owner.ownership = Ownership::OtherMachine;
    return owner;
  }
  const auto pid = parse_pid(owner.pid);
  std::optional<std::string> started;
  // An empty start label counts as none, and the pid alone then has to decide.
  if (auto s = label(labels, owner_started_label); !s.empty()) started = s;
  if (!pid) {
    // Ours and of this machine, but no process can be told from the labels: nobody can still own it.
    owner.ownership = Ownership::OwnerGone;
  } else if (*pid == process::this_pid() &&
             (!started || started == process::process_start_time(process::this_pid()))) {
    // The pid is ours and the start time is equal or was not recorded. With our pid but a
    // different start time, the label comes from an earlier process, and the check below decides
    // instead.
    owner.ownership = Ownership::ThisProcess;
  } else {
    owner.ownership = process::process_alive(*pid, started) ? Ownership::OwnerAlive : Ownership::OwnerGone;
  }
  return owner;
}

namespace {

// A multiset, because the same id may be noted more than once and each forget takes back one note.
// The transparent comparison lets a string_view be looked up without building a string.
struct HeldContainers {
  std::mutex mutex;
  std::multiset<std::string, std::less<>> ids;
};

HeldContainers& held_containers() {
  static HeldContainers* held = new HeldContainers();  // never destroyed: used until the process ends
  return *held;
}

}  // namespace

void note_held_container(std::string_view id) {
  // An empty id is not recorded, so asking for one later finds nothing.
  if (id.empty()) return;
  auto& held = held_containers();
  std::lock_guard lock(held.mutex);
  held.ids.emplace(id);
}

void forget_held_container(std::string_view id) {
  auto& held = held_containers();
  std::lock_guard lock(held.mutex);
  // Erasing by iterator drops a single entry, where erasing by key would drop all equal ones. An
  // id noted twice and forgotten once is still held; an unknown id is ignored.
  if (auto it = held.ids.find(id); it != held.ids.end()) held.ids.erase(it);
}

bool container_held_here(std::string_view id) {
  auto& held = held_containers();
  std::lock_guard lock(held.mutex);
  return held.ids.contains(id);
}

std::string left_alone_text(std::string_view name, const Owner& owner) {
  switch (owner.ownership) {
    case Ownership::NotOurs:
      return fmt::format(
          "container '{}' already exists and was not created by kelvo; it is left alone (remove it or choose "
          "another name)",
          name);
    case Ownership::OtherMachine:
      return fmt::format(
          "container '{}' belongs to a kelvo process on another machine (pid {} on host {}); it is left "
          "alone (remove it there, or use another identifier)",
          name, owner.pid, owner.host);
    case Ownership::OwnerAlive:
    case Ownership::OwnerGone:
    case Ownership::ThisProcess:
      break;
  }
  return fmt::format(
      "container '{}' belongs to a running kelvo process (pid {} on host {}); it is left alone (use another "
      "identifier, or wait for that process to end)",
      name, owner.pid, owner.host);
}

namespace {

// Writes the list or the error text into the caller's variables, which have to outlive this
// coroutine. Keeping the two errors apart lets the caller treat a failed network list differently
// from a failed container list.
template <class T>
awaitable<void> list_into(awaitable<std::vector<T>> list, std::vector<T>& into,
                          std::optional<std::string>& error) {
  try {
    into = co_await std::move(list);
  } catch (const std::exception& e) {
    error = e.what();
  }
}

}  // namespace

// Takes the context by value, so the coroutine's own frame keeps it alive across its suspensions.
awaitable<void> reclaim_orphans(std::shared_ptr<docker::DockerContext> docker) {
  if (!docker || !docker->client()) co_return;
  const std::shared_ptr<docker::DockerClient> client = *docker->client();
  const auto filters = this_machines_objects();

  // Both lists at once; the networks are removed after the containers, which may be attached to them.
  std::vector<docker::ContainerSummary> containers;
  std::vector<docker::NetworkInfo> networks;
  std::optional<std::string> containers_error;
  std::optional<std::string> networks_error;
  std::vector<awaitable<void>> lists;
  lists.push_back(list_into(client->list_containers(filters, true), containers, containers_error));
  lists.push_back(list_into(client->list_networks(filters), networks, networks_error));
  // The lists write into locals of this frame, so both must have ended before anything below reads
  // them.
  co_await rt::run_all(std::move(lists));
  // This ends the run for the networks too, even if their own list arrived.
  if (containers_error) {
    // No daemon to be had: there is nothing to reclaim.
    log_scan_failed(Kind::Container, *containers_error);
    co_return;
  }
  const auto forced = forced_removal_query();  // outlives each removal, which holds it by reference
  for (const auto& c : containers) {
    const Owner owner = owner_of(c.labels);
    // The label filter also lets through objects of this process and of live owners, so this check
    // is what protects them.
    if (owner.ownership != Ownership::OwnerGone) continue;
    // Without a name, the log shows the first 12 characters of the id, the short form Docker
    // itself prints.
    const std::string name = c.names.empty() ? c.id.substr(0, 12) : c.names.front();
    auto removal = client->remove_container(c.id, forced);
    // A failed removal comes back as a value, so it is logged and the loop goes on to the next
    // container.
    if (auto failed = co_await failure_of(std::move(removal))) {
      log_reclaim_failed(Kind::Container, name, failed->status, failed->text);
    } else {
      log_reclaimed(Kind::Container, name, owner);
    }
  }

  // Looked at only now, so that a failed network list does not keep the containers from being
  // removed.
  if (networks_error) {
    log_scan_failed(Kind::Network, *networks_error);
    co_return;
  }
  for (const auto& n : networks) {
    const Owner owner = owner_of(n.labels);
    if (owner.ownership != Ownership::OwnerGone) continue;
    auto removal = client->remove_network(n.id);
    if (auto failed = co_await failure_of(std::move(removal))) {
      log_reclaim_failed(Kind::Network, n.name, failed->status, failed->text);
    } else {
      log_reclaimed(Kind::Network, n.name, owner);
    }
  }
}

namespace {

// Keeps the guard for the whole reclaim and gives it up at the end. If an exception leaves
// earlier, the guard goes with the coroutine's parameters.
awaitable<void> reclaim_holding(std::shared_ptr<docker::DockerContext> docker,
                                std::optional<rt::AsyncMutex::Guard> hold,
                                std::chrono::steady_clock::duration limit) {
  if (docker && docker->client()) {
    bool answered = true;
    try {
      // The version itself is dropped; what counts is that the daemon answered.
      co_await (*docker->client())->api_version();
    } catch (const std::exception&) {
      answered = false;
    }
    // The daemon's first answer has a bound of its own; the reclaim's begins once it has come, so that a
    // slow first answer does not leave the reclaim no time at all.
    if (answered) co_await rt::with_deadline(reclaim_orphans(docker), limit);
  }
  hold.reset();
}

}  // namespace

awaitable<void> run_beside_reclaim(std::shared_ptr<docker::DockerContext> docker, awaitable<void> op,
                                   std::chrono::steady_clock::duration limit) {
  std::optional<rt::AsyncMutex::Guard> hold;
  // Taken before either coroutine is started and then moved into the reclaim, so it is already
  // held when the operation begins.
  if (docker) hold = docker->hold_changes();
  std::vector<awaitable<void>> both;
  both.push_back(reclaim_holding(docker, std::move(hold), limit));
  both.push_back(std::move(op));
  auto outcomes = co_await rt::run_all(std::move(both));
  // Index 1 is the operation, by the order of the pushes above. The outcome of the reclaim at
  // index 0 is not looked at, so its failure never reaches the caller.
  if (!outcomes[1].ok()) std::rethrow_exception(outcomes[1].error);
}

}  // namespace kelvo::container
