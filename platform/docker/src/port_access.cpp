#include "kelvo/platform/docker/port_access.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kelvo::docker {

namespace {

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Equal addresses; an IPv6 interface address's scope does not count (the daemon names none).
bool same_address(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
  if (a.is_v4() && b.is_v4()) return a.to_v4() == b.to_v4();
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return false;
}

}  // namespace

bool needs_bridge_gateway(const Endpoint& endpoint, bool inside_container) {
  return endpoint.kind == Endpoint::Kind::Unix && inside_container;
}

Result<PortAccess> choose_port_access(const Endpoint& endpoint, const PortAccessFacts& facts) {
  if (endpoint.kind == Endpoint::Kind::Tcp) {
    return PortAccess{bracketed(endpoint.host), endpoint.is_local() ? "127.0.0.1" : "0.0.0.0", false};
  }
  const PortAccess loopback{"localhost", "127.0.0.1", false};
  if (!needs_bridge_gateway(endpoint, facts.inside_container)) return loopback;

  auto unknown = [](std::string_view why) {
    return make_error(
        fmt::format("cannot tell where published ports are reached from inside this container: {}", why));
  };
  if (!facts.bridge_gateway) {
    return unknown(fmt::format("the gateway of the daemon's \"{}\" network is not known: {}",
                               bridge_network_name, facts.bridge_gateway.error()));
  }
  boost::system::error_code ec;
  const auto gateway = boost::asio::ip::make_address(*facts.bridge_gateway, ec);
  if (ec) {
    return unknown(fmt::format("the gateway \"{}\" of the daemon's \"{}\" network is not an IP address",
                               *facts.bridge_gateway, bridge_network_name));
  }
  if (!facts.own_addresses) return unknown(facts.own_addresses.error());
  const auto& own = *facts.own_addresses;
  if (std::any_of(own.begin(), own.end(), [&](const auto& a) { return same_address(a, gateway); })) {
    // The daemon's network is this process's network: its loopback is ours.
    return loopback;
  }
  const std::string address = gateway.to_string();
  return PortAccess{bracketed(address), address, true};
}

Result<std::string> network_gateway(const boost::json::object& network) {
  std::vector<std::string> gateways;
  if (const auto* ipam = network.if_contains("IPAM"); ipam && ipam->is_object()) {
    if (const auto* config = ipam->as_object().if_contains("Config"); config && config->is_array()) {
      for (const auto& entry : config->as_array()) {
        if (!entry.is_object()) continue;
        const auto* gw = entry.as_object().if_contains("Gateway");
        if (gw && gw->is_string() && !gw->as_string().empty()) gateways.emplace_back(gw->as_string());
      }
    }
  }
  auto v4 = std::find_if(gateways.begin(), gateways.end(),
                         [](const std::string& g) { return g.find(':') == std::string::npos; });
  if (v4 != gateways.end()) return *v4;
  if (!gateways.empty()) return gateways.front();
  std::string name;
  if (const auto* n = network.if_contains("Name"); n && n->is_string()) name = n->as_string();
  return make_error(fmt::format("network \"{}\" names no gateway address", name));
}

}  // namespace kelvo::docker
