#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/executable_component/builder.hpp"
#include "kelvo/platform/child_records.hpp"
#include "kelvo/platform/process.hpp"

namespace kelvo::components {

class ExecutableComponent final : public Component {
 public:
  ExecutableComponent(std::string name, std::vector<NameValue> env_vars, std::vector<NameValue> runtime_args,
                      std::vector<ReadinessCheck> readiness_checks,
                      std::optional<std::vector<std::unique_ptr<Component>>> children,
                      std::optional<std::filesystem::path> executable_path);
  // A component dropped without a stop ends its program as a stop does (the whole process group, reaped);
  // its children go with their own drops.
  ~ExecutableComponent() override;

  awaitable<void> start() override;
  awaitable<void> stop() override;
  void add_child(std::unique_ptr<Component> child) override;

  const std::string& name() const { return name_; }
  const std::optional<std::filesystem::path>& executable_path() const { return executable_path_; }
  std::optional<std::int64_t> pid() const {
    return child_ ? std::optional(child_->handle.pid) : std::nullopt;
  }
  bool stopped() const { return stopped_; }

 private:
  struct RunningChild {
    process::ChildHandle handle;
    bool reaped = false;
    // Noted while it runs, so that a later process ends it if this one ends without stopping it.
    process::ChildRecord record;
  };

  std::string name_;
  std::vector<NameValue> env_vars_;
  std::vector<NameValue> runtime_args_;
  std::vector<ReadinessCheck> readiness_checks_;
  std::optional<std::vector<std::unique_ptr<Component>>> children_;
  std::optional<std::filesystem::path> executable_path_;
  std::optional<RunningChild> child_;
  bool stopped_ = false;
};

}  // namespace kelvo::components
