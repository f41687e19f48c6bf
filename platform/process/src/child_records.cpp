/*
 * Leaves a marker on disk for a spawned child, so that a later process can end the child if its
 * owner died first. A record is an empty file whose name holds the pids and start times of owner
 * and child; the ChildRecord object owns that file and unlinks it when destroyed. Reclaiming reads
 * the names back, passes over those whose owner still runs, kills children that are still alive
 * and removes their files. Both sides find each other through the same private directory.
 */
#include "kelvo/platform/child_records.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "kelvo/platform/process.hpp"
#include "kelvo/platform/process_identity.hpp"

namespace kelvo::process {

namespace {

// A directory of this user that nobody else may write to (or read).
bool safe_directory(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link planted at the path fails the directory test
  // below.
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::optional<std::string> made_directory(const std::string& path) {
  // An existing directory is accepted here, but it must still pass the ownership and mode check:
  // in /tmp another user could have made it first.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!safe_directory(path)) return std::nullopt;
  return path;
}

bool digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

std::optional<std::int64_t> number(const std::string& s) {
  // from_chars would take a leading minus sign; the digits check keeps negative pids out. A value
  // too large for 64 bits yields nullopt below.
  if (!digits(s)) return std::nullopt;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

// "<owner pid>-<owner start>-<child pid>-<child start>"
struct Note {
  std::int64_t owner_pid;
  std::string owner_started;
  std::int64_t child_pid;
  std::string child_started;
};

// "120-4500-131-4620" gives owner 120 started at 4500 and child 131 started at 4620. The last part
// runs to the end of the name, so an extra dash lands in it and fails the digits check.
std::optional<Note> parse(const std::string& name) {
  std::string parts[4];
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const auto dash = i < 3 ? name.find('-', at) : name.size();
    if (dash == std::string::npos) return std::nullopt;
    parts[i] = name.substr(at, dash - at);
    at = dash + 1;
  }
  auto owner = number(parts[0]);
  auto child = number(parts[2]);
  if (!owner || !child || !digits(parts[1]) || !digits(parts[3])) return std::nullopt;
  return Note{*owner, parts[1], *child, parts[3]};
}

}  // namespace

std::optional<std::string> child_records_directory() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    if (safe_directory(runtime)) {
      if (auto dir = made_directory(std::string(runtime) + "/kelvo-children")) return dir;
    }
  }
  return made_directory("/tmp/kelvo-children-" + std::to_string(::geteuid()));
}

ChildRecord ChildRecord::note(std::int64_t child_pid) {
  const auto pid = this_pid();
  const auto started = process_start_time(pid);
  if (!started) return {};
  const auto directory = child_records_directory();
  if (!directory) return {};
  return note_in(*directory, pid, *started, child_pid);
}

ChildRecord ChildRecord::note_in(const std::string& directory, std::int64_t owner_pid,
                                 const std::string& owner_started, std::int64_t child_pid) {
  const auto child_started = process_start_time(child_pid);
  // parse() refuses a start time that is not all digits, so such a record could never be
  // reclaimed.
  if (!child_started || !digits(owner_started)) return {};
  const std::string path = directory + "/" + std::to_string(owner_pid) + "-" + owner_started + "-" +
                           std::to_string(child_pid) + "-" + *child_started;
  // With O_EXCL an existing file is an error, so a record only ever owns, and later unlinks, a
  // file it created itself.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {};
  ::close(fd);
  ChildRecord record;
  record.path_ = path;
  return record;
}

// The source is left with an empty path, so just one of the two unlinks the file.
ChildRecord::ChildRecord(ChildRecord&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ChildRecord& ChildRecord::operator=(ChildRecord&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

ChildRecord::~ChildRecord() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::vector<OrphanedChild> reclaim_orphaned_children() {
  const auto directory = child_records_directory();
  if (!directory) return {};
  return reclaim_orphaned_children(*directory);
}

std::vector<OrphanedChild> reclaim_orphaned_children(const std::string& directory) {
  std::vector<OrphanedChild> found;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return found;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    const auto note = parse(name);
    if (!note) continue;  // not one of ours: left as it is
    if (process_alive(note->owner_pid, note->owner_started)) continue;
    OrphanedChild orphan{note->child_pid, note->owner_pid, false, {}};
    // The start time guards against a reused pid: a later process with the same number is not
    // killed. A child already gone is still returned, with killed false and no error.
    if (process_alive(note->child_pid, note->child_started)) {
      // A child that leads a process group of its own takes its group with it.
      const auto pid = static_cast<pid_t>(note->child_pid);
      // If child 131 leads group 131, the signal goes to -131, the whole group; otherwise to 131
      // alone.
      const pid_t target = ::getpgid(pid) == pid ? -pid : pid;
      if (::kill(target, SIGKILL) == 0) {
        orphan.killed = true;
      } else {
        orphan.error = system_error_text(errno);
      }
    }
    ::unlink((directory + "/" + name).c_str());
    found.push_back(std::move(orphan));
  }
  return found;
}

}  // namespace kelvo::process
