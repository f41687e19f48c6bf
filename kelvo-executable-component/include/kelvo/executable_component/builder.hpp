// Executable components: programs under test run as local child processes, optionally built first with a
// build tool in their source tree.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/core/contracts.hpp"
#include "kelvo/core/readiness.hpp"

namespace kelvo::components {

struct BuildTool {
  enum class Kind { Cargo, Maven, Gradle, Dotnet, Make, Cmake, Custom };
  Kind kind = Kind::Make;
  std::string command;            // Custom only
  std::vector<std::string> args;  // Custom only

  static BuildTool custom(std::string command, std::vector<std::string> args) {
    return BuildTool{Kind::Custom, std::move(command), std::move(args)};
  }
  std::string program() const;
  std::vector<std::string> arguments() const;
  // The abort text's head when the program cannot be run.
  std::string run_failure_text() const;
};

using NameValue = std::pair<std::string, std::string>;

class ExecutableComponent;

class ExecutableComponentBuilder {
 public:
  explicit ExecutableComponentBuilder(std::string name) : name(std::move(name)) {}

  ExecutableComponentBuilder with_build_tool(BuildTool tool) && {
    build_tool = std::move(tool);
    return std::move(*this);
  }
  // Builds the source tree when both a source path and a build tool are set, resolves the executable path
  // and makes the component. Blocking; every failure throws kelvo::Abort.
  std::unique_ptr<ExecutableComponent> build() &&;

  std::string name;
  std::vector<NameValue> env_vars;
  std::vector<NameValue> runtime_args;
  std::vector<ReadinessCheck> readiness_checks;
  std::optional<std::vector<std::unique_ptr<Component>>> children;
  std::optional<std::string> source_path;
  std::optional<std::string> executable_path;
  std::optional<BuildTool> build_tool;
};

// The first of `start` (when it begins with '/': as it is), then the current directory and each parent joined
// with `path`, whose status can be read; nullopt when none exists. Throws Abort when the current directory
// cannot be read.
std::optional<std::filesystem::path> resolve_upwards(const std::string& path);

}  // namespace kelvo::components
