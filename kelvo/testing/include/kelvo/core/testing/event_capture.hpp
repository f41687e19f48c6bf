// Captures the structured events of a test: the first capture installs the process-wide subscriber (level
// trace); while a capture lives, every event is recorded.
//
// Each event is kept with its message and fields as plain text (text values without quotes, numbers in
// decimal), and rendered as one line "<message> | name=value, ..." with the value's kind visible: text
// values quoted (phase="start_begin"), display values bare (match_name=m, elapsed=1.5s), unsigned integers
// with a "u" suffix (match_index=0u), signed ones with "i", booleans as true/false.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/platform/events.hpp"

namespace kelvo::testing {

struct CapturedEvent {
  std::string target;
  events::Level level;
  std::string line;  // "<message> | fields"
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // every field but the message, in order

  std::optional<std::string> field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return std::nullopt;
  }
};

class EventCapture {
 public:
  EventCapture();
  ~EventCapture();
  EventCapture(const EventCapture&) = delete;
  EventCapture& operator=(const EventCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // Lines of the events with exactly this target.
  std::vector<std::string> lines(std::string_view target) const;
  // Lines of the events whose target is one of the core's (kelvo::kelvo, kelvo::matches, kelvo::ffi), each
  // prefixed with its target in brackets: "[kelvo::matches] starting | ...".
  std::vector<std::string> core_lines() const;
  // The events with exactly this message, or this target, in order.
  std::vector<CapturedEvent> with_message(std::string_view message) const;
  std::vector<CapturedEvent> with_target(std::string_view target) const;
  // The messages of the events with exactly this target, in order.
  std::vector<std::string> messages(std::string_view target) const;
  void clear();
};

}  // namespace kelvo::testing
