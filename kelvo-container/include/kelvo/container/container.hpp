// What every container start of the system uses before it creates its container: removal of a stale
// container of the same name, the TCP-port health check and the container platform.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include "kelvo/platform/awaitable.hpp"

#include "kelvo/platform/docker/container.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/platform/docker/protocol.hpp"

namespace kelvo::container {

// Docker's health-check settings as handed to the container toolkit.
using DockerHealthcheck = kelvo::docker::Healthcheck;

// The query of a forced removal that keeps the container's anonymous volumes: v=false, force=true,
// link=false (a running container is killed and removed).
kelvo::docker::QueryParams forced_removal_query();

// Makes way for a container of that name: a container that has it is force-removed (DELETE by its id with
// forced_removal_query()) only when it is ours (ownership.hpp) and its owner is gone or is this process.
// One that another live process of ours owns, one of ours from another machine, and one we did not create are
// left alone, and the start aborts (kelvo::Abort) with left_alone_text(). Nothing else fails: no daemon, a
// name that breaks Docker's name rule (no request is sent), no such container, or a failed inspection or
// removal (the create that follows reports the daemon's answer) are logged at debug under
// kelvo_container::container.
awaitable<void> remove_existing_container(std::shared_ptr<kelvo::docker::DockerContext> docker,
                                          std::string_view name);

// Healthy once a TCP connection to the port on the container's loopback address opens:
// CMD-SHELL "bash -lc 'echo > /dev/tcp/127.0.0.1/<port>'", every 250 ms, 1 s timeout, 40 retries.
DockerHealthcheck tcp_port_healthcheck(std::uint16_t port);

// "linux/" and the Docker name of this build's processor ("linux/amd64", "linux/arm64").
std::string docker_platform();

}  // namespace kelvo::container
