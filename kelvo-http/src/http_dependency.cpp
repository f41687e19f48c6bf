// The HTTP stub dependency's own steps (the lifecycle is the dependency base's): the container, a readiness
// wait of at most 45 s, and the soft reset through the admin interface.
#include "kelvo/http/http_dependency.hpp"

#include <chrono>

#include <optional>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kelvo/container/identifier.hpp"
#include "kelvo/http/admin_client.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/runtime.hpp"

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_http::http_dependency";
}

namespace kelvo::http {
namespace {

namespace asio = boost::asio;
namespace ev = kelvo::events;
constexpr std::chrono::seconds kReadinessBudget{45};
constexpr std::chrono::milliseconds kPollInterval{100};

}  // namespace

HttpDependency::HttpDependency(Parts parts)
    : DependencyBase({kelvo_module_path, "started", "restarting http container"}, std::move(parts.id)),
      image_name_(std::move(parts.image_name)),
      image_tag_(std::move(parts.image_tag)),
      container_name_(std::move(parts.container_name)),
      admin_ca_pem_(std::move(parts.admin_ca_pem)),
      container_(std::move(parts.container)),
      readiness_probe_(std::move(parts.readiness_probe)),
      port_(parts.port) {}

// The stop has to be triggered in this body: container_ still exists here, but would already be
// destroyed by the time the base destructor runs.
HttpDependency::~HttpDependency() {
  stop_on_drop();
}

// A configured name is used as it is; otherwise the name is a slug derived from the dependency's
// id.
std::string HttpDependency::effective_container_name() const {
  return container_name_ ? *container_name_ : container::slugify(id());
}

std::optional<std::string> HttpDependency::admin_url() const {
  return container_->admin_url();
}

// The URL is passed as a callback, not as a value, because the container may not know it yet when
// the wait begins. As long as there is none, the wait has its own text to report, "admin url not
// available yet".
awaitable<void> HttpDependency::wait_ready() {
  ProbeWait wait(kelvo_module_path, std::string(id()), "Http", "did not become ready",
                 "admin url not available yet", ev::field("phase", "readiness_poll"), kReadinessBudget,
                 kPollInterval);
  co_await wait_until_probe_passes(
      *readiness_probe_, [this] { return container_->admin_url(); }, std::move(wait));
}

awaitable<void> HttpDependency::start_container() {
  co_await container_->start(port_, image_name_, image_tag_, effective_container_name());
}

awaitable<void> HttpDependency::stop_container() {
  co_await container_->stop();
}

// Does nothing when the dependency is not running. When it is running, a missing admin URL, a
// failed request and a refused reset each end in an Abort, so a normal return while running means
// the server accepted the reset.
awaitable<void> HttpDependency::soft_reset() {
  if (!running()) co_return;
  // The copy lives in the coroutine frame and stays usable for the messages built after the
  // co_await.
  const std::string id(this->id());
  auto admin = container_->admin_url();
  if (!admin) throw Abort(fmt::format("[Http-{}] admin url not available yet", id));
  KELVO_DEBUG(ev::field("dependency", id), ev::field("phase", "soft_reset"),
              ev::message("reset mappings and request journal"));
  // The client is built for each reset from the URL of the moment, so nothing is carried over from
  // an earlier container start.
  const AdminClient client = build_admin_client(*admin, admin_ca_pem_);
  auto resp = co_await client.send("POST", *admin + "/reset");
  // No response at all is reported here with the transport error; a response with a failure status
  // is handled separately below, where status and body are available.
  if (!resp) throw Abort(fmt::format("[Http-{}] soft reset failed: {}", id, resp.error()));
  // A server that refuses the reset has not cleared anything: that is a failed reset, not a done one.
  if (!resp->success()) {
    throw Abort(
        fmt::format("[Http-{}] soft reset failed: HTTP {}: {}", id, status_text(resp->status), resp->body));
  }
}

}  // namespace kelvo::http
