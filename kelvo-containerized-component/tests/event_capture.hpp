// Captures every event of the test process as (level, target, message, fields) for assertions.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kelvo/platform/events.hpp"

namespace kelvo::testing {

// Holds its own copies of the texts, so it stays valid after the event is gone.
struct CapturedEvent {
  events::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // name, value text (text values unquoted)
  // Returns the first field of that name. A missing one gives a fixed text, so a test comparison
  // fails instead of throwing.
  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return "<absent>";
  }
};

class EventCapture {
 public:
  // The first call installs the subscriber, so events emitted before it are not recorded.
  static EventCapture& instance() {
    static EventCapture c;
    return c;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Returns copies made under the lock, so a caller can go through them while new events arrive. A
  // prefix takes in a family of targets: kelvo_containerized_component also matches
  // kelvo_containerized_component::builder.
  std::vector<CapturedEvent> events(std::string_view target_prefix = "") {
    std::lock_guard lock(mu_);
    std::vector<CapturedEvent> out;
    for (const auto& e : events_)
      if (e.target.starts_with(target_prefix)) out.push_back(e);
    return out;
  }
  std::vector<std::string> messages(std::string_view target_prefix = "") {
    std::vector<std::string> out;
    // events takes the lock itself; holding it here as well would lock a non-recursive mutex
    // twice.
    for (const auto& e : events(target_prefix)) out.push_back(e.message);
    return out;
  }

 private:
  // Level Trace lets the debug events through that tests look for.
  EventCapture() { events::install_subscriber(&EventCapture::on_event, events::Level::Trace); }
  // Gives the value as plain text, trying one kind after the other: the number 7 gives 7, a bool
  // gives true or false, and a kind not listed gives a fixed text.
  static std::string text_of(const events::Value& v) {
    if (auto* d = std::get_if<events::Display>(&v)) return d->value;
    if (auto* t = std::get_if<events::Text>(&v)) return t->value;
    if (auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
    if (auto* e = std::get_if<events::ErrorValue>(&v)) return e->display;
    return "<value>";
  }
  static void on_event(const events::Event& e) {
    CapturedEvent c{e.metadata.level, std::string(e.metadata.target), {}, {}};
    for (const auto& f : e.fields) {
      if (f.name == "message")
        c.message = text_of(f.value);
      else
        c.fields.emplace_back(std::string(f.name), text_of(f.value));
    }
    // A static function has no object of its own, so it goes through instance. The texts are
    // converted before the lock is taken, which keeps it short.
    auto& self = instance();
    std::lock_guard lock(self.mu_);
    self.events_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<CapturedEvent> events_;
};

}  // namespace kelvo::testing
