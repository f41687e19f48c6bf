#include "dispatcher.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <type_traits>

#include "allow_list.hpp"
#include "kelvo/platform/utf8.hpp"
#include "registry.hpp"
#include "text.hpp"

namespace ev = ::kelvo::events;

namespace kelvo::logging {

namespace {
bool starts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.substr(0, prefix.size()) == prefix;
}

bool is_test_target(std::string_view target) noexcept {
  return target == "ffi_logging_test" || starts_with(target, "ffi_logging_test::");
}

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
    append_int128(out, v);
  } else if constexpr (std::is_same_v<T, unsigned __int128>) {
    append_uint128(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, ev::Bytes>) {
    append_bytes(out, v.value);
  } else {
    static_assert(std::is_same_v<T, ev::Display>);
    out += v.value;
  }
}

// The texts of one delivery: as rendered, and the copy handed to a target that is not the last (each
// target has texts of its own: a callback may overwrite what it is given). Each thread reuses one set; a
// delivery that starts while the thread's set is in use (a callback that logs) takes a set of its own, so
// the texts the outer callback holds stay unchanged.
struct LineBuffers {
  std::string line;
  std::string logger;
  std::string file;
  std::string line_copy;
  std::string logger_copy;
  std::string file_copy;
};

// Beyond this, a thread's buffers are released after the delivery instead of kept.
constexpr std::size_t kKeptCapacity = 64 * 1024;

thread_local bool t_buffers_busy = false;
// Set when the thread's buffers are destroyed at thread exit; later events on the thread use their own.
thread_local bool t_buffers_gone = false;
struct ThreadBuffers {
  LineBuffers buffers;
  ThreadBuffers() = default;
  ThreadBuffers(const ThreadBuffers&) = delete;
  ThreadBuffers& operator=(const ThreadBuffers&) = delete;
  ~ThreadBuffers() { t_buffers_gone = true; }
};
thread_local ThreadBuffers t_buffers;

class BufferLease {
 public:
  BufferLease() {
    if (!t_buffers_busy && !t_buffers_gone) {
      buffers_ = &t_buffers.buffers;
      t_buffers_busy = true;
    }
  }
  ~BufferLease() {
    if (buffers_ != &own_) {
      LineBuffers& b = *buffers_;
      for (std::string* s : {&b.line, &b.logger, &b.file, &b.line_copy, &b.logger_copy, &b.file_copy})
        if (s->capacity() > kKeptCapacity) std::string().swap(*s);
      t_buffers_busy = false;
    }
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  LineBuffers& buffers() noexcept { return *buffers_; }

 private:
  LineBuffers own_;
  LineBuffers* buffers_ = &own_;
};
}  // namespace

void append_message_value(std::string& out, const ev::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>)
          append_float_debug(out, v);
        else if constexpr (std::is_same_v<T, ev::Text>)
          out += v.value;
        else if constexpr (std::is_same_v<T, ev::ErrorValue>)
          out += v.debug;
        else
          append_common(out, v);
      },
      value);
}

void append_field_value(std::string& out, const ev::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>)
          append_float_plain(out, v);
        else if constexpr (std::is_same_v<T, ev::Text>)
          append_quoted(out, v.value);
        else if constexpr (std::is_same_v<T, ev::ErrorValue>)
          out += v.display;
        else
          append_common(out, v);
      },
      value);
}

void render_line_into(std::string& line, const ev::Event& event) {
  line.clear();
  line += '[';
  append_shown_target(line, event.metadata.target);
  line += ']';
  line += ' ';
  const std::size_t body = line.size();
  // The message first (a field named "message" may stand anywhere), then the other fields in their order.
  std::size_t other_fields = 0;
  for (const auto& f : event.fields) {
    if (f.name == "message") {
      append_message_value(line, f.value);
    } else {
      ++other_fields;
    }
  }
  if (other_fields != 0) {
    if (line.size() != body) line += " | ";
    bool first = true;
    for (const auto& f : event.fields) {
      if (f.name == "message") continue;
      if (!first) line += ", ";
      first = false;
      line += f.name;
      line += '=';
      append_field_value(line, f.value);
    }
  }
  if (line.size() == body) line.pop_back();  // no body: no blank
  // The host is promised UTF-8; bytes that are not (from display texts, messages or targets) become U+FFFD.
  utf8::make_valid(line);
}

bool has_message_text(const ev::Event& event) {
  for (const auto& f : event.fields) {
    if (f.name != "message") continue;
    const auto* text = std::get_if<ev::Text>(&f.value);
    if (text == nullptr || !text->value.empty()) return true;
  }
  return false;
}

std::string render_line(const ev::Event& event) {
  std::string line;
  render_line_into(line, event);
  return line;
}

bool target_is_reported(std::string_view target) noexcept {
  return starts_with(target, "kelvo::") || starts_with(target, "kelvo_") || is_test_target(target);
}

bool passes_allow_lists(std::string_view target, std::string_view line, bool fields_only) {
  if (starts_with(target, "kelvo::") || starts_with(target, "kelvo_container::") ||
      starts_with(target, "kelvo_ffi::") || is_test_target(target) || !starts_with(target, "kelvo_")) {
    return true;
  }
  std::size_t bar = line.rfind('|');
  std::string_view part =
      bar == std::string_view::npos ? std::string_view() : utf8::trim_white_space(line.substr(bar + 1));
  if (bar == std::string_view::npos && fields_only) {
    // An event without a message renders its fields alone, with no bar before them.
    const std::size_t body = line.find("] ");
    if (body != std::string_view::npos) part = utf8::trim_white_space(line.substr(body + 2));
  }
  const auto dependencies = extract_list_values(part, "dependency=");
  const auto components = extract_list_values(part, "component=");
  if (dependencies.empty() && components.empty()) return false;
  if (!dependencies.empty() && allow_list_matches(*dependency_allow_list(), dependencies)) return true;
  if (!components.empty() && allow_list_matches(*component_allow_list(), components)) return true;
  return false;
}

std::uint64_t wall_clock_ns() noexcept {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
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
  const std::uint64_t timestamp = wall_clock_ns();
  BufferLease lease;
  LineBuffers& b = lease.buffers();
  render_line_into(b.line, event);

  std::optional<std::string_view> file;
  std::uint32_t line_number = 0;
  if (md.file != nullptr) {
    file = file_basename(md.file);
    if (file) line_number = md.line;
  }
  if (!passes_allow_lists(md.target, b.line, !has_message_text(event))) return;

  b.logger.assign(logger);
  utf8::make_valid(b.logger);
  if (file) b.file.assign(*file);
  LogLine rendered;
  rendered.level_index = static_cast<std::uint8_t>(md.level);
  rendered.logger_name = &b.logger;
  rendered.message = &b.line;
  rendered.file_name = file ? &b.file : nullptr;
  rendered.timestamp_ns = timestamp;
  rendered.line = line_number;
  // Every target but the last gets a fresh copy; the last gets the rendered texts themselves.
  LogLine copy = rendered;
  copy.logger_name = &b.logger_copy;
  copy.message = &b.line_copy;
  copy.file_name = file ? &b.file_copy : nullptr;
  for (std::size_t k = 0; k < targets->size(); ++k) {
    if (k + 1 == targets->size()) {
      (*targets)[k].target->deliver_if_live(rendered);
      break;
    }
    b.logger_copy.assign(b.logger);
    b.line_copy.assign(b.line);
    if (file) b.file_copy.assign(b.file);
    (*targets)[k].target->deliver_if_live(copy);
  }
}

}  // namespace kelvo::logging
