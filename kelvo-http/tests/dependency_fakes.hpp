// Stand-ins for the parts around an HTTP stub dependency: a container layer that starts nothing, child
// dependencies and a probe that record what they are asked.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelvo/http/http_dependency.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "wiremock_fixture.hpp"

namespace kelvo::http::testing {

std::string abort_of(awaitable<void> op) {
  try {
    run(std::move(op));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A container layer that starts nothing: it reports the given base URL once started and records its calls.
struct RecordingContainer final : HttpStubContainer {
  std::optional<std::string> url;  // the admin URL once started
  std::vector<std::string>* log;
  bool started = false;
  RecordingContainer(std::optional<std::string> admin, std::vector<std::string>* l)
      : url(std::move(admin)), log(l) {}
  awaitable<void> start(std::uint16_t port, std::string_view image, std::string_view tag,
                        std::string_view name) override {
    log->push_back(fmt::format("container start {} {}:{} {}", port, image, tag, name));
    started = true;
    co_return;
  }
  awaitable<void> stop() override {
    log->push_back("container stop");
    started = false;
    co_return;
  }
  std::optional<std::string> base_url() const override { return std::nullopt; }
  std::optional<std::string> admin_url() const override { return started ? url : std::nullopt; }
  std::optional<std::string> https_base_url() const override { return std::nullopt; }
};

struct ChildDependency final : Dependency {
  std::string name;
  std::vector<std::string>* log;
  ChildDependency(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  std::string_view id() const override { return name; }
  awaitable<void> start() override {
    log->push_back("start " + name);
    co_return;
  }
  awaitable<void> stop() override {
    log->push_back("stop " + name);
    co_return;
  }
  void add_child(std::unique_ptr<Dependency>) override {}
  std::vector<const Dependency*> children() const override { return {}; }
  std::vector<Dependency*> children_mut() override { return {}; }
  awaitable<void> soft_reset() override { co_return; }
  awaitable<void> hard_reset() override { co_return; }
};

struct OkProbe final : ReadinessProbe {
  std::vector<std::string>* log;
  explicit OkProbe(std::vector<std::string>* l) : log(l) {}
  awaitable<Result<void>> check(std::string id, std::string target, std::uint64_t ms) const override {
    log->push_back(fmt::format("probe {} {} {}", id, target, ms > 44000 && ms <= 45000 ? "~45s" : "?"));
    co_return Result<void>{};
  }
};

}  // namespace kelvo::http::testing
