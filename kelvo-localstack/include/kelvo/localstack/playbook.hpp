// LocalStack playbooks: the applied playbook of a run, which empties every queue its dependency created when
// it is released (or dropped), and the purge of those queues.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/core/playbook_base.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::localstack {

using QueueList = std::vector<std::pair<std::string, std::string>>;  // name, URL

// Purges every queue in order, also after a failure; the first failure as
// "[LocalstackPlaybook-<id>] purge queue <name> failed: <e>".
// `dependency`: the id of the dependency the queues belong to, named in the events.
awaitable<Result<void>> purge_all_queues(std::string playbook_id, std::string endpoint, QueueList queues,
                                         std::string dependency = {});

// Its clean-up (release, or the destructor without one) purges the queues again on a thread of its own; the
// first failure is the clean-up's.
class LocalstackPlaybook final : public PlaybookBase {
 public:
  // `dependency`: the id of the dependency the queues belong to, named in the events.
  LocalstackPlaybook(std::string endpoint, std::string id, QueueList queues,
                     std::weak_ptr<const void> generation, std::string dependency = {})
      : PlaybookBase("kelvo_localstack::playbook", std::move(dependency)),
        endpoint_(std::move(endpoint)),
        id_(std::move(id)),
        queues_(std::move(queues)),
        generation_(std::move(generation)) {}
  ~LocalstackPlaybook() override { release_on_drop(); }
  std::string_view id() const override { return id_; }
  const QueueList& queues() const noexcept { return queues_; }

 private:
  Result<void> cleanup(bool unwinding) override;
  std::string endpoint_;
  std::string id_;
  QueueList queues_;
  std::weak_ptr<const void> generation_;
};

}  // namespace kelvo::localstack
