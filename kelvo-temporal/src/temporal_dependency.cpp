// The Temporal dependency's own steps (the lifecycle is the dependency base's): the container, a readiness
// wait of at most 30 s, and the builder.
#include "kelvo/temporal/temporal_dependency.hpp"

#include <algorithm>
#include <chrono>

#include <optional>

#include <fmt/format.h>

#include "kelvo/container/identifier.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/runtime.hpp"
#include "kelvo/temporal/container_impl.hpp"
#include "kelvo/temporal/healthcheck.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_temporal::temporal_dependency";
}

namespace kelvo::temporal {
namespace {

namespace asio = boost::asio;
namespace ev = kelvo::events;
constexpr std::chrono::seconds kReadinessBudget{30};
constexpr std::chrono::milliseconds kPollInterval{100};

}  // namespace

// The base is initialised first but takes just the id and the children out of `parts`, so the
// other fields are still intact for the members below.
TemporalDependency::TemporalDependency(Parts parts)
    : DependencyBase({kelvo_module_path, "started", "restarting temporal container"}, std::move(parts.id),
                     std::move(parts.children)),
      image_name_(std::move(parts.image_name)),
      image_tag_(std::move(parts.image_tag)),
      container_name_(std::move(parts.container_name)),
      container_(std::move(parts.container)),
      readiness_probe_(std::move(parts.readiness_probe)),
      grpc_port_(parts.grpc_port),
      ui_port_(parts.ui_port) {}

TemporalDependency::~TemporalDependency() {
  // Has to be called here and not left to the base's destructor: by then `container_` would be
  // destroyed and a virtual call would no longer reach this class's `stop_container`.
  stop_on_drop();
}

std::string TemporalDependency::effective_container_name() const {
  // The id already has a unique suffix from `build()`, so default names differ between
  // dependencies; a configured name is used as it stands. Either way the name is the same at every
  // start of one object.
  return container_name_ ? *container_name_ : container::slugify(id());
}

awaitable<void> TemporalDependency::start_container() {
  co_await container_->start(grpc_port_, ui_port_, image_name_, image_tag_, effective_container_name());
}

awaitable<void> TemporalDependency::stop_container() {
  co_await container_->stop();
}

awaitable<void> TemporalDependency::wait_ready() {
  ProbeWait wait(kelvo_module_path, std::string(id()), "Temporal", "temporal did not become ready",
                 "temporal grpc endpoint not ready yet",
                 ev::field("reason", "temporal grpc endpoint not available yet"), kReadinessBudget,
                 kPollInterval);
  // The endpoint goes in as a callable because it is none until the container layer has an
  // address, and each poll has to read it afresh.
  co_await wait_until_probe_passes(
      *readiness_probe_, [this] { return container_->grpc_endpoint(); }, std::move(wait));
}

awaitable<void> TemporalDependency::soft_reset() {
  if (running()) {
    KELVO_WARN(ev::field("dependency", std::string(id())),
               ev::message("soft reset skipped: no reset primitive without a temporal client"));
  }
  // With no `co_await` in the body, this statement is what makes the function a coroutine.
  co_return;
}

// Moves the container layer, the probe and the children out of the builder, so a builder is good
// for one dependency.
std::unique_ptr<TemporalDependency> TemporalDependencyBuilder::build() {
  TemporalDependency::Parts parts;
  parts.id = container::unique_container_name("kelvo-temporal", identifier_);
  parts.image_name = image_name_.value_or(std::string(default_image_name));
  parts.image_tag = image_tag_.value_or(std::string(default_image_tag));
  // `value_or` falls back only when no port was set: an explicit 0 stays 0 and lets the daemon
  // choose, it does not become 7233.
  parts.grpc_port = grpc_port_.value_or(default_grpc_port);
  parts.ui_port = ui_port_.value_or(default_ui_port);
  parts.container_name = container_name_;
  if (container_) {
    parts.container = std::move(container_);
  } else {
    // Checked only for the default layer; a layer given by the caller needs no Docker context, and
    // the builder's network name is not passed to it.
    if (!docker_)
      throw Abort(fmt::format("[Temporal-{}] no Docker context to start the container with", parts.id));
    parts.container = std::make_unique<TemporalContainerImpl>(docker_, network_name_, parts.id);
  }
  parts.readiness_probe = probe_ ? std::move(probe_) : std::make_unique<TemporalReadinessProbe>();
  parts.children = std::move(children_);
  return std::make_unique<TemporalDependency>(std::move(parts));
}

}  // namespace kelvo::temporal
