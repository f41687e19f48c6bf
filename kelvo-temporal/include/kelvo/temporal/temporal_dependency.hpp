// The Temporal dependency: a Temporal development server in a container, ready once its gRPC health service
// reports it serving.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/platform/awaitable.hpp"

#include "kelvo/core/contracts.hpp"
#include "kelvo/core/dependency_base.hpp"
#include "kelvo/core/readiness.hpp"
#include "kelvo/platform/docker/context.hpp"

namespace kelvo::temporal {

// The container layer of the dependency.
class TemporalContainer {
 public:
  virtual ~TemporalContainer() = default;
  // Starts the server with its gRPC and web ports published on these host ports (0: the daemon chooses);
  // completes once Docker has started the container (the dependency's probe then waits for the server), at
  // once when a container is held; aborts on failure.
  virtual awaitable<void> start(std::uint16_t grpc_port, std::uint16_t ui_port, std::string_view image,
                                std::string_view tag, std::string_view container_name) = 0;
  // Removes the container and forgets the addresses; never fails, safe when nothing runs.
  virtual awaitable<void> stop() = 0;
  // "<host>:<port>" of the gRPC service; none while no container runs.
  virtual std::optional<std::string> grpc_endpoint() const = 0;
  // "http://<host>:<port>" of the web interface; none while no container runs.
  virtual std::optional<std::string> ui_url() const = 0;
};

class TemporalDependency final : public ::kelvo::DependencyBase {
 public:
  struct Parts {
    std::string id;
    std::string image_name;
    std::string image_tag;
    std::optional<std::string> container_name;
    std::unique_ptr<TemporalContainer> container;
    std::unique_ptr<ReadinessProbe> readiness_probe;
    std::uint16_t grpc_port = 7233;
    std::uint16_t ui_port = 8233;
    std::optional<std::vector<std::unique_ptr<Dependency>>> children;
  };
  explicit TemporalDependency(Parts parts);
  // A dependency dropped while any part of it runs is stopped first, on a thread of its own.
  ~TemporalDependency() override;

  // There is no way to empty the server without a client of its own: only a warning while running.
  awaitable<void> soft_reset() override;

  const std::string& image_name() const noexcept { return image_name_; }
  const std::string& image_tag() const noexcept { return image_tag_; }
  std::uint16_t grpc_port() const noexcept { return grpc_port_; }
  std::uint16_t ui_port() const noexcept { return ui_port_; }
  const std::optional<std::string>& container_name() const noexcept { return container_name_; }
  // The container name used at start: the configured one, or the slug of the id.
  std::string effective_container_name() const;
  const TemporalContainer& container() const noexcept { return *container_; }

 private:
  awaitable<void> start_container() override;
  awaitable<void> stop_container() override;
  // At most 30 s: the endpoint polled every 100 ms, then the probe once with the time left.
  awaitable<void> wait_ready() override;

  std::string image_name_;
  std::string image_tag_;
  std::optional<std::string> container_name_;
  std::unique_ptr<TemporalContainer> container_;
  std::unique_ptr<ReadinessProbe> readiness_probe_;
  std::uint16_t grpc_port_ = 7233;
  std::uint16_t ui_port_ = 8233;
};

class TemporalDependencyBuilder {
 public:
  static constexpr std::string_view default_image_name = "temporalio/temporal";
  static constexpr std::string_view default_image_tag = "1.8.0";
  static constexpr std::uint16_t default_grpc_port = 7233;
  static constexpr std::uint16_t default_ui_port = 8233;

  explicit TemporalDependencyBuilder(std::string identifier) : identifier_(std::move(identifier)) {}

  TemporalDependencyBuilder& image_name(std::string v) { return set(image_name_, std::move(v)); }
  TemporalDependencyBuilder& image_tag(std::string v) { return set(image_tag_, std::move(v)); }
  TemporalDependencyBuilder& grpc_port(std::uint16_t v) { return set(grpc_port_, v); }
  TemporalDependencyBuilder& ui_port(std::uint16_t v) { return set(ui_port_, v); }
  TemporalDependencyBuilder& container_name(std::string v) { return set(container_name_, std::move(v)); }
  TemporalDependencyBuilder& network_name(std::string v) { return set(network_name_, std::move(v)); }
  TemporalDependencyBuilder& children(std::vector<std::unique_ptr<Dependency>> v) {
    children_ = std::move(v);
    return *this;
  }
  // What the default container layer talks to Docker through; needed unless a container layer is given.
  TemporalDependencyBuilder& docker(std::shared_ptr<docker::DockerContext> v) {
    docker_ = std::move(v);
    return *this;
  }
  // Replace the default container layer or readiness probe.
  TemporalDependencyBuilder& container(std::unique_ptr<TemporalContainer> c) {
    container_ = std::move(c);
    return *this;
  }
  TemporalDependencyBuilder& readiness_probe(std::unique_ptr<ReadinessProbe> p) {
    probe_ = std::move(p);
    return *this;
  }

  // Makes the dependency with its flags clear. Aborts when neither a container layer nor a Docker context
  // is given.
  std::unique_ptr<TemporalDependency> build();

 private:
  template <class T, class V>
  TemporalDependencyBuilder& set(std::optional<T>& field, V&& v) {
    field = std::forward<V>(v);
    return *this;
  }

  std::string identifier_;
  std::optional<std::string> image_name_;
  std::optional<std::string> image_tag_;
  std::optional<std::uint16_t> grpc_port_;
  std::optional<std::uint16_t> ui_port_;
  std::optional<std::string> container_name_;
  std::optional<std::string> network_name_;
  std::optional<std::vector<std::unique_ptr<Dependency>>> children_;
  std::shared_ptr<docker::DockerContext> docker_;
  std::unique_ptr<TemporalContainer> container_;
  std::unique_ptr<ReadinessProbe> probe_;
};

}  // namespace kelvo::temporal
