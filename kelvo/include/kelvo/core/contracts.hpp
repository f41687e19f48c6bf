// What the orchestration core holds but does not implement: dependencies, components and playbooks.
//
// Objects are owned through std::unique_ptr; a concrete kind is tested with dynamic_cast. Destructors never
// throw: clean-up that can fail is an explicit operation (ActivePlaybook::release) whose exception is the
// abort.
//
// The one rule for errors, in every module. A failure takes one of two channels:
//   - a throw: an exception derived from kelvo::Exception (kelvo/platform/abort.hpp) whose what() is the
//     text. kelvo::Abort is the abort of an operation; the runtime's refusals (a closed Kelvo, a call from a
//     runtime thread) are reported by HandleRuntime::run as its Result's error; the clients' and transports'
//     errors (Docker, HTTP, AWS, PostgreSQL, SQL Server) carry what their callers judge them by;
//   - a Result<T> (kelvo/platform/result.hpp), whose error is the text.
// Which one:
//   - synchronous reading (configuration, playbook and verify documents, requests) returns a Result;
//   - a builder that cannot build aborts (throws kelvo::Abort with the text);
//   - an asynchronous operation completes with its value and aborts (throws) on failure; the operations of
//     this file (start, stop, resets, apply, release) have no error value;
//   - except where the caller acts on the failure: an operation whose caller tries again or words the
//     failure in its own text (a readiness probe's check, the Kafka client's operations, the AWS service
//     calls) or collects the first failure of many (LocalStack's resources made side by side) returns a
//     Result, and the caller decides whether it aborts;
//   - the C boundary (kelvo-ffi/src/boundary.hpp) is the only place where both become statuses, texts in
//     the error slot and events: contain_abort catches, set_out_error / fail_static store the text.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo {
class Dependency {
 public:
  virtual ~Dependency() = default;
  // The instance's unique name, fixed for its whole life; lookups compare with it byte for byte.
  virtual std::string_view id() const = 0;
  // Starts the children in list order, then this instance; completes when all are running and ready.
  virtual awaitable<void> start() = 0;
  // Stops this instance, then its children in reverse order; harmless when never started or stopped.
  virtual awaitable<void> stop() = 0;
  virtual void add_child(std::unique_ptr<Dependency> child) = 0;
  virtual std::vector<const Dependency*> children() const = 0;
  virtual std::vector<Dependency*> children_mut() = 0;
  virtual awaitable<void> soft_reset() = 0;
  virtual awaitable<void> hard_reset() = 0;
};

class Component {
 public:
  virtual ~Component() = default;
  virtual awaitable<void> start() = 0;
  virtual awaitable<void> stop() = 0;
  virtual void add_child(std::unique_ptr<Component> child) = 0;
};

class ActivePlaybook {
 public:
  // Destruction without release() runs a best-effort clean-up and logs what fails.
  virtual ~ActivePlaybook() = default;
  virtual std::string_view id() const = 0;
  // Performs the playbook's clean-up and returns when it has finished; throws when the clean-up fails.
  // Called at most once; later calls do nothing.
  virtual void release() = 0;
};

class ManagedPlaybook {
 public:
  virtual ~ManagedPlaybook() = default;
  virtual std::string_view id() const = 0;
  // Finds its dependency among `dependencies` (find_dependency_by_identifier), applies the playbook and
  // yields the applied playbook; aborts on failure.
  virtual awaitable<std::unique_ptr<ActivePlaybook>> run(std::span<Dependency* const> dependencies) = 0;
};

// Depth-first pre-order search by exact id (byte for byte, no normalisation); the first match in tree order
// wins: a node before its descendants, a whole earlier tree before a later one. Null when none matches.
const Dependency* find_dependency_by_identifier(std::span<const Dependency* const> roots,
                                                std::string_view id);
const Dependency* find_dependency_by_identifier(std::span<Dependency* const> roots, std::string_view id);
const Dependency* find_dependency_by_identifier(std::span<const std::unique_ptr<Dependency>> roots,
                                                std::string_view id);
Dependency* find_dependency_by_identifier_mut(std::span<Dependency* const> roots, std::string_view id);
Dependency* find_dependency_by_identifier_mut(std::span<std::unique_ptr<Dependency>> roots,
                                              std::string_view id);

}  // namespace kelvo
