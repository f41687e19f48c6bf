// The HTTP stub dependency's lifecycle: children first, the container, a readiness wait of at most 45 s;
// resets through the admin interface or by restarting the container.
#include "kelvo/http/http_dependency.hpp"

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "kelvo/container/identifier.hpp"
#include "kelvo/http/admin_client.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/runtime.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_http::http_dependency";
}

namespace kelvo::http {
namespace {

namespace asio = boost::asio;
namespace ev = kelvo::events;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kReadinessBudget{45};
constexpr std::chrono::milliseconds kPollInterval{100};

}  // namespace

HttpDependency::HttpDependency(Parts parts)
    : id_(std::move(parts.id)),
      image_name_(std::move(parts.image_name)),
      image_tag_(std::move(parts.image_tag)),
      container_name_(std::move(parts.container_name)),
      admin_ca_pem_(std::move(parts.admin_ca_pem)),
      container_(std::move(parts.container)),
      readiness_probe_(std::move(parts.readiness_probe)),
      port_(parts.port) {}

HttpDependency::~HttpDependency() {
  if (running_) KELVO_WARN(ev::field("dependency", id_), ev::message("drop while running; forcing stop"));
  if (!running_ && !container_started_ && !children_started_) return;
  // The stop is asynchronous: run it to completion on a thread of its own, never on the thread that drops.
  try {
    rt::run_to_completion_on_fresh_thread(stop());
  } catch (...) {
  }
}

std::string HttpDependency::effective_container_name() const {
  return container_name_ ? *container_name_ : container::slugify(id_);
}

std::optional<std::string> HttpDependency::admin_url() const {
  return container_->admin_url();
}

void HttpDependency::add_child(std::unique_ptr<Dependency> child) {
  if (!children_) children_.emplace();
  children_->push_back(std::move(child));
}

std::vector<const Dependency*> HttpDependency::children() const {
  std::vector<const Dependency*> out;
  if (children_) {
    for (const auto& c : *children_) out.push_back(c.get());
  }
  return out;
}

std::vector<Dependency*> HttpDependency::children_mut() {
  std::vector<Dependency*> out;
  if (children_) {
    for (const auto& c : *children_) out.push_back(c.get());
  }
  return out;
}

asio::awaitable<void> HttpDependency::wait_until_ready() {
  const std::string budget = ev::format_duration(kReadinessBudget);
  auto attempt = [this](rt::Clock::duration left) -> asio::awaitable<std::optional<bool>> {
    auto admin = container_->admin_url();
    if (!admin) {
      KELVO_DEBUG(ev::field("dependency", id_), ev::field("phase", "readiness_poll"),
                  ev::message("admin url not available yet"));
      co_return std::nullopt;
    }
    const auto left_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    auto result = co_await readiness_probe_->check(id_, *admin, left_ms);
    if (!result) throw Abort(fmt::format("[Http-{}] readiness check failed: {}", id_, result.error()));
    co_return true;
  };
  if (!co_await rt::retry_until(kReadinessBudget, kPollInterval, attempt))
    throw Abort(fmt::format("[Http-{}] did not become ready within {}", id_, budget));
}

asio::awaitable<void> HttpDependency::start() {
  if (running_) co_return;
  KELVO_DEBUG(ev::field("dependency", id_), ev::field("phase", "start_begin"), ev::message("starting"));
  const auto begin = Clock::now();
  if (children_ && !children_->empty()) {
    children_started_ = true;
    for (auto& child : *children_) co_await child->start();
  }
  const std::string name = effective_container_name();
  const auto container_begin = Clock::now();
  container_started_ = true;
  co_await container_->start(port_, image_name_, image_tag_, name);
  KELVO_DEBUG(ev::field("dependency", id_),
              ev::field("elapsed", ev::elapsed<Clock>(container_begin, Clock::now())),
              ev::message("container start finished"));
  const auto ready_begin = Clock::now();
  co_await wait_until_ready();
  KELVO_DEBUG(ev::field("dependency", id_),
              ev::field("elapsed", ev::elapsed<Clock>(ready_begin, Clock::now())),
              ev::message("readiness wait finished"));
  running_ = true;
  KELVO_DEBUG(ev::field("dependency", id_), ev::field("elapsed", ev::elapsed<Clock>(begin, Clock::now())),
              ev::message("started"));
}

asio::awaitable<void> HttpDependency::stop_children() {
  if (!children_) co_return;
  for (auto it = children_->rbegin(); it != children_->rend(); ++it) co_await (*it)->stop();
}

asio::awaitable<void> HttpDependency::stop() {
  co_await container_->stop();
  container_started_ = false;
  if (running_) {
    KELVO_DEBUG(ev::field("dependency", id_), ev::field("phase", "stop_begin"), ev::message("stopping"));
    const auto begin = Clock::now();
    co_await stop_children();
    children_started_ = false;
    running_ = false;
    KELVO_DEBUG(ev::field("dependency", id_), ev::field("elapsed", ev::elapsed<Clock>(begin, Clock::now())),
                ev::message("stopped"));
  } else if (children_started_) {
    co_await stop_children();
    children_started_ = false;
  }
}

asio::awaitable<void> HttpDependency::soft_reset() {
  if (!running_) co_return;
  auto admin = container_->admin_url();
  if (!admin) throw Abort(fmt::format("[Http-{}] admin url not available yet", id_));
  KELVO_DEBUG(ev::field("dependency", id_), ev::field("phase", "soft_reset"),
              ev::message("reset mappings and request journal"));
  const AdminClient client = build_admin_client(*admin, admin_ca_pem_);
  auto resp = co_await client.send("POST", *admin + "/reset");
  if (!resp) throw Abort(fmt::format("[Http-{}] soft reset failed: {}", id_, resp.error()));
  // A server that refuses the reset has not cleared anything: that is a failed reset, not a done one.
  if (!resp->success()) {
    throw Abort(
        fmt::format("[Http-{}] soft reset failed: HTTP {}: {}", id_, status_text(resp->status), resp->body));
  }
}

asio::awaitable<void> HttpDependency::hard_reset() {
  if (!running_) co_return;
  KELVO_DEBUG(ev::field("dependency", id_), ev::field("phase", "hard_reset"),
              ev::message("restarting http container"));
  const std::string name = effective_container_name();
  co_await container_->stop();
  running_ = false;
  co_await container_->start(port_, image_name_, image_tag_, name);
  co_await wait_until_ready();
  running_ = true;
}

}  // namespace kelvo::http
