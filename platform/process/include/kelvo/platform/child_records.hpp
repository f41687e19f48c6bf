// Notes of the child programs this process runs, kept in a directory of this user, so that a later process
// can end the children of one that ended without ending them (killed, aborted), before they hold on to ports
// and files a new run needs.
//
// A note names the owner and the child, each by pid and start time (process_identity.hpp); a child is ended
// only while its pid still names the process noted, so a reused pid is never signalled. Where the platform
// tells no start times, no notes are written. The directory is $XDG_RUNTIME_DIR/kelvo-children when that
// variable names a directory, else /tmp/kelvo-children-<uid>; one that is not a directory of this user closed
// to others is not used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::process {

// The directory of the notes; none when it cannot be made or is not safe to use.
std::optional<std::string> child_records_directory();

// A child noted as this process's for as long as the record lives: the note is removed when the record goes.
class ChildRecord {
 public:
  ChildRecord() = default;
  // Notes the child in child_records_directory(); an empty record when no note can be written.
  static ChildRecord note(std::int64_t child_pid);
  // Notes it in `directory` as the child of the given owner (tests write notes of owners that have ended).
  static ChildRecord note_in(const std::string& directory, std::int64_t owner_pid,
                             const std::string& owner_started, std::int64_t child_pid);
  ChildRecord(ChildRecord&& other) noexcept;
  ChildRecord& operator=(ChildRecord&& other) noexcept;
  ChildRecord(const ChildRecord&) = delete;
  ChildRecord& operator=(const ChildRecord&) = delete;
  ~ChildRecord();

  bool written() const noexcept { return !path_.empty(); }
  // Lets go of the note without removing it.
  void release() noexcept { path_.clear(); }

 private:
  std::string path_;
};

struct OrphanedChild {
  std::int64_t pid = 0;
  std::int64_t owner_pid = 0;
  bool killed = false;  // it still ran and was sent SIGKILL
  std::string error;    // why the signal could not be sent
};

// For every note whose owner no longer runs: kills the child if its pid still names the noted process, and
// removes the note. Notes of live owners stay. What was found with an ended owner is returned.
std::vector<OrphanedChild> reclaim_orphaned_children();
std::vector<OrphanedChild> reclaim_orphaned_children(const std::string& directory);

}  // namespace kelvo::process
