#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "event_capture.hpp"
#include "kelvo/executable_component/output.hpp"

namespace c = kelvo::components;
namespace ev = kelvo::events;
using kelvo::testing::EventCapture;

TEST(OutputMarkers, LevelFromFirstMarkerFound) {
  struct Case {
    const char* line;
    ev::Level level;
  } cases[] = {
      {"2024-01-01 ERROR boom", ev::Level::Error},
      {"12:00 WARN disk", ev::Level::Warn},
      {"x DEBUG y", ev::Level::Debug},
      {"x TRACE y", ev::Level::Trace},
      {"x INFO y", ev::Level::Debug},
      {"WARN at start", ev::Level::Debug},
      {"x [WARN] y", ev::Level::Debug},
      {"x warn y", ev::Level::Debug},
      {"a WARN b ERROR c", ev::Level::Error},
      {"ends with ERROR", ev::Level::Debug},
      {"", ev::Level::Debug},
  };
  for (const auto& k : cases) EXPECT_EQ(c::classify_line(k.line), k.level) << k.line;
}

namespace {
std::vector<kelvo::testing::CapturedEvent> pump(const std::string& bytes) {
  EventCapture::instance().clear();
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    // several writes, so that lines are split across reads
    std::size_t off = 0;
    while (off < bytes.size()) {
      std::size_t n = std::min<std::size_t>(5000, bytes.size() - off);
      EXPECT_EQ(::write(fds[1], bytes.data() + off, n), static_cast<ssize_t>(n));
      off += n;
    }
    ::close(fds[1]);
  });
  c::pump_child_output("comp-abc123", kelvo::process::Pipe(fds[0]));
  writer.join();
  return EventCapture::instance().events("kelvo_executable_component::executable_component");
}
}  // namespace

TEST(ChildOutputPump, LineEndsEmptyLinesAndInvalidUtf8) {
  auto evs = pump("INFO ready\r\n\nx ERROR y\nbad \xff\xfe line\nafter\nlast\r");
  std::vector<std::string> msgs;
  for (const auto& e : evs) msgs.push_back(e.message);
  EXPECT_EQ(msgs, (std::vector<std::string>{"INFO ready", "", "x ERROR y", "after", "last\r"}));
  ASSERT_EQ(evs.size(), 5u);
  EXPECT_EQ(evs[0].level, ev::Level::Debug);
  EXPECT_EQ(evs[2].level, ev::Level::Error);
  EXPECT_EQ(evs[0].field("component"), "comp-abc123");
}

TEST(ChildOutputPump, LongLineCollectedAcrossReads) {
  std::string longline(30000, 'a');
  auto evs = pump(longline + "\nshort\n");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].message, longline);
  EXPECT_EQ(evs[1].message, "short");
}
