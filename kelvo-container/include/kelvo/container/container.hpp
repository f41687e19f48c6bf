// What every container start of the system uses before it creates its container: removal of a stale
// container of the same name, the TCP-port health check and the container platform.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelvo/platform/docker/container.hpp"

namespace kelvo::container {

// Docker's health-check settings as handed to the container toolkit.
using DockerHealthcheck = kelvo::docker::Healthcheck;

// Force-removes the container of that name if there is one (DELETE /containers/{name}?v=false&force=true&
// link=false), with a client from the environment's defaults. Never fails: what happened is logged at debug
// under kelvo_container::container. A name that breaks Docker's name rule sends no request.
boost::asio::awaitable<void> remove_existing_container(std::string_view name);

// Healthy once a TCP connection to the port on the container's loopback address opens:
// CMD-SHELL "bash -lc 'echo > /dev/tcp/127.0.0.1/<port>'", every 250 ms, 1 s timeout, 40 retries.
DockerHealthcheck tcp_port_healthcheck(std::uint16_t port);

// "linux/" and the Docker name of this build's processor ("linux/amd64", "linux/arm64").
std::string docker_platform();

}  // namespace kelvo::container
