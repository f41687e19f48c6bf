// LocalStack playbooks: running one empties every queue its dependency created; releasing (or dropping) it
// empties them again.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/core/contracts.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::localstack {

using QueueList = std::vector<std::pair<std::string, std::string>>;  // name, URL

// Purges every queue in order, also after a failure; the first failure as
// "[LocalstackPlaybook-<id>] purge queue <name> failed: <e>".
// `dependency`: the id of the dependency the queues belong to, named in the events.
rt::awaitable<Result<void>> purge_all_queues(std::string playbook_id, std::string endpoint, QueueList queues,
                                             std::string dependency = {});

class LocalstackPlaybook final : public ActivePlaybook {
 public:
  // `dependency`: the id of the dependency the queues belong to, named in the events.
  LocalstackPlaybook(std::string endpoint, std::string id, QueueList queues,
                     std::weak_ptr<const void> generation, std::string dependency = {})
      : endpoint_(std::move(endpoint)),
        id_(std::move(id)),
        queues_(std::move(queues)),
        generation_(std::move(generation)),
        dependency_(std::move(dependency)) {}
  ~LocalstackPlaybook() override;
  std::string_view id() const override { return id_; }
  // Purges the queues again on a thread of its own; throws the first failure.
  void release() override;
  const QueueList& queues() const noexcept { return queues_; }

 private:
  Result<void> cleanup();
  std::string endpoint_;
  std::string id_;
  QueueList queues_;
  std::weak_ptr<const void> generation_;
  std::string dependency_;
  bool released_ = false;
};

class ManagedLocalstackPlaybook final : public ManagedPlaybook {
 public:
  ManagedLocalstackPlaybook(std::string identifier, std::string dependency_identifier)
      : identifier_(std::move(identifier)), dependency_identifier_(std::move(dependency_identifier)) {}
  std::string_view id() const override { return identifier_; }
  rt::awaitable<std::unique_ptr<ActivePlaybook>> run(std::span<Dependency* const> dependencies) override;

 private:
  std::string identifier_;
  std::string dependency_identifier_;
};

}  // namespace kelvo::localstack
