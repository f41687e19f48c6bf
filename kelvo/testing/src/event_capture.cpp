/*
 * Collects the events that code under test emits and lets a test query them. A subscriber function
 * renders each event to text and appends it to one list shared by the whole process, while a flag
 * says whether to keep it. Building a capture empties the list and raises the flag, destroying it
 * lowers the flag and empties the list again, and the queries hand out copies taken under the same
 * lock. As this state is global, a second capture built while one is alive empties what the first
 * has gathered.
 */
#include "kelvo/core/testing/event_capture.hpp"

#include <fmt/format.h>

#include <mutex>
#include <type_traits>

namespace kelvo::testing {

namespace {

std::mutex g_mutex;
bool g_recording = false;
std::vector<CapturedEvent> g_events;

// The form used inside a line, where the kind of a value has to stay visible: the text env comes
// out in double quotes, an unsigned 0 as 0u, a signed 0 as 0i, and Display values stay bare.
std::string render_value(const events::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, events::Text>) {
          return "\"" + x.value + "\"";
        } else if constexpr (std::is_same_v<T, events::Display>) {
          return x.value;
        } else if constexpr (std::is_same_v<T, events::ErrorValue>) {
          return x.display;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return fmt::format("{}u", x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return fmt::format("{}i", x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, events::Bytes>) {
          return fmt::format("<{} bytes>", x.value.size());
        } else {
          return "<wide integer>";
        }
      },
      v);
}

// A value as plain text: text values without quotes, numbers without a kind suffix.
std::string plain_value(const events::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, events::Text> || std::is_same_v<T, events::Display>) {
          return x.value;
        } else if constexpr (std::is_same_v<T, events::ErrorValue>) {
          return x.display;
        } else if constexpr (std::is_same_v<T, events::Bytes>) {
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

// The field called message heads the line and the others follow in their own order: a Display
// message "match opened" with an unsigned match_index of 0 gives the line match opened |
// match_index=0u. The stored message uses plain_value, so a message sent as Text is quoted in the
// line but not there.
void record(const events::Event& event) {
  CapturedEvent c{std::string(event.metadata.target), event.metadata.level, {}, {}, {}};
  std::string shown_message;
  std::string rest;
  for (const auto& f : event.fields) {
    if (f.name == "message") {
      c.message = plain_value(f.value);
      shown_message = render_value(f.value);
      continue;
    }
    c.fields.emplace_back(std::string(f.name), plain_value(f.value));
    if (!rest.empty()) rest += ", ";
    rest += fmt::format("{}={}", f.name, render_value(f.value));
  }
  c.line = rest.empty() ? shown_message : shown_message + " | " + rest;
  // All rendering is done by now, so the lock covers just the check and the append.
  std::lock_guard lock(g_mutex);
  if (g_recording) g_events.push_back(std::move(c));
}

}  // namespace

EventCapture::EventCapture() {
  // The destructor leaves the subscriber in place, so later captures find it installed and
  // g_recording alone decides what is kept.
  if (!events::subscriber_installed()) events::install_subscriber(&record, events::Level::Trace);
  events::set_max_level(events::Level::Trace);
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

std::vector<std::string> EventCapture::lines(std::string_view target) const {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> out;
  for (const auto& e : g_events)
    if (e.target == target) out.push_back(e.line);
  return out;
}

std::vector<std::string> EventCapture::core_lines() const {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> out;
  for (const auto& e : g_events)
    if (e.target == "kelvo::kelvo" || e.target == "kelvo::matches" || e.target == "kelvo::ffi")
      out.push_back("[" + e.target + "] " + e.line);
  return out;
}

std::vector<CapturedEvent> EventCapture::with_message(std::string_view message) const {
  std::lock_guard lock(g_mutex);
  std::vector<CapturedEvent> out;
  for (const auto& e : g_events)
    if (e.message == message) out.push_back(e);
  return out;
}

std::vector<CapturedEvent> EventCapture::with_target(std::string_view target) const {
  std::lock_guard lock(g_mutex);
  std::vector<CapturedEvent> out;
  for (const auto& e : g_events)
    if (e.target == target) out.push_back(e);
  return out;
}

// Takes no lock itself: with_target locks g_mutex, and locking a std::mutex twice on one thread is
// undefined behaviour.
std::vector<std::string> EventCapture::messages(std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& e : with_target(target)) out.push_back(e.message);
  return out;
}

// Recording stays on, so a test can drop the events of one phase and go on to the next.
void EventCapture::clear() {
  std::lock_guard lock(g_mutex);
  g_events.clear();
}

}  // namespace kelvo::testing
