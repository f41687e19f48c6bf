// Captures the structured events of a test: the first capture installs the process-wide subscriber (level
// trace); while a capture lives, every event is recorded.
//
// Each event is rendered as "<message> | name=value, ..." with the value's kind visible: text values quoted
// (phase="start_begin"), display values bare (match_name=m, elapsed=1.5s), unsigned integers with a "u"
// suffix (match_index=0u), signed ones with "i", booleans as true/false.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelvo/platform/events.hpp"

namespace kelvo::testing {

struct CapturedEvent {
  std::string target;
  events::Level level;
  std::string line;  // "<message> | fields"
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
  void clear();
};

}  // namespace kelvo::testing
