#include "kelvo/core/playbook_base.hpp"

#include <exception>

#include "kelvo/platform/events.hpp"

namespace kelvo {
namespace ev = kelvo::events;

std::string thread_spawn_failed_text(std::string_view error) {
  return "failed to spawn thread: " + std::string(error);
}

void PlaybookBase::release() {
  if (released_) return;
  released_ = true;
  if (auto r = cleanup(std::uncaught_exceptions() > 0); !r) throw Abort(r.error());
}

void PlaybookBase::release_on_drop() noexcept {
  if (released_) return;
  released_ = true;
  const bool unwinding = std::uncaught_exceptions() > 0;
  try {
    auto r = cleanup(unwinding);
    if (r || unwinding || !ev::enabled(ev::Level::Warn)) return;
    // The kind's target, for every kind: the metadata is made here rather than once per call site.
    const ev::Metadata metadata{event_target_, event_target_, __FILE__, __LINE__, ev::Level::Warn};
    ev::emit(metadata, {ev::field("playbook_id", id()), ev::field("error", r.error()),
                        ev::field("dependency", dependency_), ev::message("playbook cleanup failed")});
  } catch (...) {
    // A destructor never throws; a failure while another exception unwinds is discarded.
  }
}

std::string ManagedPlaybookBase::missing_dependency_text() const {
  return std::string(names_.playbook) + " '" + identifier_ + "': dependency '" + dependency_identifier_ +
         "' not found or is not " + std::string(names_.dependency);
}

}  // namespace kelvo
