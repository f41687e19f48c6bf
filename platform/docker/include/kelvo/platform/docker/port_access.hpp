// Where this process reaches the ports that a daemon's containers publish, and on which address of the
// daemon's machine the toolkit publishes them (unless a binding names its own). The choice itself is pure:
// the facts it rests on are gathered by DockerContext::port_access() (context.hpp) or given by a test.
//
//   daemon reached over the network, from    the daemon's host; bound on every address (0.0.0.0), as this
//   wherever this process runs               machine cannot reach the daemon machine's loopback (a daemon
//                                            on 127.x/localhost/::1 gets 127.0.0.1)
//   daemon behind a local socket             "localhost"; bound on 127.0.0.1 only, so that test services
//                                            with well-known passwords stay off the network
//   ... from inside a container that has a   the gateway address of the daemon's "bridge" network, which is
//       network of its own                   an address of the daemon's machine reachable from its
//                                            containers; bound on that address only
//
// "A network of its own": the gateway is none of this machine's own interface addresses. When it is one (the
// daemon runs in this very container, or the container shares the host's network), the daemon's loopback is
// this process's loopback and the local-socket rule holds.
//
// Daemons do not always name the bridge's gateway (Docker 20.10 often leaves it out of the default bridge's
// address config). It is then taken as the daemon takes it: the address of the bridge interface when that
// interface is on this machine, else the first host address of the network's subnet. When neither a gateway
// nor a subnet can be had, published ports are taken to be on loopback and the choice carries a warning that
// says why (a later readiness timeout names the address that was tried).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "kelvo/platform/docker/protocol.hpp"
#include "kelvo/platform/result.hpp"

namespace kelvo::docker {

struct PortAccess {
  // Written into addresses as it is: "localhost", the daemon's host (an IPv6 address in brackets) or the
  // bridge gateway (an IPv6 one in brackets).
  std::string host;
  // The host address of port bindings that name none: "127.0.0.1", "0.0.0.0" or the bridge gateway.
  std::string binding_ip;
  // True when the bridge gateway was chosen.
  bool through_bridge_gateway = false;
  // Why loopback was taken for want of facts about the bridge; empty when the choice rests on facts.
  std::string warning;

  bool operator==(const PortAccess&) const = default;
};

// What the choice rests on.
struct PortAccessFacts {
  // This process runs inside a container.
  bool inside_container = false;
  // Read only when they matter (see needs_bridge_gateway()): the gateway address of the daemon's "bridge"
  // network (as network_gateway() tells it), and this machine's interface addresses, each or why it could not
  // be found.
  Result<std::string> bridge_gateway = make_error("not looked up");
  Result<std::vector<boost::asio::ip::address>> own_addresses = make_error("not looked up");
};

// The name of the daemon's default network, whose gateway the in-container rule uses.
inline constexpr std::string_view bridge_network_name = "bridge";

// Whether the choice depends on the bridge gateway: a daemon behind a local socket, from inside a container.
bool needs_bridge_gateway(const Endpoint& endpoint, bool inside_container);

// The choice of the table above. Fails only when it depends on the bridge gateway and this machine's own
// addresses could not be read.
Result<PortAccess> choose_port_access(const Endpoint& endpoint, const PortAccessFacts& facts);

// This process's facts, from the module's platform file: whether it runs inside a Docker or Podman container,
// and the IPv4 and IPv6 addresses of this machine's network interfaces, loopback included.
bool runs_inside_container() noexcept;
Result<std::vector<boost::asio::ip::address>> interface_addresses();
// The addresses of the one interface of that name; none when this machine has no such interface.
std::vector<boost::asio::ip::address> interface_addresses(std::string_view interface_name);

// The name of the bridge interface a network's inspect answer names (its "com.docker.network.bridge.name"
// option); empty when it names none.
std::string bridge_interface_name(const boost::json::object& network);

// The gateway address of a network from its inspect answer, IPv4 before IPv6 throughout:
//   - a gateway the address config names (IPAM.Config[].Gateway);
//   - else an address of the network's bridge interface (the addresses given, read from this machine) that
//     lies inside one of its subnets;
//   - else the first host address of one of its subnets (IPAM.Config[].Subnet), as the daemon assigns it.
// An error when the network names neither a gateway nor a subnet that is an address.
Result<std::string> network_gateway(const boost::json::object& network,
                                    const std::vector<boost::asio::ip::address>& bridge_interface = {});

}  // namespace kelvo::docker
