// The Temporal development server container of a Temporal dependency.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kelvo/container/managed_container.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/container.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/temporal/temporal_dependency.hpp"

namespace kelvo::temporal {

inline constexpr std::uint16_t kGrpcContainerPort = 7233;
inline constexpr std::uint16_t kUiContainerPort = 8233;

// The container request of one start (also what the layer tests look at).
docker::ContainerRequest temporal_container_request(std::uint16_t grpc_port, std::uint16_t ui_port,
                                                    std::string_view image, std::string_view tag,
                                                    std::string_view container_name);

class TemporalContainerImpl final : public TemporalContainer {
 public:
  // `network`: the match's shared network the container joins.
  // `dependency`: the id of the dependency it serves, named in its events.
  TemporalContainerImpl(std::shared_ptr<docker::DockerContext> docker, std::optional<std::string> network,
                        std::string dependency = {});
  ~TemporalContainerImpl() override;  // a held container is removed when the layer goes

  awaitable<void> start(std::uint16_t grpc_port, std::uint16_t ui_port, std::string_view image,
                        std::string_view tag, std::string_view container_name) override;
  // Removes a held container, then gives back the share of the network this layer took, if it holds one
  // (also after a start that failed once it had joined).
  awaitable<void> stop() override;
  std::optional<std::string> grpc_endpoint() const override { return grpc_endpoint_; }
  std::optional<std::string> ui_url() const override { return ui_url_; }

  bool holds_container() const noexcept { return container_.holds_container(); }

 private:
  container::ManagedContainer container_;
  std::optional<std::string> grpc_endpoint_;
  std::optional<std::string> ui_url_;
};

}  // namespace kelvo::temporal
