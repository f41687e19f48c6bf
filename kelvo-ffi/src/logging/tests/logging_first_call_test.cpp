// Which calls set up logging, seen from a process in which nothing logged yet. One test on purpose: the
// subscriber is installed once per process, so the steps must run in this order in a fresh process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo.h"
#include "kelvo/platform/events.hpp"

namespace ev = kelvo::events;

namespace {
std::vector<std::string> g_lines;
void keep(std::uint32_t, const char*, std::uint64_t, const char* message, const char*, std::uint32_t, void*) {
  g_lines.emplace_back(message);
}

TEST(FirstCalls, OnlyTheTriggeringCallsInstallTheSubscriber) {
  ASSERT_FALSE(ev::subscriber_installed()) << "this test needs a process of its own";

  kelvo_remove_log_target(1);
  kelvo_remove_log_target(0);
  kelvo_free_string(nullptr);
  EXPECT_EQ(kelvo_dispatcher_default_logging_target_publish_level(0), 3u);
  EXPECT_NE(kelvo_dispatcher_default_logging_target_logger_name_utf8(), nullptr);
  EXPECT_EQ(kelvo_add_log_target(nullptr, nullptr), 0u);
  EXPECT_FALSE(ev::subscriber_installed()) << "none of these calls sets up logging";
  EXPECT_FALSE(ev::enabled(ev::Level::Error)) << "events cost one load and go nowhere";

  // trace as the very first triggering call: set up at info, then switched to trace
  kelvo_set_log_level(5);
  EXPECT_TRUE(ev::subscriber_installed());
  EXPECT_EQ(ev::max_level(), ev::Level::Trace);

  // the first registration of the process gets id 1 (the null callback above took none)
  EXPECT_EQ(kelvo_add_log_target(&keep, nullptr), 1u);
  EXPECT_EQ(kelvo_add_log_target(&keep, nullptr), 2u);
  kelvo_remove_log_target(2);
  const ev::Metadata md{"kelvo_ffi::healthcheck", std::nullopt, "/x/healthcheck.cpp", 3, ev::Level::Trace};
  ev::emit(md, {ev::message("tcp readiness poll failed")});
  EXPECT_EQ(g_lines, (std::vector<std::string>{"[kelvo_ffi::healthcheck] tcp readiness poll failed"}));

  // later triggers keep the level last set
  kelvo_dispatcher_dependency_allow_json_set("[]");
  kelvo_dispatcher_component_allow_json_set(nullptr);
  EXPECT_EQ(ev::max_level(), ev::Level::Trace);
}
}  // namespace
