/*
 * Turns one event into a line of UTF-8 text and delivers it to every log target in a snapshot of
 * the target list. on_event drops events cheaply first, by an empty list and by target name, and
 * only then renders through FieldCollector. The allow-lists are checked against the rendered text,
 * not the event, so passes_allow_lists depends on the bar and the name=value form that render_line
 * writes; change these together.
 */
#include "logging/dispatcher.hpp"

#include <charconv>
#include <chrono>
#include <type_traits>

#include "kelvo/platform/utf8.hpp"
#include "logging/allow_list.hpp"
#include "logging/registry.hpp"
#include "logging/text.hpp"

namespace ev = ::kelvo::events;

namespace kelvo::ffi::logging {

namespace {
bool starts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.substr(0, prefix.size()) == prefix;
}

// The bare name or a path below it; "ffi_logging_test_x" does not count.
bool is_test_target(std::string_view target) noexcept {
  return target == "ffi_logging_test" || starts_with(target, "ffi_logging_test::");
}

// Writes decimal numbers, so the bytes 1 and 255 become "[1, 255]". Four characters hold the
// longest, "255"; to_chars adds no terminator, hence the append up to r.ptr.
void append_bytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    char buf[4];
    auto r = std::to_chars(buf, buf + sizeof buf, bytes[i]);
    out.append(buf, r.ptr);
  }
  out += ']';
}

template <class Int>
void append_int(std::string& out, Int v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room and its error code is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The kinds whose text is the same in the message and in a field.
template <class T>
void append_common(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
    append_int(out, v);
  } else if constexpr (std::is_same_v<T, __int128>) {
    out += int128_decimal(v);
  } else if constexpr (std::is_same_v<T, unsigned __int128>) {
    out += uint128_decimal(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, ev::Bytes>) {
    append_bytes(out, v.value);
  } else {
    // A new value kind that no branch handles stops the build here instead of being printed as a
    // display text.
    static_assert(std::is_same_v<T, ev::Display>);
    out += v.value;
  }
}
}  // namespace

// Unlike in a field, a text goes in unquoted and an error by its debug text.
void append_message_value(std::string& out, const ev::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>)
          out += float_debug(v);
        else if constexpr (std::is_same_v<T, ev::Text>)
          out += v.value;
        else if constexpr (std::is_same_v<T, ev::ErrorValue>)
          out += v.debug;
        else
          append_common(out, v);
      },
      value);
}

// Texts are quoted here; extract_list_values strips those quotes again when the allow-lists are
// checked.
void append_field_value(std::string& out, const ev::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>)
          out += float_plain(v);
        else if constexpr (std::is_same_v<T, ev::Text>)
          append_quoted(out, v.value);
        else if constexpr (std::is_same_v<T, ev::ErrorValue>)
          out += v.display;
        else
          append_common(out, v);
      },
      value);
}

void FieldCollector::append_message(const ev::Value& value) {
  // Several message fields run together with nothing between them: "a" and "b" give "ab".
  if (!message_) message_.emplace();
  append_message_value(*message_, value);
}

void FieldCollector::record(const ev::Field& field) {
  if (field.name == "message") {
    append_message(field.value);
    return;
  }
  if (field_count_ != 0) fields_ += ", ";
  fields_ += field.name;
  fields_ += '=';
  append_field_value(fields_, field.value);
  ++field_count_;
}

void FieldCollector::append_body(std::string& out) const {
  // An empty message counts as none, so the fields then stand alone without a leading bar.
  if (message_ && !message_->empty()) {
    out += *message_;
    if (field_count_ == 0) return;
    out += " | ";
  }
  out += fields_;
}

std::string render_line(const ev::Event& event) {
  FieldCollector collector;
  for (const auto& f : event.fields) collector.record(f);
  std::string line;
  // Room for the brackets and blank (3) and for " | " (3). It is only an estimate: replacing
  // invalid bytes can lengthen the line.
  line.reserve(event.metadata.target.size() + 3 + (collector.message() ? collector.message()->size() : 0) +
               3 + collector.joined_fields().size());
  line += '[';
  append_shown_target(line, event.metadata.target);
  line += ']';
  const std::size_t before_body = line.size();
  line += ' ';
  collector.append_body(line);
  // With target "t" and no body the line is "[t] ", one longer than before_body, and becomes
  // "[t]".
  if (line.size() == before_body + 1) line.pop_back();  // no body: no blank
  // The host is promised UTF-8; bytes that are not (from display texts, messages or targets) become U+FFFD.
  utf8::make_valid(line);
  return line;
}

bool target_is_reported(std::string_view target) noexcept {
  return starts_with(target, "kelvo::") || starts_with(target, "kelvo_") || is_test_target(target);
}

bool passes_allow_lists(std::string_view target, std::string_view line) {
  // The last condition lets through targets outside "kelvo_"; on_event has already dropped the
  // unreported ones, so it matters to other callers.
  if (starts_with(target, "kelvo::") || starts_with(target, "kelvo_container::") ||
      starts_with(target, "kelvo_ffi::") || is_test_target(target) || !starts_with(target, "kelvo_")) {
    return true;
  }
  std::size_t bar = line.rfind('|');
  std::string_view part =
      bar == std::string_view::npos ? std::string_view() : utf8::trim_white_space(line.substr(bar + 1));
  const auto dependencies = extract_list_values(part, "dependency=");
  const auto components = extract_list_values(part, "component=");
  if (dependencies.empty() && components.empty()) return false;
  // One match in either list is enough. An empty list matches nothing, so with both lists empty
  // these targets stay silent.
  if (!dependencies.empty() && allow_list_matches(*dependency_allow_list(), dependencies)) return true;
  if (!components.empty() && allow_list_matches(*component_allow_list(), components)) return true;
  return false;
}

std::uint64_t wall_clock_ns() noexcept {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // A negative count would turn into a huge number in the unsigned cast below.
  if (since.count() < 0) return 0;
  // Whole seconds and the rest are converted apart: 1.5 s gives 1 * 1,000,000,000 + 500,000,000.
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1'000'000'000ULL +
         static_cast<std::uint64_t>(nanos.count());
}

void LogDispatcher::on_event(const ev::Event& event) {
  auto targets = target_list_snapshot();
  if (targets->empty()) return;
  const ev::Metadata& md = event.metadata;
  if (!target_is_reported(md.target)) return;
  const std::string_view logger = md.module_path.value_or(md.target);
  // Read once, before rendering, so every target gets the same time for the event.
  const std::uint64_t timestamp = wall_clock_ns();
  std::string line = render_line(event);

  std::optional<std::string_view> file;
  std::uint32_t line_number = 0;
  if (md.file != nullptr) {
    file = file_basename(md.file);
    // The line number is kept only along with a file name; otherwise it stays 0.
    if (file) line_number = md.line;
  }
  if (!passes_allow_lists(md.target, line)) return;

  const auto level_index = static_cast<std::uint8_t>(md.level);
  std::string logger_name(logger);
  // render_line has repaired only the line; the logger name comes straight from the metadata and
  // needs its own pass.
  utf8::make_valid(logger_name);
  for (const auto& entry : *targets) {
    // Built anew for each target because the record is moved away on delivery.
    LogRecord record;
    record.level_index = level_index;
    record.logger_name = logger_name;
    record.message = line;
    if (file) record.file_name.emplace(*file);
    record.timestamp_ns = timestamp;
    record.line = line_number;
    entry.target->deliver_if_live(std::move(record));
  }
}

}  // namespace kelvo::ffi::logging
