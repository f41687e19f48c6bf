// The subscriber member that turns events into host log lines and calls the host's log targets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/platform/events.hpp"

namespace kelvo::logging {

// Appends the value text that follows "name=" for a field other than the message.
void append_field_value(std::string& out, const ::kelvo::events::Value& value);
// Appends the text a value adds to the message.
void append_message_value(std::string& out, const ::kelvo::events::Value& value);

// The whole line for an event: "[" shown target "]", then a blank and the body when there is one. The body
// is the message (the values of the fields named "message", in order), " | " and the other fields as
// name=value texts joined by ", " when both exist; otherwise whichever exists (possibly nothing).
std::string render_line(const ::kelvo::events::Event& event);
// The same line, written over `out` (its capacity is kept).
void render_line_into(std::string& out, const ::kelvo::events::Event& event);

// Whether the host may see events of this target at all.
bool target_is_reported(std::string_view target) noexcept;
// Whether an event of this target with this rendered line passes the allow-lists. `fields_only`: the event
// has no message text, so a line without a bar is all fields.
bool passes_allow_lists(std::string_view target, std::string_view line, bool fields_only = false);
// Whether the event carries a message that renders as text (a message field that is not an empty text).
bool has_message_text(const ::kelvo::events::Event& event);

// Nanoseconds since the Unix epoch by the wall clock; 0 before the epoch.
std::uint64_t wall_clock_ns() noexcept;

class LogDispatcher {
 public:
  static void on_event(const ::kelvo::events::Event& event);
};

}  // namespace kelvo::logging
