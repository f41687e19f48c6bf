/*
 * Collects the settings of a containerized component and turns them into a component whose image
 * is on the daemon. The setters only record values; build() checks them, connects, pulls or builds
 * the image, and moves the collected settings into the component. No container is created here:
 * that waits for the component's start(). Because build() empties the builder, each builder serves
 * one build.
 */
#include <fmt/format.h>

#include "kelvo/container/container.hpp"
#include "kelvo/container/identifier.hpp"
#include "kelvo/container/image.hpp"
#include "kelvo/containerized_component/containerized_component.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_containerized_component::builder";
}

namespace kelvo::components {

namespace ev = kelvo::events;

namespace {

// Pulls the image; when the pull fails but the daemon holds an image of that reference already (built or
// loaded there, or pulled before), that image is used and the failure is a warning. Otherwise the pull's
// abort stands.
awaitable<void> pull_or_use_present(docker::DockerClient& docker, const std::string& name,
                                    const std::string& image, const std::string& platform) {
  // A catch block cannot co_await, so the failure is kept here and the daemon is asked about the
  // image after the handler has ended.
  std::exception_ptr failure;
  std::string text;
  try {
    co_await container::pull_image(docker, name, image, platform);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    text = e.what();
  }
  if (!failure) co_return;
  bool present = false;
  // An inspection that itself fails counts as "not present", so the caller sees the pull's error
  // rather than this one.
  try {
    present = (co_await docker.inspect_image(image)).has_value();
  } catch (const std::exception&) {
    present = false;
  }
  if (!present) std::rethrow_exception(failure);
  KELVO_WARN(ev::field("component", ev::display(name)), ev::field("image", image),
             ev::field("error", ev::display(text)), ev::field("phase", "image_pull_fallback"),
             ev::message("image pull failed, using the image present on the daemon"));
}

}  // namespace

using Builder = ContainerizedComponentBuilder;

Builder::ContainerizedComponentBuilder(std::string_view identifier, ComponentImageSource source)
    : source_(std::move(source)),
      name_(container::unique_container_name("kelvo-containerized-component", identifier)) {}

Builder Builder::from_image(std::string_view identifier, std::string reference) {
  return Builder(identifier, ComponentImageSource{ComponentImageSource::Image{std::move(reference)}});
}
Builder Builder::from_containerfile(std::string_view identifier, std::string text) {
  return Builder(identifier, ComponentImageSource{ComponentImageSource::Containerfile{std::move(text)}});
}

// Callable on an rvalue only, like the setters below: chain on a temporary or use std::move, and
// go on with the returned builder. A single-valued setting such as this one is overwritten by a
// later call.
Builder Builder::with_build_context(std::string dir) && {
  build_context_ = std::move(dir);
  return std::move(*this);
}
Builder Builder::with_image_tag(std::string tag) && {
  image_tag_ = std::move(tag);
  return std::move(*this);
}
Builder Builder::with_platform(std::string platform) && {
  platform_ = std::move(platform);
  return std::move(*this);
}
Builder Builder::with_network(std::string network) && {
  network_ = std::move(network);
  return std::move(*this);
}
// Appends without looking for an earlier entry of the same key, so a repeated key is passed on
// twice, in call order.
Builder Builder::with_env(std::string key, std::string value) && {
  env_.emplace_back(std::move(key), std::move(value));
  return std::move(*this);
}
// Only the value reaches the container's command; container_request drops the name.
Builder Builder::with_runtime_arg(std::string name, std::string value) && {
  runtime_args_.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}
Builder Builder::with_port_mapping(std::uint16_t host_port, std::uint16_t container_port) && {
  port_mappings_.emplace_back(host_port, container_port);
  return std::move(*this);
}
Builder Builder::with_readiness_check(ReadinessCheck check) && {
  readiness_checks_.push_back(std::move(check));
  return std::move(*this);
}
Builder Builder::with_host_mapping(std::string mapping) && {
  host_mappings_.push_back(std::move(mapping));
  return std::move(*this);
}
Builder Builder::with_volume_mapping(std::string host_path, std::string container_path) && {
  volume_mappings_.emplace_back(std::move(host_path), std::move(container_path));
  return std::move(*this);
}

// The coroutine uses the builder's members across its suspensions, so the builder must live until
// it has finished. A temporary does when the call is awaited in the same expression.
awaitable<std::unique_ptr<ContainerizedComponent>> Builder::build(
    std::shared_ptr<docker::DockerContext> context) && {
  const bool from_image = std::holds_alternative<ComponentImageSource::Image>(source_.value);
  // Settings that contradict the image source abort here, before the daemon is contacted.
  if (from_image && build_context_)
    throw Abort(name_ + ": with_build_context has no effect when using from_image");
  if (from_image && image_tag_) throw Abort(name_ + ": with_image_tag has no effect when using from_image");
  // Used for the pull or the build only; the settings handed to the component carry no platform.
  const std::string platform = platform_ ? *platform_ : container::docker_platform();
  if (!context) throw Abort("connect to container runtime: no Docker context");
  std::shared_ptr<docker::DockerClient> docker;
  std::string failure;
  try {
    docker = co_await context->connect();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // One check covers both a thrown error and a connect that yields null; in the latter case
  // nothing follows the colon.
  if (!docker) throw Abort("connect to container runtime: " + failure);

  std::string image;
  if (from_image) {
    image = std::get<ComponentImageSource::Image>(source_.value).reference;
    co_await pull_or_use_present(*docker, name_, image, platform);
  } else {
    const auto& text = std::get<ComponentImageSource::Containerfile>(source_.value).text;
    image = co_await build_image(*docker, name_, text, build_context_, image_tag_, platform);
  }
  // Positional, in the order ContainerSettings declares its members. env_ and runtime_args_ share
  // a type, as do network_ and network_alias_, so swapping either pair would still compile.
  ContainerSettings settings{std::move(image),          std::move(env_),
                             std::move(runtime_args_),  std::move(port_mappings_),
                             std::move(host_mappings_), std::move(volume_mappings_),
                             std::move(network_),       std::move(network_alias_)};
  co_return std::make_unique<ContainerizedComponent>(std::move(name_), std::move(settings),
                                                     std::move(readiness_checks_), std::move(context),
                                                     std::move(docker), std::move(children_));
}

}  // namespace kelvo::components
