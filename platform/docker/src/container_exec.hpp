// Commands run inside a container: the exec, its output and exit code, and the error of a failed command.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include "kelvo/platform/awaitable.hpp"

#include "kelvo/platform/docker/client.hpp"
#include "kelvo/platform/docker/container.hpp"

namespace kelvo::docker::detail {

awaitable<ExecResult> run_exec(DockerClient& client, const std::string& id, const std::string& name,
                               const std::vector<std::string>& command);

[[noreturn]] void command_failed(const std::vector<std::string>& command, const std::string& name,
                                 const ExecResult& r, const std::vector<std::string>& secrets = {});

// Runs the command, then waits for its conditions on the container's log lines from the moment it was run.
awaitable<ExecResult> exec_with_conditions(std::shared_ptr<DockerClient> client, std::string id,
                                           std::string name, StartedContainerCommand command,
                                           std::chrono::milliseconds timeout,
                                           std::vector<std::string> secrets);

}  // namespace kelvo::docker::detail
