// The subscriber member that turns events into host log lines and calls the host's log targets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/platform/events.hpp"

namespace kelvo::ffi::logging {

// Gathers one event's values: the message (from fields named "message") and the other fields as
// name=value texts joined by ", ", in the event's order.
class FieldCollector {
 public:
  void record(const ::kelvo::events::Field& field);

  // Appends the debug form of a value to the message, creating it when absent.
  void append_message(const ::kelvo::events::Value& value);

  const std::optional<std::string>& message() const { return message_; }
  const std::string& joined_fields() const { return fields_; }
  std::size_t field_count() const { return field_count_; }

  // Appends the body of the line: the message, " | " and the fields when both exist; otherwise whichever
  // exists (possibly nothing).
  void append_body(std::string& out) const;

 private:
  std::optional<std::string> message_;
  std::string fields_;
  std::size_t field_count_ = 0;
};

// Appends the value text that follows "name=" for a field other than the message.
void append_field_value(std::string& out, const ::kelvo::events::Value& value);
// Appends the text a value adds to the message.
void append_message_value(std::string& out, const ::kelvo::events::Value& value);

// The whole line for an event: "[" shown target "]", then a blank and the body when there is one.
std::string render_line(const ::kelvo::events::Event& event);

// Whether the host may see events of this target at all.
bool target_is_reported(std::string_view target) noexcept;
// Whether an event of this target with this rendered line passes the allow-lists.
bool passes_allow_lists(std::string_view target, std::string_view line);

// Nanoseconds since the Unix epoch by the wall clock; 0 before the epoch.
std::uint64_t wall_clock_ns() noexcept;

class LogDispatcher {
 public:
  static void on_event(const ::kelvo::events::Event& event);
};

}  // namespace kelvo::ffi::logging
