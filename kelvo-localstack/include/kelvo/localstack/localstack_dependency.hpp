// A throw-away AWS emulator for a match: the LocalStack container, a readiness wait on its health document,
// the queues, event buses, Lambda functions and event rules of the configuration provisioned after every
// start and hard reset, and a soft reset that empties every queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/config/records.hpp"
#include "kelvo/core/contracts.hpp"
#include "kelvo/core/dependency_base.hpp"
#include "kelvo/core/readiness.hpp"
#include "kelvo/localstack/container_impl.hpp"
#include "kelvo/localstack/resource_creator.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/context.hpp"

namespace kelvo::localstack {

inline constexpr std::string_view default_localstack_image = "localstack/localstack";
inline constexpr std::string_view default_localstack_tag = "4.14.0";
inline constexpr std::chrono::milliseconds readiness_budget{45000};

class LocalstackDependency;

struct LocalstackDependencyBuilder {
  std::string identifier;
  std::optional<std::string> image_name;
  std::optional<std::string> image_tag;
  std::optional<std::uint16_t> port;
  std::optional<std::string> container_name;
  std::vector<std::string> services;
  Resources resources;
  std::optional<std::string> network_name;
  std::optional<std::vector<std::unique_ptr<Dependency>>> children;
  std::shared_ptr<docker::DockerContext> docker;  // needed unless `container` is given
  std::unique_ptr<LocalstackContainer> container;
  std::unique_ptr<ReadinessProbe> readiness_probe;

  explicit LocalstackDependencyBuilder(std::string id) : identifier(std::move(id)) {}
  std::unique_ptr<LocalstackDependency> build() &&;
};

class LocalstackDependency final : public DependencyBase {
 public:
  ~LocalstackDependency() override;

  // Purges every queue; any failure makes the reset fail once all were tried.
  awaitable<void> soft_reset() override;

  std::optional<std::string> endpoint() const { return container_->endpoint(); }
  std::weak_ptr<const void> container_generation() const { return container_->generation(); }
  const NameMap& queue_urls() const noexcept { return maps_.queue_urls; }
  const NameMap& queue_arns() const noexcept { return maps_.queue_arns; }
  const NameMap& function_arns() const noexcept { return maps_.function_arns; }
  const std::string& image_name() const noexcept { return image_name_; }
  const std::string& image_tag() const noexcept { return image_tag_; }
  std::uint16_t port() const noexcept { return port_; }
  const std::vector<std::string>& services() const noexcept { return services_; }
  std::string effective_container_name() const;

 private:
  friend struct LocalstackDependencyBuilder;
  LocalstackDependency(std::string id, std::optional<std::vector<std::unique_ptr<Dependency>>> children);

  awaitable<void> start_container() override;
  awaitable<void> stop_container() override;
  awaitable<void> wait_ready() override;
  awaitable<void> after_ready(bool at_start) override;

  std::string image_name_;
  std::string image_tag_;
  std::uint16_t port_ = 0;
  std::optional<std::string> container_name_;
  std::vector<std::string> services_;
  Resources resources_;
  ResourceMaps maps_;
  std::unique_ptr<LocalstackContainer> container_;
  std::unique_ptr<ReadinessProbe> readiness_probe_;
};

}  // namespace kelvo::localstack
