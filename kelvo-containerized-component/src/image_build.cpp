/*
 * Builds a container image from Containerfile text through the Docker engine and returns its tag.
 * The optional context directory is resolved and packed with the text into an in-memory archive,
 * which is sent to the daemon. The reply stream is then read to its end, since a failing build
 * step is reported inside it. Output lines become debug events, and Docker errors from the request
 * or the stream end in an Abort that names the component.
 */
#include <fmt/format.h>

#include <boost/json.hpp>

#include "kelvo/container/identifier.hpp"
#include "kelvo/container/image.hpp"
#include "kelvo/containerized_component/builder.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"

namespace ev = kelvo::events;
namespace json = boost::json;

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_containerized_component::builder";
}

namespace kelvo::components {

awaitable<std::string> build_image(docker::DockerClient& docker, const std::string& name,
                                   const std::string& containerfile,
                                   const std::optional<std::string>& build_context,
                                   const std::optional<std::string>& image_tag, const std::string& platform) {
  std::optional<std::filesystem::path> dir;
  if (build_context) dir = resolve_build_context_dir(*build_context);
  // Without a configured tag the slug of the component name serves; the caller gets back whichever
  // was chosen.
  const std::string tag = image_tag ? *image_tag : container::slugify(name);
  KELVO_DEBUG(ev::field("component", ev::display(name)), ev::field("image", tag),
              ev::field("phase", "image_build_begin"), ev::message("building container image"));
  // With no context directory the archive holds the Containerfile alone.
  std::string archive = build_context_archive(containerfile, dir, name);

  docker::BuildOptions options;
  // Must match the entry name that build_context_archive gives the generated Containerfile; the
  // context may hold a Dockerfile of its own.
  options.dockerfile = ".kelvo.Dockerfile";
  options.tags = {tag};
  options.rm = true;
  // a failed build leaves no intermediate container behind
  options.forcerm = true;
  options.platform = platform;

  try {
    auto stream = co_await docker.build_image(options, std::move(archive));
    while (auto message = co_await stream.next()) {
      const json::object& m = *message;
      const json::object* detail = nullptr;
      if (auto* d = m.if_contains("errorDetail"); d && d->is_object()) detail = &d->as_object();
      if (detail != nullptr) {
        if (auto* msg = detail->if_contains("message"); msg && msg->is_string()) {
          // Thrown as a DockerError so that the handler below gives it the same prefix as a failed
          // request.
          throw docker::DockerError(0, docker::stream_error_text(std::string(msg->as_string())));
        }
      }
      if (auto* s = m.if_contains("stream"); s && s->is_string()) {
        std::string text = container::trim_trailing_whitespace(std::string_view(s->as_string()));
        // A chunk that holds only line ends is trimmed to nothing and not logged.
        if (!text.empty()) {
          KELVO_DEBUG(ev::field("component", ev::display(name)), ev::field("text", text),
                      ev::field("phase", "image_build_stream"), ev::message("image build output line"));
        }
      }
      if (detail != nullptr) throw Abort(fmt::format("{}: image build error: ", name));
    }
  } catch (const docker::DockerError& e) {
    throw Abort(fmt::format("{}: image build failed: {}", name, e.what()));
  }
  KELVO_DEBUG(ev::field("component", ev::display(name)), ev::field("image", tag),
              ev::field("phase", "image_build_done"), ev::message("container image built"));
  co_return tag;
}

}  // namespace kelvo::components
