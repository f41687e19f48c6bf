// A real WireMock server for the tests: the one at KELVO_TEST_WIREMOCK_URL when set (its base URL), else a
// container of the local image started through the dependency's own container layer.
#pragma once

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kelvo/container/identifier.hpp"
#include "kelvo/http/admin_client.hpp"
#include "kelvo/http/container_impl.hpp"
#include "kelvo/http/playbook.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/platform/runtime.hpp"

namespace kelvo::http::testing {

// A Docker context as a Kelvo makes it, from the environment.
inline std::shared_ptr<docker::DockerContext> docker_context() {
  return docker::DockerContext::from_env();
}

// Runs one asynchronous operation to completion on a fresh io_context on this thread.
template <class T>
T run(awaitable<T> op) {
  return kelvo::rt::run_to_completion(std::move(op));
}

// The text a verification aborts with, or "" when it passes.
inline std::string verify_failure(const ActivePlaybook& pb, RequestCriteria c, ExpectedCount n) {
  try {
    run(pb.verify(std::move(c), n));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class WireMockServer {
 public:
  static WireMockServer& shared() {
    static WireMockServer server;
    return server;
  }
  const std::string& base_url() const { return base_url_; }
  std::string admin_url() const { return base_url_ + "/__admin"; }

  ~WireMockServer() {
    if (container_) run(container_->stop());
  }

 private:
  WireMockServer() {
    if (const char* url = std::getenv("KELVO_TEST_WIREMOCK_URL"); url && *url) {
      base_url_ = url;
      return;
    }
    container_ = std::make_unique<WireMockContainer>(docker_context(), WireMockContainer::Options{});
    run(container_->start(0, "wiremock/wiremock", "3.13.2-alpine",
                          kelvo::container::unique_container_name("kelvo-http-test", "wiremock")));
    base_url_ = *container_->base_url();
    // The admin interface answers a moment after the port line appears.
    AdminClient client = build_admin_client(admin_url(), std::nullopt);
    for (int i = 0; i < 100; ++i) {
      auto r = run(client.get(admin_url() + "/mappings"));
      if (r && r->success()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::string base_url_;
  std::unique_ptr<WireMockContainer> container_;
};

}  // namespace kelvo::http::testing
