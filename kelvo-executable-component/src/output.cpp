/*
 * Carries a child program's output into the event stream and awaits a component's readiness
 * checks. pump_child_output reads a pipe to its end, cuts the bytes into lines and forwards those
 * that are valid UTF-8, with a level taken from a marker in the text. run_readiness_checks goes
 * through the checks one after another and reports progress through two callbacks.
 */
#include "kelvo/executable_component/output.hpp"

#include <fmt/format.h>

#include <vector>

#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/utf8.hpp"

namespace ev = kelvo::events;

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_executable_component::executable_component";
}

namespace kelvo::components {

// The first match wins, so a line with both " ERROR " and " WARN " is an Error. The spaces belong
// to the marker: "ERROR: x" at the start of a line has none before it and becomes Debug.
events::Level classify_line(std::string_view line) noexcept {
  if (line.find(" ERROR ") != std::string_view::npos) return ev::Level::Error;
  if (line.find(" WARN ") != std::string_view::npos) return ev::Level::Warn;
  if (line.find(" DEBUG ") != std::string_view::npos) return ev::Level::Debug;
  if (line.find(" TRACE ") != std::string_view::npos) return ev::Level::Trace;
  return ev::Level::Debug;
}

void emit_output_line(std::string_view target, const std::string& name, const std::string& line) {
  const ev::Level level = classify_line(line);
  if (!ev::enabled(level)) return;
  const ev::Metadata metadata{target, target, __FILE__, __LINE__, level};
  ev::emit(metadata, {ev::field("component", ev::display(name)), ev::message(line)});
}

void forward_child_output_line(const std::string& name, const std::string& line) {
  emit_output_line(kelvo_module_path, name, line);
}

// The first failed check throws Abort and the later ones are not run. name and checks are
// references, so the caller must keep both alive until the coroutine ends.
awaitable<void> run_readiness_checks(const std::string& name, const std::vector<ReadinessCheck>& checks,
                                     void (*passed)(const std::string& name, const std::string& target),
                                     void (*all_passed)(const std::string& name)) {
  // Without checks neither callback runs, so all_passed is not reported for an empty list.
  if (checks.empty()) co_return;
  for (const auto& check : checks) {
    auto r = co_await check.probe->check(name, check.target, check.timeout_ms);
    if (!r)
      throw Abort(fmt::format("{}: readiness check failed for target {}: {}", name, check.target, r.error()));
    passed(name, check.target);
  }
  all_passed(name);
}

void pump_child_output(std::string name, process::Pipe pipe) {
  std::vector<char> buf(8192);
  std::string line;
  auto emit = [&](std::string& l) {
    if (utf8::is_valid(l)) forward_child_output_line(name, l);
    l.clear();
  };
  // Counts failures in a row: a good read sets it back to 0, and the third failure in succession
  // ends the loop.
  int failures = 0;
  for (;;) {
    long n = pipe.read(buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // a failing read counts as a dropped line; give up when it keeps failing
      line.clear();
      if (++failures >= 3) break;
      continue;
    }
    failures = 0;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        // The rest of the chunk waits in line for the next read: "ab" followed by "c\n" comes out
        // as "abc".
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      // Tested on the joined line, so a "\r\n" split between two reads still loses its "\r".
      if (!line.empty() && line.back() == '\r') line.pop_back();
      emit(line);
      chunk.remove_prefix(nl + 1);
    }
  }
  // Output that ends without a newline still yields its last line.
  if (!line.empty()) emit(line);
  pipe.close();
}

}  // namespace kelvo::components
