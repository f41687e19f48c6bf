// What the playbooks of every kind share.
//
// PlaybookBase, for applied playbooks: the clean-up runs once, either through release(), whose failure is the
// abort, or, when the owner never released the playbook, from the destructor, whose failure is logged
// ("playbook cleanup failed" under the kind's target, with playbook_id, error and dependency) unless another
// exception is unwinding. A kind supplies cleanup(); its destructor calls release_on_drop() first thing,
// while its own parts still exist (a kind whose drop has events of its own writes that destructor itself). A
// clean-up that blocks runs on a thread of its own (on_cleanup_thread), whose failures have one wording for
// every kind.
//
// ManagedPlaybookBase, for declared playbooks: the identifier, the identifier of the dependency the playbook
// acts on, and the typed lookup of that dependency.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo/core/contracts.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/result.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo {

// The drop's text for a clean-up thread that ended by throwing.
inline constexpr std::string_view cleanup_thread_panicked_text =
    "ActivePlaybook::drop: cleanup thread panicked";
// The drop's text for a clean-up thread that could not be started: "failed to spawn thread: <error>".
std::string thread_spawn_failed_text(std::string_view error);

class PlaybookBase : public ActivePlaybook {
 public:
  PlaybookBase(const PlaybookBase&) = delete;
  PlaybookBase& operator=(const PlaybookBase&) = delete;

  // The clean-up, the first time; throws its error text as the abort. Later calls do nothing.
  void release() final;

 protected:
  // `event_target`: the kind's playbook module, target of the destructor's event (a text that lives as long
  // as the program); `dependency`: the id of the dependency the playbook acts on, named in the events.
  PlaybookBase(std::string_view event_target, std::string dependency)
      : event_target_(event_target), dependency_(std::move(dependency)) {}
  ~PlaybookBase() override = default;

  // The kind's clean-up, called at most once; the error text is the failure. `unwinding`: the releasing
  // thread is already unwinding from another exception.
  virtual Result<void> cleanup(bool unwinding) = 0;

  // From the kind's destructor: the clean-up unless release() ran it, its failure logged; never throws.
  void release_on_drop() noexcept;

  const std::string& dependency() const noexcept { return dependency_; }

  // Runs `work` (returning Result<void>) on a new thread and waits for it: its result;
  // thread_spawn_failed_text when no thread can be made; cleanup_thread_panicked_text when `work` throws.
  template <class F>
  static Result<void> on_cleanup_thread(F work) {
    try {
      return rt::run_on_joined_thread(std::move(work));
    } catch (const rt::ThreadUnavailable& e) {
      return make_error(thread_spawn_failed_text(e.what()));
    } catch (...) {
      return make_error(std::string(cleanup_thread_panicked_text));
    }
  }

 private:
  std::string_view event_target_;
  std::string dependency_;
  bool released_ = false;
};

class ManagedPlaybookBase : public ManagedPlaybook {
 public:
  std::string_view id() const override { return identifier_; }
  const std::string& identifier() const noexcept { return identifier_; }
  const std::string& dependency_identifier() const noexcept { return dependency_identifier_; }

 protected:
  // How the lookup's failure names the playbook and the dependency it wants: the kind's class names, the
  // dependency's with its article ("ManagedPostgresPlaybook", "a PostgresDependency"). Texts that live as
  // long as the program.
  struct Names {
    std::string_view playbook;
    std::string_view dependency;
  };

  ManagedPlaybookBase(std::string identifier, std::string dependency_identifier, Names names)
      : identifier_(std::move(identifier)),
        dependency_identifier_(std::move(dependency_identifier)),
        names_(names) {}

  // The dependency of dependency_identifier() among `dependencies` (depth first, as
  // find_dependency_by_identifier_mut) when it is a T. Otherwise aborts with "<playbook> '<identifier>':
  // dependency '<dependency identifier>' not found or is not <dependency>".
  template <class T>
  T& find_dependency(std::span<Dependency* const> dependencies) const {
    auto* found = dynamic_cast<T*>(find_dependency_by_identifier_mut(dependencies, dependency_identifier_));
    if (found == nullptr) throw Abort(missing_dependency_text());
    return *found;
  }

 private:
  std::string missing_dependency_text() const;

  std::string identifier_;
  std::string dependency_identifier_;
  Names names_;
};

}  // namespace kelvo
