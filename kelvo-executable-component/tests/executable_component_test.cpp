/*
 * Starts, stops and destroys components around real shell scripts, then checks their events, their
 * processes and the order of calls. run drives one awaitable to its end on the calling thread, and
 * run_abort turns a thrown Abort into text. ScriptedProbe takes the place of a network check, and
 * JournalComponent writes down when it is started and stopped. The event capture is shared by the
 * process, so tests that read events clear it first.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "event_capture.hpp"
#include "kelvo/executable_component/executable_component.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace c = kelvo::components;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using kelvo::awaitable;
using kelvo::testing::EventCapture;

namespace {

template <class Aw>
void run(Aw aw) {
  asio::io_context io;
  // use_future stores an exception thrown by the coroutine, and get() throws it again here, where
  // run_abort can catch it. io.run() returns once the coroutine has finished, so get() does not
  // have to wait.
  auto f = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  f.get();
}

std::string run_abort(awaitable<void> aw) {
  try {
    run(std::move(aw));
  } catch (const kelvo::Abort& e) {
    return e.what();
  }
  return "<no abort>";
}

// A probe standing in for a real readiness check: answers from a script of results.
class ScriptedProbe : public kelvo::ReadinessProbe {
 public:
  explicit ScriptedProbe(kelvo::Result<void> answer) : answer_(std::move(answer)) {}
  // Gives the same stored result on each call, without waiting and without looking at identifier,
  // target or timeout.
  awaitable<kelvo::Result<void>> check(std::string, std::string, std::uint64_t) const override {
    co_return answer_;
  }

 private:
  kelvo::Result<void> answer_;
};

// A component that records its own start and stop in a shared journal.
class JournalComponent : public kelvo::Component {
 public:
  JournalComponent(std::string name, std::vector<std::string>& journal)
      : name_(std::move(name)), j_(journal) {}
  awaitable<void> start() override {
    j_.push_back("start " + name_);
    co_return;
  }
  awaitable<void> stop() override {
    j_.push_back("stop " + name_);
    co_return;
  }
  // The child is dropped: in these tests journal components are leaves.
  void add_child(std::unique_ptr<kelvo::Component>) override {}

 private:
  std::string name_;
  // Not owned: the journal has to outlive the component, so a test declares it before the
  // component that holds the children.
  std::vector<std::string>& j_;
};

// Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
// was not reaped still counts as alive, so false for a child means that it was reaped too.
bool process_alive(std::int64_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

fs::path script(const std::string& name, const std::string& body) {
  fs::path p = fs::temp_directory_path() / ("kelvo-exec-test-" + std::to_string(::getpid()) + "-" + name);
  // The temporary stream closes at the end of this statement. That has to come before the script
  // is run, since Linux refuses to execute a file that is still open for writing.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::vector<std::string> component_messages() {
  return EventCapture::instance().messages("kelvo_executable_component::executable_component");
}

}  // namespace

// With no path there is no child to spawn or kill, yet start and stop both succeed and report
// their events.
TEST(ExecutableComponent, WithoutExecutablePathOnlyStartingAndStarted) {
  EventCapture::instance().clear();
  c::ExecutableComponentBuilder b("comp-aaaaaa");
  auto comp = std::move(b).build();
  run(comp->start());
  run(comp->stop());
  EXPECT_EQ(component_messages(), (std::vector<std::string>{"starting", "started", "stopping", "stopped"}));
  EventCapture::instance().clear();
  run(comp->stop());
  EXPECT_TRUE(component_messages().empty()) << "a second stop does nothing";
}

TEST(ExecutableComponent, ArgumentsEnvironmentOutputAndKill) {
  EventCapture::instance().clear();
  // exec replaces the shell with sleep, so the pid of the component is the sleep itself, and the
  // program stays until it is killed.
  auto exe =
      script("args", "echo \"args:$1,$2\"; echo \"env:$KELVO_X\"; echo 'x WARN y' >&2; exec sleep 30\n");
  c::ExecutableComponentBuilder b("comp-bbbbbb");
  b.executable_path = exe.string();
  // The values alone reach the command line, in order: $1 is "fast" and $2 is "8080".
  b.runtime_args = {{"mode", "fast"}, {"port", "8080"}};
  // The same variable is given twice on purpose: the later entry wins, so the script prints
  // "env:second".
  b.env_vars = {{"KELVO_X", "first"}, {"KELVO_X", "second"}};
  // The probe answers from its stored result, so nothing has to listen on this address.
  b.readiness_checks.push_back({"127.0.0.1:1", std::make_unique<ScriptedProbe>(kelvo::Result<void>{}), 100});
  auto comp = std::move(b).build();
  run(comp->start());
  auto pid = comp->pid();
  ASSERT_TRUE(pid.has_value());
  // the pumps forward the lines while the child runs; stdout and stderr are
  // pumped apart, so wait for each of the three lines, not for a count
  auto has = [](const std::vector<std::string>& ms, const std::string& m) {
    return std::find(ms.begin(), ms.end(), m) != ms.end();
  };
  auto msgs = component_messages();
  // Polls up to 250 times with 20 ms between, about 5 seconds, and stops early once the three
  // lines are there.
  for (int i = 0;
       i < 250 && !(has(msgs, "args:fast,8080") && has(msgs, "env:second") && has(msgs, "x WARN y")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    msgs = component_messages();
  }
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "args:fast,8080"), msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "env:second"), msgs.end());
  auto evs = EventCapture::instance().events("kelvo_executable_component::executable_component");
  auto warn = std::find_if(evs.begin(), evs.end(), [](auto& e) { return e.message == "x WARN y"; });
  ASSERT_NE(warn, evs.end());
  // The level comes from the marker in the text, not from the stream: the line was written to
  // standard error but holds " WARN ".
  EXPECT_EQ(warn->level, kelvo::events::Level::Warn);
  EXPECT_EQ(warn->field("component"), "comp-bbbbbb");

  run(comp->stop());
  EXPECT_FALSE(process_alive(*pid)) << "stop kills and reaps the child";
  // The child's output arrives under the same event target and at no fixed moment, so the known
  // lifecycle messages are picked out before the order is compared.
  std::vector<std::string> lifecycle;
  for (const auto& m : component_messages())
    if (m == "starting" || m == "spawning child process" || m == "child process spawned" ||
        m == "readiness check passed" || m == "all readiness checks passed" || m == "started" ||
        m == "stopping" || m == "killing child process" || m == "stopped")
      lifecycle.push_back(m);
  EXPECT_EQ(lifecycle,
            (std::vector<std::string>{"starting", "spawning child process", "child process spawned",
                                      "readiness check passed", "all readiness checks passed", "started",
                                      "stopping", "killing child process", "stopped"}));
  fs::remove(exe);
}

TEST(ExecutableComponent, SpawnAndReadinessFailures) {
  {
    c::ExecutableComponentBuilder b("comp-cccccc");
    b.executable_path = "/kelvo/no/such/program";
    auto comp = std::move(b).build();
    // start throws when the program cannot be run, and the text joins the component name, the
    // failing step and the system's reason.
    EXPECT_EQ(run_abort(comp->start()),
              "comp-cccccc: spawn failed: failed to spawn process: No such file or directory (os error 2)");
  }
  {
    auto exe = script("ready", "exec sleep 30\n");
    c::ExecutableComponentBuilder b("comp-dddddd");
    b.executable_path = exe.string();
    b.readiness_checks.push_back({"127.0.0.1:9",
                                  std::make_unique<ScriptedProbe>(
                                      kelvo::make_error("[comp-dddddd] TCP healthcheck timed out after 0ns")),
                                  0});
    auto comp = std::move(b).build();
    // The name appears twice because the probe's error already begins with the identifier, and the
    // abort text puts name and target in front of it.
    EXPECT_EQ(
        run_abort(comp->start()),
        "comp-dddddd: readiness check failed for target 127.0.0.1:9: [comp-dddddd] TCP healthcheck timed out "
        "after 0ns");
    auto pid = comp->pid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_TRUE(process_alive(*pid)) << "a failed readiness check leaves the child for the stop";
    run(comp->stop());
    EXPECT_FALSE(process_alive(*pid));
    fs::remove(exe);
  }
}

// The parent has no program of its own, so the journal shows the children alone: A then B on
// start, B then A on stop.
TEST(ExecutableComponent, ChildrenStartInOrderAndStopInReverseAfterTheParent) {
  EventCapture::instance().clear();
  std::vector<std::string> journal;
  c::ExecutableComponentBuilder b("comp-eeeeee");
  auto comp = std::move(b).build();
  comp->add_child(std::make_unique<JournalComponent>("A", journal));
  comp->add_child(std::make_unique<JournalComponent>("B", journal));
  run(comp->start());
  EXPECT_EQ(journal, (std::vector<std::string>{"start A", "start B"}));
  run(comp->stop());
  EXPECT_EQ(journal, (std::vector<std::string>{"start A", "start B", "stop B", "stop A"}));
  EXPECT_EQ(component_messages().back(), "stopped");
}

// However the component ends (a stop, a drop after a start, a drop after a readiness check that failed),
// its program ends with everything it started in its group, all reaped; the thread that started it may
// have ended long before.
TEST(ExecutableComponent, EveryEndEndsTheProgramAndWhatItStarted) {
  // In the last case the script itself exits while its background sleep runs on, so dropping the
  // component has to end a group whose leader is already gone.
  enum class End { Stop, Drop, DropAfterFailedReadiness, DropAfterLeaderExited };
  const struct Case {
    const char* what;
    End end;
    const char* tail;  // after the program has written "<grandchild pid>" to the file
  } cases[] = {
      {"stop", End::Stop, "exec sleep 300\n"},
      {"drop", End::Drop, "exec sleep 300\n"},
      {"drop after failed readiness", End::DropAfterFailedReadiness, "exec sleep 300\n"},
      {"drop after the program ended by itself", End::DropAfterLeaderExited, "exit 0\n"},
  };
  for (const auto& c : cases) {
    const fs::path pid_file =
        fs::temp_directory_path() / ("kelvo-exec-test-" + std::to_string(::getpid()) + "-grandchild");
    fs::remove(pid_file);
    // The script writes the pid to a .tmp file and then renames it. The rename happens in one
    // step, so the reader finds either no file or the complete number.
    auto exe = script("group", "sleep 300 &\necho $! > " + pid_file.string() + ".tmp && mv " +
                                   pid_file.string() + ".tmp " + pid_file.string() + "\n" + c.tail);
    // c:: still means the namespace alias although the loop variable is also called c, since
    // lookup of a name before :: ignores variables.
    c::ExecutableComponentBuilder b("comp-gggggg");
    b.executable_path = exe.string();
    if (c.end == End::DropAfterFailedReadiness) {
      b.readiness_checks.push_back(
          {"127.0.0.1:9", std::make_unique<ScriptedProbe>(kelvo::make_error("never ready")), 0});
    }
    auto comp = std::move(b).build();
    // Started from a thread that ends before the component does.
    std::string failure;
    std::thread([&] { failure = run_abort(comp->start()); }).join();
    EXPECT_EQ(failure, c.end == End::DropAfterFailedReadiness
                           ? "comp-gggggg: readiness check failed for target 127.0.0.1:9: never ready"
                           : "<no abort>")
        << c.what;
    const std::int64_t pid = *comp->pid();
    // Stays -1 while the file does not exist, because the read then fails before it stores a
    // value. The loop therefore goes on, for about 5 seconds at most.
    std::int64_t grandchild = -1;
    for (int i = 0; i < 250 && grandchild < 0; ++i) {
      std::ifstream in(pid_file);
      if (!(in >> grandchild)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GT(grandchild, 0) << c.what;
    // Gives the script that ends with "exit 0" time to exit before the component is dropped; the
    // grandchild must still be running after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(process_alive(grandchild)) << c.what;
    if (c.end == End::Stop) {
      run(comp->stop());
      EXPECT_TRUE(comp->stopped());
    } else {
      comp.reset();
    }
    // Checked with no wait in between: both processes must be gone by the time stop or the
    // destructor returns.
    EXPECT_FALSE(process_alive(pid)) << c.what;
    EXPECT_FALSE(process_alive(grandchild)) << c.what;
    // Cleanup for a failed expectation, so that no 300 second sleep is left behind. A leader that
    // ended by itself is not signalled, as its number may belong to another process by then.
    if (process_alive(grandchild)) ::kill(static_cast<pid_t>(grandchild), SIGKILL);
    if (c.end != End::DropAfterLeaderExited && process_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    fs::remove(pid_file);
    fs::remove(exe);
  }
}
