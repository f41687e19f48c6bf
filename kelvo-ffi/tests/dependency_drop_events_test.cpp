// A dependency dropped while it runs, as a host sees it: the warning and the forced stop's events reach a log
// target registered through the exports, at debug level and with a dependency allow-list naming it. (The
// host cannot drop a running dependency through the C interface, so this goes behind it.)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelvo.h"
#include "kelvo/logging/logging.hpp"
#include "kelvo/oauth/builder.hpp"
#include "kelvo/oauth/oauth_dependency.hpp"
#include "kelvo/platform/runtime.hpp"

namespace {

struct Line {
  std::uint32_t level;
  std::string logger;
  std::string text;
};

// A registered log target that keeps what it receives; removed when it goes out of scope.
class Capture {
 public:
  Capture() { id_ = kelvo_add_log_target(&Capture::callback, this); }
  ~Capture() { kelvo_remove_log_target(id_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The lines rendered under `target`, taken out.
  std::vector<Line> take(const std::string& target) {
    std::lock_guard lock(mutex_);
    std::vector<Line> out;
    for (auto& l : lines_) {
      if (l.text.rfind("[" + target + "]", 0) == 0) out.push_back(std::move(l));
    }
    lines_.clear();
    return out;
  }

 private:
  static void callback(std::uint32_t level, const char* logger, std::uint64_t, const char* message,
                       const char*, std::uint32_t, void* context) {
    auto* self = static_cast<Capture*>(context);
    std::lock_guard lock(self->mutex_);
    self->lines_.push_back({level, logger ? logger : "", message ? message : ""});
  }

  std::uint64_t id_ = 0;
  std::mutex mutex_;
  std::vector<Line> lines_;
};

TEST(DependencyDropEvents, AnOAuthServerDroppedWhileRunningWarnsThenStops) {
  kelvo_set_log_level(static_cast<KelvoLogLevel>(4));
  kelvo_dispatcher_dependency_allow_json_set(R"(["drop-events"])");
  Capture capture;
  kelvo::rt::Runtime runtime;
  kelvo::oauth::OAuthDependencyBuilder builder("drop-events");
  builder.tls = kelvo::oauth::OAuthTlsDisabled{};
  auto dependency = std::move(builder).build();
  const std::string id(dependency->id());
  kelvo::rt::block_on(runtime, dependency->start());
  capture.take("kelvo_oauth::oauth_dependency");

  dependency.reset();
  struct Expected {
    std::uint32_t level;
    std::string text;
  } expected[] = {
      {2, "drop while oauth server running; forcing stop | dependency=\"" + id + "\""},
      {4, "stopping | dependency=\"" + id + "\", phase=\"stop_begin\""},
      {4, "stopped | dependency=\"" + id + "\", phase=\"stopped\""},
  };
  const auto lines = capture.take("kelvo_oauth::oauth_dependency");
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, expected[i].level) << lines[i].text;
    EXPECT_EQ(lines[i].text, "[kelvo_oauth::oauth_dependency] " + expected[i].text);
    EXPECT_EQ(lines[i].logger, "kelvo_oauth::oauth_dependency");
  }
  kelvo::logging::reset_allow_lists();
}

}  // namespace
