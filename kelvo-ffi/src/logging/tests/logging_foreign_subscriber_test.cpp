// When other code installed the process's subscriber first, setting up logging changes nothing: the level
// stays where that code put it and the host's targets receive nothing. One test: it needs a fresh process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatcher.hpp"
#include "kelvo.h"
#include "kelvo/logging/logging.hpp"
#include "kelvo/platform/events.hpp"

namespace ev = kelvo::events;

namespace {
std::vector<std::string> g_foreign;  // what the foreign subscriber rendered
int g_host_calls = 0;

void foreign(const ev::Event& event) {
  g_foreign.push_back(kelvo::logging::render_line(event));
}
void host(std::uint32_t, const char*, std::uint64_t, const char*, const char*, std::uint32_t, void*) {
  ++g_host_calls;
}

TEST(ForeignSubscriber, LoggingSetUpKeepsOutOfItsWay) {
  ASSERT_TRUE(ev::install_subscriber(&foreign, ev::Level::Warn)) << "this test needs a process of its own";
  kelvo::logging::init_logging();
  const std::uint64_t id = kelvo_add_log_target(&host, nullptr);
  EXPECT_EQ(id, 1u);

  kelvo_set_log_level(5);
  EXPECT_EQ(ev::max_level(), ev::Level::Warn) << "without the level control the filter stays";
  EXPECT_TRUE(g_foreign.empty()) << "the info event of the call is below the foreign level";

  ev::set_max_level(ev::Level::Info);
  kelvo_set_log_level(1);
  EXPECT_EQ(ev::max_level(), ev::Level::Info);
  EXPECT_EQ(g_foreign,
            (std::vector<std::string>{"[kelvo::ffi] kelvo log level set | kelvo_log_level=Error"}));
  EXPECT_EQ(g_host_calls, 0);
  kelvo_remove_log_target(id);
}
}  // namespace
