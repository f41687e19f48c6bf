// Which Docker objects are ours: every container and network the library creates carries labels saying so,
// which process made it and on which machine. Only what is ours and whose owner is gone (or is this process)
// is ever removed by name or reclaimed; what another live process owns, what belongs to another machine and
// what someone else made are left alone.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "kelvo/platform/awaitable.hpp"

#include "kelvo/platform/docker/context.hpp"
#include "kelvo/platform/process_identity.hpp"

namespace kelvo::container {

// "true" on everything we create.
inline constexpr std::string_view owned_label = "org.kelvo.owned";
inline constexpr std::string_view owned_value = "true";
// The creating process's id, and its start time where the platform tells it (so that a reused pid is not
// taken for the owner).
inline constexpr std::string_view owner_pid_label = "org.kelvo.owner-pid";
inline constexpr std::string_view owner_started_label = "org.kelvo.owner-started";
// The creating machine: its machine id (process::MachineIdentity) and host name.
inline constexpr std::string_view owner_machine_label = "org.kelvo.owner-machine";
inline constexpr std::string_view owner_host_label = "org.kelvo.owner-host";

using Labels = std::map<std::string, std::string>;

// The labels this process puts on what it creates.
Labels ownership_labels();
// Adds them to `labels` (replacing any of the same keys).
void add_ownership_labels(Labels& labels);

enum class Ownership {
  NotOurs,       // no owned label: someone else's object
  OtherMachine,  // ours, made on another machine (or another host of this kernel): never touched
  OwnerAlive,    // ours, its owner another process of this machine that still runs
  OwnerGone,     // ours, its owner no longer runs here (or its owner labels cannot be read)
  ThisProcess,   // ours, made by this very process
};

struct Owner {
  Ownership ownership = Ownership::NotOurs;
  std::string pid;   // the owner-pid label as found (empty when absent)
  std::string host;  // the owner-host label as found
  // Removing by name or reclaiming is allowed.
  bool removable() const noexcept {
    return ownership == Ownership::OwnerGone || ownership == Ownership::ThisProcess;
  }
};

// What an object's labels say about its owner, seen from this process on this machine.
Owner owner_of(const Labels& labels);

// The containers this process runs: a ManagedContainer notes each container it holds (by id) and forgets it
// when it lets it go. A container labelled as this process's is stale only when none of them holds it; one
// that is held is left alone like a running process's.
void note_held_container(std::string_view id);
void forget_held_container(std::string_view id);
bool container_held_here(std::string_view id);

// The refusal text of a start that finds a container of its name it must leave alone:
//   container '<name>' already exists and was not created by kelvo; it is left alone (remove it or choose
//     another name)
//   container '<name>' belongs to a running kelvo process (pid <pid> on host <host>); it is left alone (use
//     another identifier, or wait for that process to end)
//   container '<name>' belongs to a kelvo process on another machine (pid <pid> on host <host>); it is left
//     alone (remove it there, or use another identifier)
std::string left_alone_text(std::string_view name, const Owner& owner);

// Removes the containers, then the networks, labelled ours with this machine's identity whose owner process
// no longer runs: what a process that ended without closing its Kelvos left. Best effort: each removal and
// each failure is logged under kelvo_container::ownership, nothing is thrown. One filtered list request of
// each kind (made at once) when nothing is left over; nothing at all when the context has no client.
awaitable<void> reclaim_orphans(std::shared_ptr<docker::DockerContext> docker);

// Runs op while reclaim_orphans runs beside it, and returns when both have ended; op's exception is rethrown
// then. The reclaim waits for the daemon's first answer (which has a bound of its own, and whose failure op's
// own first request reports), then has `limit`. It holds the context's changes (DockerContext::hold_changes)
// from before either begins until it ends, so op's lookups go on meanwhile and its first create or network
// lookup waits for it.
awaitable<void> run_beside_reclaim(std::shared_ptr<docker::DockerContext> docker, awaitable<void> op,
                                   std::chrono::steady_clock::duration limit);

}  // namespace kelvo::container
