// What every container start of the system uses before it creates its container: removal of a stale
// container of the same name, the TCP-port health check and the container platform.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kelvo/platform/docker/container.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/platform/docker/protocol.hpp"

namespace kelvo::container {

// Docker's health-check settings as handed to the container toolkit.
using DockerHealthcheck = kelvo::docker::Healthcheck;

// The query of a forced removal that keeps the container's anonymous volumes: v=false, force=true,
// link=false (a running container is killed and removed).
kelvo::docker::QueryParams forced_removal_query();

// Force-removes the container of that name if there is one (DELETE /containers/{name} with
// forced_removal_query()), through the context's client. Never fails: what happened is logged at debug
// under kelvo_container::container. A name that breaks Docker's name rule sends no request.
boost::asio::awaitable<void> remove_existing_container(std::shared_ptr<kelvo::docker::DockerContext> docker,
                                                       std::string_view name);

// Healthy once a TCP connection to the port on the container's loopback address opens:
// CMD-SHELL "bash -lc 'echo > /dev/tcp/127.0.0.1/<port>'", every 250 ms, 1 s timeout, 40 retries.
DockerHealthcheck tcp_port_healthcheck(std::uint16_t port);

// "linux/" and the Docker name of this build's processor ("linux/amd64", "linux/arm64").
std::string docker_platform();

}  // namespace kelvo::container
