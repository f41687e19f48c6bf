// Containerized components: programs under test run as Docker containers, from a pulled image or from an
// image built out of a Containerfile and a build context.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo/core/contracts.hpp"
#include "kelvo/core/readiness.hpp"
#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/platform/docker/tar.hpp"

namespace kelvo::components {

class ContainerizedComponent;

struct ComponentImageSource {
  struct Containerfile {
    std::string text;
  };
  struct Image {
    std::string reference;
  };
  std::variant<Containerfile, Image> value;
};

using PortPair = std::pair<std::uint16_t, std::uint16_t>;  // host port, container port
using PathPair = std::pair<std::string, std::string>;      // host path, container path

class ContainerizedComponentBuilder {
 public:
  // The name is unique_container_name("kelvo-containerized-component", identifier).
  ContainerizedComponentBuilder(std::string_view identifier, ComponentImageSource source);
  static ContainerizedComponentBuilder from_image(std::string_view identifier, std::string reference);
  static ContainerizedComponentBuilder from_containerfile(std::string_view identifier, std::string text);

  ContainerizedComponentBuilder with_build_context(std::string dir) &&;
  ContainerizedComponentBuilder with_image_tag(std::string tag) &&;
  ContainerizedComponentBuilder with_platform(std::string platform) &&;
  ContainerizedComponentBuilder with_network(std::string network) &&;
  ContainerizedComponentBuilder with_env(std::string key, std::string value) &&;
  ContainerizedComponentBuilder with_runtime_arg(std::string name, std::string value) &&;
  ContainerizedComponentBuilder with_port_mapping(std::uint16_t host_port, std::uint16_t container_port) &&;
  ContainerizedComponentBuilder with_readiness_check(ReadinessCheck check) &&;
  ContainerizedComponentBuilder with_host_mapping(std::string mapping) &&;
  ContainerizedComponentBuilder with_volume_mapping(std::string host_path, std::string container_path) &&;

  // Makes the image available (pull or build) and the component; aborts on failure. The component talks to
  // the daemon of the context's client (the one the dependencies use), connected here: when no daemon
  // answers, the build aborts with "connect to container runtime: <error>". A pull that fails while the
  // image is present on that daemon uses the present image, with a warning.
  awaitable<std::unique_ptr<ContainerizedComponent>> build(std::shared_ptr<docker::DockerContext> docker) &&;

  const std::string& name() const { return name_; }

 private:
  ComponentImageSource source_;
  std::string name_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::pair<std::string, std::string>> runtime_args_;
  std::vector<PortPair> port_mappings_;
  std::vector<ReadinessCheck> readiness_checks_;
  std::vector<std::string> host_mappings_;
  std::vector<PathPair> volume_mappings_;
  std::optional<std::vector<std::unique_ptr<Component>>> children_;
  std::optional<std::string> build_context_;
  std::optional<std::string> image_tag_;
  std::optional<std::string> platform_;
  std::optional<std::string> network_;
  std::optional<std::string> network_alias_;
};

// The build-context directory: absolute as given; relative: the first of the current directory and its
// parents where it exists, else below the current directory. Aborts when the current directory is unknown.
std::filesystem::path resolve_build_context_dir(const std::string& build_context);

// Adds the contents of `directory` (below `root`) to the archive, skipping names that begin with "." and
// "target"/"node_modules", following links, never entering a directory twice. Never fails: what it skips
// is logged.
void create_build_context(docker::TarWriter& tar, const std::filesystem::path& root,
                          const std::filesystem::path& directory, const std::string& name);

// The whole build-context archive: ".kelvo.Dockerfile" first, then the directory's contents when one is
// given.
std::string build_context_archive(const std::string& containerfile,
                                  const std::optional<std::filesystem::path>& dir, const std::string& name);

// Builds the image and yields its tag (image_tag, else the slug of the name); aborts on failure.
awaitable<std::string> build_image(docker::DockerClient& docker, const std::string& name,
                                   const std::string& containerfile,
                                   const std::optional<std::string>& build_context,
                                   const std::optional<std::string>& image_tag, const std::string& platform);

}  // namespace kelvo::components
