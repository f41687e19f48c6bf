// Notes of children and the ending of the children whose owner has ended, with real processes: sleeping
// children as the noted programs, this process and a child that has ended as owners, in a directory of the
// test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/platform/child_records.hpp"
#include "kelvo/platform/process.hpp"
#include "kelvo/platform/process/testing/sleeper.hpp"
#include "kelvo/platform/process_identity.hpp"

namespace p = kelvo::process;
using kelvo::process::testing::Sleeper;
namespace fs = std::filesystem;

namespace {

// Gives each test a directory of its own and removes it with everything in it at the end of the
// scope. The tests declare it first, so it is destroyed last, after the records and sleepers that
// use it.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the six X's in place, so this has to be a writable array
    // and not a pointer to a literal.
    char templ[] = "/tmp/kelvo-child-records-test-XXXXXX";
    path = ::mkdtemp(templ);
  }
  ~TempDir() { fs::remove_all(path); }
  // Directory iteration has no specified order, so a caller that compares several names has to
  // sort them first.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    return out;
  }
};

}  // namespace

#ifdef __linux__

TEST(ChildRecords, ARecordNotesTheChildWhileItLives) {
  TempDir dir;
  Sleeper child;
  const auto started = *p::process_start_time(p::this_pid());
  {
    p::ChildRecord record = p::ChildRecord::note_in(dir.path, p::this_pid(), started, child.pid);
    ASSERT_TRUE(record.written());
    ASSERT_EQ(dir.names().size(), 1u);
    // The name alone carries the note: owner pid, owner start time, child pid, child start time.
    // Owner 100 started at 5000 with child 120 started at 5100 gives "100-5000-120-5100".
    EXPECT_EQ(dir.names()[0], std::to_string(p::this_pid()) + "-" + started + "-" +
                                  std::to_string(child.pid) + "-" + *p::process_start_time(child.pid));
    // The note now belongs to `moved`; the end of this scope destroys both objects, and the one
    // note goes with them.
    p::ChildRecord moved = std::move(record);
    EXPECT_FALSE(record.written());
    EXPECT_EQ(dir.names().size(), 1u) << "a move keeps the one note";
  }
  EXPECT_TRUE(dir.names().empty()) << "the note goes with its record";
  {
    p::ChildRecord kept = p::ChildRecord::note_in(dir.path, p::this_pid(), started, child.pid);
    kept.release();
  }
  EXPECT_EQ(dir.names().size(), 1u) << "a released note stays";

  Sleeper ended;
  const std::int64_t gone = ended.pid;
  ended.end();
  EXPECT_FALSE(p::ChildRecord::note_in(dir.path, p::this_pid(), started, gone).written())
      << "no note of a child that is not there";
}

TEST(ChildRecords, OnlyTheChildrenOfEndedOwnersAreEnded) {
  TempDir dir;
  Sleeper ended_owner;
  const std::int64_t gone_pid = ended_owner.pid;
  // Has to be read before end(): a reaped process has no start time, and the empty optional would
  // be dereferenced.
  const std::string gone_started = *p::process_start_time(gone_pid);
  ended_owner.end();
  const std::string my_started = *p::process_start_time(p::this_pid());

  Sleeper of_live_owner, of_gone_owner, reused, already_gone;
  std::vector<p::ChildRecord> records;
  records.push_back(p::ChildRecord::note_in(dir.path, p::this_pid(), my_started, of_live_owner.pid));
  records.push_back(p::ChildRecord::note_in(dir.path, gone_pid, gone_started, of_gone_owner.pid));
  // Noted while the child still runs, since note_in writes nothing for a child that is gone; it is
  // ended only further down.
  records.push_back(p::ChildRecord::note_in(dir.path, gone_pid, gone_started, already_gone.pid));
  for (auto& r : records) {
    ASSERT_TRUE(r.written());
    r.release();  // as a process that was killed would leave them
  }
  const std::int64_t already_gone_pid = already_gone.pid;
  already_gone.end();
  // The pid of a live process noted with another start time: the noted child ended and its pid was reused.
  std::ofstream(dir.path + "/" + std::to_string(gone_pid) + "-" + gone_started + "-" +
                std::to_string(reused.pid) + "-1");
  std::ofstream(dir.path + "/notes.txt");  // not a note: left alone

  const auto found = p::reclaim_orphaned_children(dir.path);
  struct Expected {
    const char* name;
    std::int64_t pid;
    bool killed;
  };
  const Expected expected[] = {
      {"child of an ended owner", of_gone_owner.pid, true},
      {"child that ended already", already_gone_pid, false},
      {"pid reused since", reused.pid, false},
  };
  // Three of the five files are reported: the live owner's note and notes.txt are not.
  ASSERT_EQ(found.size(), 3u);
  // Matched by pid, so the test does not depend on the order in which the notes were found.
  for (const auto& e : expected) {
    bool seen = false;
    for (const auto& f : found) {
      if (f.pid != e.pid) continue;
      seen = true;
      EXPECT_EQ(f.killed, e.killed) << e.name;
      EXPECT_EQ(f.owner_pid, gone_pid) << e.name;
      EXPECT_EQ(f.error, "") << e.name;
    }
    EXPECT_TRUE(seen) << e.name;
  }
  // reap() sends no signal itself, so SIGKILL here shows that the reclaim killed the child and
  // left it for its parent to wait for.
  EXPECT_EQ(of_gone_owner.reap(), SIGKILL);
  EXPECT_TRUE(p::process_alive(of_live_owner.pid, std::nullopt)) << "a live owner's child runs on";
  EXPECT_TRUE(p::process_alive(reused.pid, std::nullopt)) << "a reused pid is not signalled";

  auto left = dir.names();
  std::sort(left.begin(), left.end());
  // Sorted, the note comes first because its name starts with a digit, which orders before the "n"
  // of notes.txt.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], std::to_string(p::this_pid()) + "-" + my_started + "-" +
                         std::to_string(of_live_owner.pid) + "-" + *p::process_start_time(of_live_owner.pid));
  EXPECT_EQ(left[1], "notes.txt");
  EXPECT_TRUE(p::reclaim_orphaned_children(dir.path).empty()) << "a second pass finds nothing";
}

TEST(ChildRecords, TheDefaultDirectoryIsThisUsersAndClosedToOthers) {
  const auto dir = p::child_records_directory();
  ASSERT_TRUE(dir.has_value());
  const auto status = fs::status(*dir);
  EXPECT_TRUE(fs::is_directory(status));
  // Keeps only the bits for group and others: mode 0700 leaves 0, while 0750 would leave 0050 and
  // fail.
  EXPECT_EQ(status.permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

#endif
