/*
 * Runs the builder's build against real directories and real commands, then checks the resulting
 * path, the captured events or the abort text. Each test gets a new directory tree and moves the
 * process into its work subdirectory, so a relative path that lies beside work is found by looking
 * in the parent. The current directory and the event capture belong to the whole process, so these
 * tests must not run side by side in one process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "event_capture.hpp"
#include "kelvo/executable_component/executable_component.hpp"
#include "kelvo/platform/abort.hpp"

namespace c = kelvo::components;
namespace fs = std::filesystem;
using kelvo::testing::EventCapture;

namespace {

// A scratch directory tree; the test's current directory moves into it while the fixture lives.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // The process id and the test name keep apart the trees of different tests and of test
    // processes running at the same time. remove_all then clears what an earlier process with the
    // same id may have left.
    root_ = fs::temp_directory_path() / ("kelvo-exec-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    fs::current_path(root_ / "work");
    // Tests compare the complete list of builder messages, so events from an earlier test have to
    // go.
    EventCapture::instance().clear();
  }
  void TearDown() override {
    // Leaves the tree before it is deleted. Otherwise the process would stand in a removed
    // directory, and the next SetUp could not read its current path.
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // build tool reads it.
    std::ofstream(p) << text;
  }
  // A build that succeeds returns a marker text, which then shows up as a plain mismatch in the
  // comparison. Exceptions other than Abort pass through and fail the test.
  std::string abort_text(c::ExecutableComponentBuilder b) {
    try {
      std::move(b).build();
    } catch (const kelvo::Abort& e) {
      return e.what();
    }
    return "<no abort>";
  }
  std::vector<std::string> builder_messages() {
    return EventCapture::instance().messages("kelvo_executable_component::builder");
  }
  fs::path old_cwd_, root_;
};

c::ExecutableComponentBuilder builder(std::optional<std::string> src, std::optional<c::BuildTool> tool,
                                      std::optional<std::string> exe = std::nullopt) {
  c::ExecutableComponentBuilder b("kelvo-executable-component-app-a1b2c3");
  b.source_path = std::move(src);
  b.executable_path = std::move(exe);
  if (tool) b = std::move(b).with_build_tool(*tool);
  return b;
}

}  // namespace

using ExecutableBuild = ScratchDir;

// "nowhere" does not exist in the tree, and the same path with a build tool would abort. Without a
// tool it is not looked up, and no build event appears.
TEST_F(ExecutableBuild, SourcePathWithoutBuildToolBuildsNothing) {
  auto comp = builder("nowhere", std::nullopt, "/opt/app/bin").build();
  EXPECT_TRUE(builder_messages().empty());
  EXPECT_EQ(comp->executable_path(), fs::path("/opt/app/bin"));
}

TEST_F(ExecutableBuild, MakeRunsInSourceTreeFoundInParentDirectory) {
  // the tree lives beside the current directory, in its parent
  write(root_ / "app" / "Makefile", "all:\n\tprintf 'built' > out.txt\n");
  builder("app", c::BuildTool{c::BuildTool::Kind::Make}).build();
  std::ifstream in(root_ / "app" / "out.txt");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(s, "built");
  EXPECT_EQ(builder_messages(),
            (std::vector<std::string>{"building executable from source tree", "build finished"}));
  auto evs = EventCapture::instance().events("kelvo_executable_component::builder");
  // The event carries the source path as it was configured, not the directory that was found for
  // it.
  EXPECT_EQ(evs[0].field("source_path"), "app");
  EXPECT_EQ(evs[0].field("phase"), "executable_build_begin");
  EXPECT_EQ(evs[1].field("phase"), "executable_build_done");
}

TEST_F(ExecutableBuild, CmakeBuildsAConfiguredTree) {
  write(root_ / "proj" / "CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.16)\nproject(p C)\nadd_executable(hello hello.c)\n");
  write(root_ / "proj" / "hello.c", "int main(void){return 0;}\n");
  std::string configure = "cmake -S " + (root_ / "proj").string() + " -B " +
                          (root_ / "proj" / "build").string() + " -G 'Unix Makefiles' >/dev/null";
  // The test does the configure step itself: the source path handed to the builder is the build
  // directory that is already configured, and what remains for the build is to compile hello.
  ASSERT_EQ(std::system(configure.c_str()), 0);
  auto comp = builder((root_ / "proj" / "build").string(), c::BuildTool{c::BuildTool::Kind::Cmake},
                      (root_ / "proj" / "build" / "hello").string())
                  .build();
  EXPECT_TRUE(fs::exists(root_ / "proj" / "build" / "hello"));
}

TEST_F(ExecutableBuild, FailureTexts) {
  write(root_ / "fail2" / "Makefile", "all:\n\t@exit 2\n");
  // printf turns \377 into the byte 0xFF, which is not valid UTF-8, so the expected text has
  // U+FFFD in its place. It also writes no newline, which is why make's own message follows
  // "thing" directly.
  write(root_ / "failmsg" / "Makefile", "all:\n\t@printf 'bad \\377 thing' >&2; exit 1\n");
  // A relative path found nowhere is reported by the search, while the absolute one is not
  // searched for and fails when make is run. The dotnet and gradle rows hold on machines where
  // neither tool is installed.
  struct Case {
    std::optional<std::string> src;
    c::BuildTool tool;
    std::string text;
  } cases[] = {
      {"fail2", c::BuildTool{c::BuildTool::Kind::Make},
       "build failed: make: *** [Makefile:2: all] Error 2\n"},
      {"failmsg", c::BuildTool{c::BuildTool::Kind::Make},
       "build failed: bad \xEF\xBF\xBD thingmake: *** [Makefile:2: all] Error 1\n"},
      {"does-not-exist", c::BuildTool{c::BuildTool::Kind::Make},
       "could not find source path 'does-not-exist' from current directory or any parent"},
      {"/kelvo/no/such/dir", c::BuildTool{c::BuildTool::Kind::Make},
       "failed to run make: No such file or directory (os error 2)"},
      {"fail2", c::BuildTool::custom("kelvo-no-such-tool", {"x"}),
       "failed to run custom build command: kelvo-no-such-tool: No such file or directory (os error 2)"},
      {"fail2", c::BuildTool{c::BuildTool::Kind::Dotnet},
       "failed to run dotnet build: No such file or directory (os error 2)"},
      {"fail2", c::BuildTool{c::BuildTool::Kind::Gradle},
       "failed to run gradle: No such file or directory (os error 2)"},
  };
  for (const auto& k : cases) EXPECT_EQ(abort_text(builder(k.src, k.tool)), k.text) << k.text;
}

TEST_F(ExecutableBuild, CustomCommandThatExitsTwoSilently) {
  // The file is there just to create the directory t, which the source path needs.
  write(root_ / "t" / "keep", "");
  // "noise" goes to standard output and does not appear in the abort text; the command wrote
  // nothing to standard error, so nothing follows the colon.
  EXPECT_EQ(abort_text(builder("t", c::BuildTool::custom("/bin/sh", {"-c", "echo noise; exit 2"}))),
            "build failed: ");
}

TEST_F(ExecutableBuild, ExecutablePathResolution) {
  // The file is empty and not executable: that it exists is enough for the path to resolve to it.
  write(root_ / "bin" / "tool", "");
  // found in the parent directory
  EXPECT_EQ(builder(std::nullopt, std::nullopt, "bin/tool").build()->executable_path(),
            std::optional<fs::path>(root_.string() + "/bin/tool"));
  // found nowhere: the current directory joined with it
  EXPECT_EQ(builder(std::nullopt, std::nullopt, "missing/x").build()->executable_path(),
            std::optional<fs::path>((root_ / "work").string() + "/missing/x"));
  // absolute: unchanged, even when missing
  EXPECT_EQ(builder(std::nullopt, std::nullopt, "/no/such/exe").build()->executable_path(),
            std::optional<fs::path>("/no/such/exe"));
  EXPECT_FALSE(builder(std::nullopt, std::nullopt).build()->executable_path().has_value());
}

TEST_F(ExecutableBuild, SecondBuildToolReplacesTheFirst) {
  write(root_ / "s" / "Makefile", "all:\n\t@exit 0\n");
  // If the first tool were still used, running dotnet on a tree that holds nothing but a Makefile
  // would abort; the silent make target shows that the second one took its place.
  auto b = builder("s", c::BuildTool{c::BuildTool::Kind::Dotnet});
  b = std::move(b).with_build_tool(c::BuildTool{c::BuildTool::Kind::Make});
  EXPECT_NO_THROW(std::move(b).build());
}
