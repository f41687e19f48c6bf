/*
 * Assembles a LocalStack container dependency from builder settings and supplies its life-cycle
 * steps: starting and stopping the container, waiting for the probe, creating the declared
 * resources and emptying the queues. The steps share maps_, which after_ready has filled and from
 * which soft_reset takes the queue URLs to purge. The endpoint is asked of container_ again in the
 * steps that need it, so no copy here can go stale after a restart.
 */
#include "kelvo/localstack/localstack_dependency.hpp"

#include <fmt/format.h>

#include <optional>

#include "kelvo/container/identifier.hpp"
#include "kelvo/localstack/healthcheck.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_localstack::localstack_dependency";
}

namespace kelvo::localstack {
namespace ev = kelvo::events;
using namespace std::chrono_literals;

std::unique_ptr<LocalstackDependency> LocalstackDependencyBuilder::build() && {
  std::string id = container::unique_container_name("kelvo-localstack", identifier);
  // Checked before anything is moved out of the builder. A supplied container layer needs no
  // Docker context, since docker is used here only to make the default layer.
  if (!container && !docker) {
    throw Abort("localstack dependency " + id + ": no Docker context for its container layer");
  }
  std::unique_ptr<LocalstackDependency> d(new LocalstackDependency(std::move(id), std::move(children)));
  d->image_name_ = image_name.value_or(std::string(default_localstack_image));
  d->image_tag_ = image_tag.value_or(std::string(default_localstack_tag));
  d->port_ = port.value_or(0);
  d->container_name_ = std::move(container_name);
  // Copied rather than moved, because the default health check below takes the same list.
  d->services_ = services;
  d->resources_ = std::move(resources);
  // The local id was moved into the constructor above, so the name must be read back through
  // d->id().
  d->container_ =
      container ? std::move(container)
                : make_localstack_container(std::move(docker), std::move(network_name), std::string(d->id()));
  d->readiness_probe_ = readiness_probe ? std::move(readiness_probe)
                                        : std::make_unique<LocalstackHealthCheck>(std::move(services));
  return d;
}

LocalstackDependency::LocalstackDependency(std::string id,
                                           std::optional<std::vector<std::unique_ptr<Dependency>>> children)
    : DependencyBase({kelvo_module_path, "started", "restarting localstack container"}, std::move(id),
                     std::move(children)) {}

// Stopping has to happen in this destructor: by the time the base destructor runs, container_ is
// destroyed and virtual calls no longer reach this class.
LocalstackDependency::~LocalstackDependency() {
  stop_on_drop();
}

std::string LocalstackDependency::effective_container_name() const {
  return container_name_ ? *container_name_ : container::slugify(id());
}

awaitable<void> LocalstackDependency::start_container() {
  co_await container_->start(port_, image_name_, image_tag_, effective_container_name(), services_);
}

awaitable<void> LocalstackDependency::stop_container() {
  co_await container_->stop();
}

awaitable<void> LocalstackDependency::wait_ready() {
  ProbeWait wait(kelvo_module_path, std::string(id()), "Localstack", "localstack did not become ready",
                 "localstack endpoint not ready yet",
                 ev::field("reason", "localstack endpoint not available yet"), readiness_budget, 100ms);
  co_await wait_until_probe_passes(
      *readiness_probe_, [this] { return container_->endpoint(); }, std::move(wait));
}

// The flag makes no difference to provisioning. The maps are cleared and refilled on each call, so
// entries from an earlier container do not linger.
awaitable<void> LocalstackDependency::after_ready(bool) {
  co_await provision_resources(std::string(id()), container_->endpoint(), resources_, maps_);
}

awaitable<void> LocalstackDependency::soft_reset() {
  if (!running()) co_return;
  auto endpoint = container_->endpoint();
  if (!endpoint) throw Abort("endpoint for soft reset: \"localstack endpoint not available yet\"");
  std::optional<std::string> first_failure;
  for (const auto& [name, url] : maps_.queue_urls) {
    auto purged = co_await purge_queue(*endpoint, url);
    if (purged) {
      KELVO_DEBUG(ev::field("dependency", std::string(id())), ev::field("queue", name),
                  ev::message("soft reset: queue purged"));
    } else {
      KELVO_WARN(ev::field("dependency", std::string(id())), ev::field("queue", name),
                 ev::field("error", purged.error()), ev::message("soft reset: queue purge failed"));
      // The loop goes on after a failure. If queues a and b are both refused, both are logged and
      // the error met first goes into the Abort.
      if (!first_failure) first_failure = purged.error();
    }
  }
  // Messages left behind would reach the next test: a reset that could not empty every queue fails.
  if (first_failure) throw Abort(fmt::format("[Localstack-{}] soft reset failed: {}", id(), *first_failure));
}

}  // namespace kelvo::localstack
