// Records the events of the process for tests: each with its target, level, message and fields (values as
// text; text values without quotes).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/platform/events.hpp"

namespace kelvo::postgres::testing {

struct CapturedEvent {
  std::string target;
  kelvo::events::Level level;
  std::string message;
  std::map<std::string, std::string> fields;
  std::optional<std::string> field(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  }
};

class EventCapture {
 public:
  // Starts recording (installing the process's subscriber at debug level on first use) and forgets what
  // was recorded before.
  EventCapture();
  ~EventCapture();
  std::vector<CapturedEvent> events() const;
  // The events with this message, in order.
  std::vector<CapturedEvent> with_message(const std::string& message) const;
  std::vector<CapturedEvent> with_target(const std::string& target) const;
  // The messages of events of a target, in order.
  std::vector<std::string> messages(const std::string& target) const;
};

}  // namespace kelvo::postgres::testing
