/*
 * Follows a container's output and emits it again as events under the component's name.
 * forward_container_logs reads frames until the stream ends, and container_log_line turns each
 * stdout or stderr payload into text or drops it.
 */
#include "kelvo/container/image.hpp"
#include "kelvo/containerized_component/containerized_component.hpp"
#include "kelvo/executable_component/output.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/utf8.hpp"

namespace ev = kelvo::events;

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_containerized_component::containerized_component";

}  // namespace

namespace kelvo::components {

// Invalid UTF-8 is replaced before the trimming. Leading blanks and inner line breaks stay, and a
// payload of white space only gives nullopt.
std::optional<std::string> container_log_line(std::string_view payload) {
  std::string text = container::trim_trailing_whitespace(utf8::to_valid(payload));
  if (text.empty()) return std::nullopt;
  return text;
}

// The parameters are taken by value, so the coroutine frame owns them for as long as the stream is
// followed.
awaitable<void> forward_container_logs(std::shared_ptr<docker::DockerClient> docker, std::string container_id,
                                       std::string name) {
  docker::LogsOptions options;
  options.follow = true;
  options.stdout_stream = true;
  options.stderr_stream = true;
  options.since = 0;
  options.until = 0;
  options.timestamps = false;
  options.tail = "all";
  try {
    auto stream = co_await docker->logs(container_id, options);
    while (auto frame = co_await stream.next()) {
      if (frame->source != docker::LogSource::Stdout && frame->source != docker::LogSource::Stderr) continue;
      if (auto line = container_log_line(frame->payload)) emit_output_line(kelvo_module_path, name, *line);
    }
  } catch (const std::exception& e) {
    // A broken stream ends the forwarding with a warning; the exception does not reach whoever
    // runs the coroutine.
    KELVO_WARN(ev::field("component", ev::display(name)), ev::field("error", ev::display(e.what())),
               ev::message("container log stream error"));
  }
}

}  // namespace kelvo::components
