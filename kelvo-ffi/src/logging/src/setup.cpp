#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "dispatcher.hpp"
#include "kelvo.h"
#include "kelvo/logging/logging.hpp"
#include "kelvo/platform/events.hpp"

namespace ev = ::kelvo::events;

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_ffi::logging";

// Indexed by the host's level minus one.
constexpr std::array<std::string_view, 5> kDirectives = {"error", "warn", "info", "debug", "trace"};
constexpr std::array<std::string_view, 5> kLevelNames = {"Error", "Warn", "Info", "Debug", "Trace"};
constexpr std::string_view kDefaultDirective = "info";

// A directive enables its level and every more severe one, for every target.
std::optional<ev::Level> level_from_directive(std::string_view directive) {
  for (std::size_t i = 0; i < kDirectives.size(); ++i) {
    if (kDirectives[i] == directive) return static_cast<ev::Level>(i);
  }
  return std::nullopt;
}

std::once_flag g_setup;
// Filled once, only when this library's subscriber is the one installed: the right to change the filter.
std::atomic<bool> g_level_control{false};

// The current level index (0..4) and the installed filter change together under this mutex.
std::mutex g_level_mutex;
std::uint8_t g_level_index = 2;
}  // namespace

namespace kelvo::logging {

void init_logging() {
  std::call_once(g_setup, [] {
    const ev::Level initial = *level_from_directive(kDefaultDirective);
    // Fails only when other code installed a subscriber first; then events never reach the dispatcher.
    if (ev::install_subscriber(&LogDispatcher::on_event, initial)) g_level_control.store(true);
  });
}

}  // namespace kelvo::logging

extern "C" KELVO_API void kelvo_set_log_level(KelvoLogLevel level) {
  try {
    kelvo::logging::init_logging();
    // Only 1..5 name a level; any other value is ignored.
    if (level < 1 || level > kDirectives.size()) return;
    const std::size_t index = level - 1;
    if (g_level_control.load()) {
      std::lock_guard lock(g_level_mutex);
      g_level_index = static_cast<std::uint8_t>(index);
      if (auto filter = level_from_directive(kDirectives[g_level_index])) ev::set_max_level(*filter);
    }
    KELVO_EVENT_TO(ev::Level::Info, "kelvo::ffi",
                   ev::field("kelvo_log_level", ev::display(std::string(kLevelNames[index]))),
                   ev::message("kelvo log level set"));
  } catch (...) {
  }
}
