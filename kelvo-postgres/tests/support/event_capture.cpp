#include "event_capture.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace kelvo::postgres::testing {
namespace {
namespace ev = kelvo::events;

std::mutex g_mutex;
std::vector<CapturedEvent> g_events;
bool g_recording = false;

std::string render(const ev::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ev::Text> || std::is_same_v<T, ev::Display>) {
          return x.value;
        } else if constexpr (std::is_same_v<T, ev::ErrorValue>) {
          return x.display;
        } else if constexpr (std::is_same_v<T, ev::Bytes>) {
          return "<bytes>";
        } else if constexpr (std::is_same_v<T, __int128> || std::is_same_v<T, unsigned __int128>) {
          return std::to_string(static_cast<long long>(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

void record(const ev::Event& e) {
  CapturedEvent c;
  c.target = std::string(e.metadata.target);
  c.level = e.metadata.level;
  for (const auto& f : e.fields) {
    if (f.name == "message") {
      c.message = render(f.value);
    } else {
      c.fields[std::string(f.name)] = render(f.value);
    }
  }
  std::lock_guard lock(g_mutex);
  if (g_recording) g_events.push_back(std::move(c));
}

}  // namespace

EventCapture::EventCapture() {
  ev::install_subscriber(record, ev::Level::Trace);
  ev::set_max_level(ev::Level::Trace);
  std::lock_guard lock(g_mutex);
  g_events.clear();
  g_recording = true;
}

EventCapture::~EventCapture() {
  std::lock_guard lock(g_mutex);
  g_recording = false;
  g_events.clear();
}

std::vector<CapturedEvent> EventCapture::events() const {
  std::lock_guard lock(g_mutex);
  return g_events;
}

std::vector<CapturedEvent> EventCapture::with_message(const std::string& message) const {
  std::vector<CapturedEvent> out;
  for (auto& e : events()) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

std::vector<CapturedEvent> EventCapture::with_target(const std::string& target) const {
  std::vector<CapturedEvent> out;
  for (auto& e : events()) {
    if (e.target == target) out.push_back(e);
  }
  return out;
}

std::vector<std::string> EventCapture::messages(const std::string& target) const {
  std::vector<std::string> out;
  for (auto& e : with_target(target)) out.push_back(e.message);
  return out;
}

}  // namespace kelvo::postgres::testing
