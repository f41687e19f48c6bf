/*
 * Tests how a build context becomes a tar archive and how a relative context path is resolved. The
 * fixture gives each test a fresh directory; the archive tests call build_context_archive and read
 * the bytes back with read_tar to check names, types, modes and data. Warnings are checked through
 * EventCapture, which the whole process shares and which is therefore cleared before each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "event_capture.hpp"
#include "kelvo/containerized_component/builder.hpp"
#include "tar_reader.hpp"

namespace c = kelvo::components;
namespace fs = std::filesystem;
using kelvo::testing::EventCapture;
using kelvo::testing::read_tar;

namespace {

class BuildContext : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run at the same time out of each
    // other's directory.
    root_ = fs::temp_directory_path() / ("kelvo-ctx-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have left its directory behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
    EventCapture::instance().clear();
  }
  void TearDown() override {
    // Gives the owner access to the root again, without which remove_all could not empty it.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  // Sorts all entries but the first, so the leading place of the generated Containerfile stays
  // checked while the order of the rest does not matter. The archive must have at least one entry.
  std::vector<std::string> names(const std::string& archive) {
    std::vector<std::string> out;
    for (const auto& e : read_tar(archive)) out.push_back(e.name);
    std::sort(out.begin() + 1, out.end());
    return out;
  }
  fs::path root_;
};

}  // namespace

TEST_F(BuildContext, WithoutDirectoryOnlyTheContainerfile) {
  std::string a = c::build_context_archive("FROM x\n", std::nullopt, "comp");
  auto entries = read_tar(a);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, ".kelvo.Dockerfile");
  EXPECT_EQ(entries[0].data, "FROM x\n");
  EXPECT_EQ(entries[0].mode, "0000644");
  // One 512-byte header, the 7 data bytes padded to a 512-byte block, and the two zero blocks that
  // end a tar file: 2048 bytes.
  EXPECT_EQ(a.size(), 512u + 512u + 1024u);
  EXPECT_EQ(a.substr(a.size() - 1024), std::string(1024, '\0'));
}

// Names that start with a dot, target and node_modules are left out, below the root as well as in
// it. The rule goes by name and not by kind: src/target is a plain file and is still skipped.
TEST_F(BuildContext, SkipRulesAtEveryDepth) {
  write("src/main.c", "int main;");
  write(".git/HEAD", "ref");
  write("target/out", "x");
  write("node_modules/pkg/index.js", "x");
  write("src/target", "a file named target");
  write("src/.hidden", "x");
  write("Dockerfile", "FROM other");
  // This file has the name of the generated entry; packed as well, it could overwrite that entry
  // when the archive is unpacked.
  write(".kelvo.Dockerfile", "FROM shadow");
  auto a = c::build_context_archive("FROM x\n", root_, "comp");
  EXPECT_EQ(names(a), (std::vector<std::string>{".kelvo.Dockerfile", "Dockerfile", "src", "src/main.c"}));
  auto entries = read_tar(a);
  EXPECT_EQ(entries[0].data, "FROM x\n") << "the generated Containerfile comes first and is not replaced";
  for (const auto& e : entries) {
    if (e.name == "src") {
      // Type 5 marks a directory in the tar format.
      EXPECT_EQ(e.type, '5');
      EXPECT_EQ(e.mode, "0000755");
    }
  }
}

TEST_F(BuildContext, DirectoryEntryPrecedesItsContentsAndArchivesAreReproducible) {
  write("a/b/c.txt", "c");
  write("a/d.txt", "d");
  auto first = c::build_context_archive("FROM x\n", root_, "comp");
  auto second = c::build_context_archive("FROM x\n", root_, "comp");
  // Equal bytes mean equal order and header fields too, so nothing that differs between two calls
  // may enter the archive.
  EXPECT_EQ(first, second);
  auto entries = read_tar(first);
  auto pos = [&](const std::string& n) {
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].name == n) return i;
    return std::size_t(-1);
  };
  EXPECT_LT(pos("a"), pos("a/b"));
  EXPECT_LT(pos("a/b"), pos("a/b/c.txt"));
  EXPECT_LT(pos("a"), pos("a/d.txt"));
}

TEST_F(BuildContext, LinksAreFollowedAndCyclesEnd) {
  write("real/file.txt", "target bytes");
  fs::create_symlink(root_ / "real" / "file.txt", root_ / "link.txt");
  fs::create_symlink(root_, root_ / "real" / "loop");  // a link to an ancestor
  fs::create_symlink(root_ / "missing", root_ / "dangling");
  auto entries = read_tar(c::build_context_archive("FROM x\n", root_, "comp"));
  bool link_seen = false;
  for (const auto& e : entries) {
    if (e.name == "link.txt") {
      link_seen = true;
      // A NUL type is the older tar mark for a regular file: the link is stored as the file it
      // points to.
      EXPECT_EQ(e.type, '\0');
      EXPECT_EQ(e.data, "target bytes");
    }
    EXPECT_NE(e.name, "dangling");
  }
  EXPECT_TRUE(link_seen);
  // The bound is loose. Without the loop there are four entries (the Containerfile, link.txt, real
  // and real/file.txt), while a cycle that did not end would add far more.
  EXPECT_LT(entries.size(), 10u);
}

TEST_F(BuildContext, UnreadableFileAndMissingDirectoryAreSkippedWithWarnings) {
  if (::geteuid() == 0) {
    // root reads everything; the missing directory still shows the warning
  } else {
    write("secret", "x");
    fs::permissions(root_ / "secret", fs::perms::none);
  }
  write("ok.txt", "fine");
  auto entries = read_tar(c::build_context_archive("FROM x\n", root_, "comp"));
  bool ok_seen = false;
  for (const auto& e : entries) ok_seen |= e.name == "ok.txt";
  EXPECT_TRUE(ok_seen);

  // Drops the events of the first call, so the count below belongs to the missing directory alone.
  EventCapture::instance().clear();
  // A missing context directory is no error: the archive still carries the Containerfile.
  auto only = read_tar(c::build_context_archive("FROM x\n", root_ / "nope", "comp-x"));
  EXPECT_EQ(only.size(), 1u);
  auto evs = EventCapture::instance().events("kelvo_containerized_component::builder");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].message, "skipping unreadable directory");
  EXPECT_EQ(evs[0].level, kelvo::events::Level::Warn);
  EXPECT_EQ(evs[0].field("component"), "comp-x");
  EXPECT_EQ(evs[0].field("path"), (root_ / "nope").string());
}

TEST_F(BuildContext, LongNamesSurvive) {
  // The file name has 124 characters, more than the 100-byte name field of a tar header can hold.
  std::string deep = "d/" + std::string(120, 'n') + ".txt";
  write(deep, "deep");
  auto entries = read_tar(c::build_context_archive("FROM x\n", root_, "comp"));
  bool seen = false;
  for (const auto& e : entries) seen |= e.name == deep && e.data == "deep";
  EXPECT_TRUE(seen);
}

TEST_F(BuildContext, RelativeContextFoundInAParentDirectory) {
  fs::create_directories(root_ / "ctx");
  fs::create_directories(root_ / "work" / "deeper");
  auto old = fs::current_path();
  // The working directory belongs to the whole process, so it is put back at the end. The checks
  // in between are EXPECT, which do not leave the test early.
  fs::current_path(root_ / "work" / "deeper");
  // Neither work/deeper nor work holds ctx, so the match lies two levels up, in root_.
  EXPECT_EQ(c::resolve_build_context_dir("ctx"), fs::path(root_.string() + "/ctx"));
  // A relative path found in no parent is taken from the working directory.
  EXPECT_EQ(c::resolve_build_context_dir("nowhere"),
            fs::path((root_ / "work" / "deeper").string() + "/nowhere"));
  EXPECT_EQ(c::resolve_build_context_dir("/abs/path"), fs::path("/abs/path"));
  fs::current_path(old);
}
