// Structured events: a level, a target, an optional module path, the call site and ordered typed fields.
//
// One process-wide subscriber receives every event whose level passes the process-wide level check. Until a
// subscriber is installed the check fails for every level, so an event costs one atomic load and nothing
// else.
//
// Use at a call site, after declaring the module path of the translation unit:
//
//   namespace { constexpr std::string_view kelvo_module_path = "kelvo::matches"; }
//   KELVO_INFO(ev::field("match_name", ev::display(name)), ev::field("phase", "start_begin"),
//              ev::message("starting"));
//   KELVO_EVENT_TO(::kelvo::events::Level::Warn, "kelvo::ffi", ev::message("..."));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelvo::events {

// Error is the most severe. The numeric value is the host's level index (host level = index + 1).
enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// A text value: rendered between double quotes with escapes.
struct Text {
  std::string value;
};
// A value given in display (or debug) form: rendered bare.
struct Display {
  std::string value;
};
// An error value: its display text as a field, its debug form when it is the message.
struct ErrorValue {
  std::string display;
  std::string debug;
};
struct Bytes {
  std::vector<std::uint8_t> value;
};

using Value = std::variant<double, std::int64_t, std::uint64_t, __int128, unsigned __int128, bool, Text,
                           Bytes, ErrorValue, Display>;

struct Field {
  std::string_view name;  // call sites pass literals; the name must outlive the emit call
  Value value;
};

struct Metadata {
  std::string_view target;
  std::optional<std::string_view> module_path;
  const char* file;  // may be null
  std::uint32_t line;
  Level level;
};

struct Event {
  const Metadata& metadata;
  std::span<const Field> fields;
};

using Subscriber = void (*)(const Event&);

namespace detail {
// -1: nothing enabled (no subscriber); otherwise the least severe enabled level index.
extern std::atomic<int> max_level;
}  // namespace detail

inline bool enabled(Level level) noexcept {
  return static_cast<int>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

// Installs the process-wide subscriber. Returns false, changing nothing, when one is installed already.
bool install_subscriber(Subscriber subscriber, Level initial_level) noexcept;
bool subscriber_installed() noexcept;
// Replaces the level filter; every call site sees the new level at its next event. No effect before install.
void set_max_level(Level level) noexcept;
std::optional<Level> max_level() noexcept;

// Delivers an event to the subscriber (when one is installed and the level passes).
void emit(const Metadata& metadata, std::initializer_list<Field> fields) noexcept;
void emit(const Metadata& metadata, std::span<const Field> fields) noexcept;

// --- field constructors ---------------------------------------------------------------------------------
inline Display display(std::string s) {
  return Display{std::move(s)};
}
inline Text text(std::string s) {
  return Text{std::move(s)};
}
inline ErrorValue error_value(std::string display, std::string debug) {
  return ErrorValue{std::move(display), std::move(debug)};
}

// The duration text form used for every `elapsed` field: 1.5s, 2s, 1.25ms, 3µs, 0ns.
std::string format_duration(std::chrono::nanoseconds d);
inline Display duration(std::chrono::nanoseconds d) {
  return Display{format_duration(d)};
}
// Elapsed time between two monotonic readings; zero when `later` is the smaller one.
template <class Clock>
Display elapsed(typename Clock::time_point earlier, typename Clock::time_point later) {
  auto d = later > earlier ? std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier)
                           : std::chrono::nanoseconds{0};
  return duration(d);
}

inline Field field(std::string_view name, Value v) {
  return Field{name, std::move(v)};
}
// Plain text fields (quoted); string literals and std::string both land here.
inline Field field(std::string_view name, const char* s) {
  return Field{name, Text{std::string(s)}};
}
inline Field field(std::string_view name, std::string_view s) {
  return Field{name, Text{std::string(s)}};
}
inline Field field(std::string_view name, const std::string& s) {
  return Field{name, Text{s}};
}
inline Field field(std::string_view name, std::uint64_t v) {
  return Field{name, v};
}
inline Field field(std::string_view name, unsigned int v) {
  return Field{name, std::uint64_t{v}};
}
inline Field field(std::string_view name, unsigned long long v) {
  return Field{name, std::uint64_t(v)};
}
inline Field field(std::string_view name, std::int64_t v) {
  return Field{name, v};
}
inline Field field(std::string_view name, int v) {
  return Field{name, std::int64_t{v}};
}
inline Field field(std::string_view name, bool v) {
  return Field{name, v};
}
inline Field field(std::string_view name, double v) {
  return Field{name, v};
}
// The event's message, given in display form (the usual case of a formatted message).
inline Field message(std::string s) {
  return Field{"message", Display{std::move(s)}};
}

}  // namespace kelvo::events

// Emits an event at `level` with `target`; the translation unit's `kelvo_module_path` is the module path.
#define KELVO_EVENT_TO(level, target, ...)                                                                \
  do {                                                                                                    \
    if (::kelvo::events::enabled(level)) {                                                                \
      static const ::kelvo::events::Metadata kelvo_event_metadata_{(target), kelvo_module_path, __FILE__, \
                                                                   __LINE__, (level)};                    \
      ::kelvo::events::emit(kelvo_event_metadata_, {__VA_ARGS__});                                        \
    }                                                                                                     \
  } while (0)

// Emits an event whose target is the translation unit's module path.
#define KELVO_EVENT(level, ...) KELVO_EVENT_TO(level, kelvo_module_path, __VA_ARGS__)
#define KELVO_ERROR(...) KELVO_EVENT(::kelvo::events::Level::Error, __VA_ARGS__)
#define KELVO_WARN(...) KELVO_EVENT(::kelvo::events::Level::Warn, __VA_ARGS__)
#define KELVO_INFO(...) KELVO_EVENT(::kelvo::events::Level::Info, __VA_ARGS__)
#define KELVO_DEBUG(...) KELVO_EVENT(::kelvo::events::Level::Debug, __VA_ARGS__)
#define KELVO_TRACE(...) KELVO_EVENT(::kelvo::events::Level::Trace, __VA_ARGS__)
