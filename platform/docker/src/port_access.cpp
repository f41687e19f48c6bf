/*
 * Works out the address at which this process reaches ports that containers publish.
 * choose_port_access makes the decision from the daemon's endpoint and facts gathered beforehand,
 * so it does no I/O itself. The other two public functions read a network description in JSON:
 * bridge_interface_name gives the interface whose addresses can be looked up, and network_gateway
 * takes those addresses and settles on one gateway address. IPv4 is preferred to IPv6 at each
 * stage of that search.
 */
#include "kelvo/platform/docker/port_access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "kelvo/platform/url.hpp"

namespace kelvo::docker {

namespace {

// Equal addresses; an IPv6 interface address's scope does not count (the daemon names none).
bool same_address(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
  if (a.is_v4() && b.is_v4()) return a.to_v4() == b.to_v4();
  // Compared as bytes because operator== on address_v6 also compares the scope id, so fe80::1%2
  // would differ from fe80::1.
  if (a.is_v6() && b.is_v6()) return a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return false;
}

}  // namespace

// Behind a Unix socket the daemon opens ports on its own host, which is not the loopback of a
// container that merely has the socket mounted. choose_port_access looks at the gateway and the
// own addresses only when this is true, so failed lookups do no harm otherwise.
bool needs_bridge_gateway(const Endpoint& endpoint, bool inside_container) {
  return endpoint.kind == Endpoint::Kind::Unix && inside_container;
}

Result<PortAccess> choose_port_access(const Endpoint& endpoint, const PortAccessFacts& facts) {
  if (endpoint.kind == Endpoint::Kind::Tcp) {
    return PortAccess{url_host(endpoint.host), endpoint.is_local() ? "127.0.0.1" : "0.0.0.0", false, {}};
  }
  const PortAccess loopback{"localhost", "127.0.0.1", false, {}};
  if (!needs_bridge_gateway(endpoint, facts.inside_container)) return loopback;

  constexpr std::string_view cannot_tell =
      "cannot tell where published ports are reached from inside this container";
  // Without a gateway there is nothing better than loopback; the warning says why it was taken.
  auto assume_loopback = [&](std::string why) {
    // A copy of the plain loopback answer with only the warning added, so the caller gets a
    // success and not an error.
    PortAccess chosen = loopback;
    chosen.warning = fmt::format("{}: {}; taking them to be reached on localhost", cannot_tell, why);
    return chosen;
  };
  if (!facts.bridge_gateway) {
    return assume_loopback(fmt::format("the gateway of the daemon's \"{}\" network is not known: {}",
                                       bridge_network_name, facts.bridge_gateway.error()));
  }
  boost::system::error_code ec;
  const auto gateway = boost::asio::ip::make_address(*facts.bridge_gateway, ec);
  if (ec) {
    return assume_loopback(
        fmt::format("the gateway \"{}\" of the daemon's \"{}\" network is not an IP address",
                    *facts.bridge_gateway, bridge_network_name));
  }
  // With a gateway known, the choice between it and loopback hangs on the own addresses, so
  // failing to read them is an error here and not a reason to assume loopback.
  if (!facts.own_addresses)
    return make_error(fmt::format("{}: {}", cannot_tell, facts.own_addresses.error()));
  const auto& own = *facts.own_addresses;
  if (std::any_of(own.begin(), own.end(), [&](const auto& a) { return same_address(a, gateway); })) {
    // The daemon's network is this process's network: its loopback is ours.
    return loopback;
  }
  const std::string address = gateway.to_string();
  return PortAccess{url_host(address), address, true, {}};
}

namespace {

// The network address is kept as written, host bits included; contains ignores those bits and
// first_host clears them.
struct Subnet {
  boost::asio::ip::address network;
  unsigned prefix = 0;
};

std::optional<Subnet> parse_subnet(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto network = boost::asio::ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return std::nullopt;
  unsigned prefix = 0;
  const auto digits = text.substr(slash + 1);
  // Three digits at most keep the number below 1000, so the sum cannot overflow before the range
  // check.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > (network.is_v4() ? 32u : 128u)) return std::nullopt;
  return Subnet{network, prefix};
}

// The address's bytes, IPv4 or IPv6 alike.
std::vector<unsigned char> bytes_of(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// A prefix of 0 contains every address of the same family. The limit set in parse_subnet keeps bit
// / 8 inside the byte arrays.
bool contains(const Subnet& subnet, const boost::asio::ip::address& a) {
  if (subnet.network.is_v4() != a.is_v4()) return false;
  const auto n = bytes_of(subnet.network), b = bytes_of(a);
  for (unsigned bit = 0; bit < subnet.prefix; ++bit) {
    // Bits count from the most significant one: bit 11 lies in byte 1 under mask 0x10.
    const unsigned mask = 0x80u >> (bit % 8);
    if ((n[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
  }
  return true;
}

// The first host address of a subnet (its network address plus one); none for a subnet too small to have
// a host besides the network address.
std::optional<boost::asio::ip::address> first_host(const Subnet& subnet) {
  const unsigned width = subnet.network.is_v4() ? 32u : 128u;
  // An IPv4 /30 passes (31 < 32), a /31 or /32 does not.
  if (subnet.prefix + 1 >= width) return std::nullopt;
  auto b = bytes_of(subnet.network);
  for (unsigned bit = subnet.prefix; bit < width; ++bit)
    b[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  for (auto i = b.size(); i-- > 0;) {
    if (++b[i] != 0) break;
  }
  if (subnet.network.is_v4()) {
    boost::asio::ip::address_v4::bytes_type v4{};
    std::copy(b.begin(), b.end(), v4.begin());
    return boost::asio::ip::address_v4(v4);
  }
  boost::asio::ip::address_v6::bytes_type v6{};
  std::copy(b.begin(), b.end(), v6.begin());
  return boost::asio::ip::address_v6(v6);
}

// IPv4 before IPv6, each in the order given.
template <class T, class IsV4>
std::optional<T> v4_first(const std::vector<T>& items, IsV4 is_v4) {
  for (const auto& i : items) {
    if (is_v4(i)) return i;
  }
  if (!items.empty()) return items.front();
  return std::nullopt;
}

// A missing member and one that is not a string both give an empty string, so callers need no
// separate type check.
std::string text_member(const boost::json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

// Gives an empty name when the option is absent; interface_addresses answers that with an empty
// list.
std::string bridge_interface_name(const boost::json::object& network) {
  if (const auto* options = network.if_contains("Options"); options && options->is_object()) {
    return text_member(options->as_object(), "com.docker.network.bridge.name");
  }
  return {};
}

// Tries three sources, from the surest to the weakest: a gateway the network names, an address of
// the bridge interface that lies in one of its subnets, and last the first host address of a
// subnet.
Result<std::string> network_gateway(const boost::json::object& network,
                                    const std::vector<boost::asio::ip::address>& bridge_interface) {
  std::vector<boost::asio::ip::address> gateways;
  std::vector<Subnet> subnets;
  if (const auto* ipam = network.if_contains("IPAM"); ipam && ipam->is_object()) {
    if (const auto* config = ipam->as_object().if_contains("Config"); config && config->is_array()) {
      for (const auto& entry : config->as_array()) {
        if (!entry.is_object()) continue;
        boost::system::error_code ec;
        auto gw = boost::asio::ip::make_address(text_member(entry.as_object(), "Gateway"), ec);
        // Gateway and subnet are read independently, so an entry without a usable gateway still
        // adds its subnet for the later steps.
        if (!ec) gateways.push_back(gw);
        if (auto subnet = parse_subnet(text_member(entry.as_object(), "Subnet"))) subnets.push_back(*subnet);
      }
    }
  }
  auto is_v4 = [](const boost::asio::ip::address& a) { return a.is_v4(); };
  if (auto gw = v4_first(gateways, is_v4)) return gw->to_string();
  std::vector<boost::asio::ip::address> on_bridge;
  for (const auto& a : bridge_interface) {
    if (std::any_of(subnets.begin(), subnets.end(), [&](const Subnet& s) { return contains(s, a); })) {
      // An IPv6 address is rebuilt from its bytes to drop the scope id, which to_string would
      // otherwise append after a percent sign.
      on_bridge.push_back(
          a.is_v6() ? boost::asio::ip::address(boost::asio::ip::address_v6(a.to_v6().to_bytes())) : a);
    }
  }
  if (auto a = v4_first(on_bridge, is_v4)) return a->to_string();
  std::vector<boost::asio::ip::address> hosts;
  for (const auto& s : subnets) {
    if (auto h = first_host(s)) hosts.push_back(*h);
  }
  if (auto h = v4_first(hosts, is_v4)) return h->to_string();
  return make_error(fmt::format("network \"{}\" names neither a gateway nor a subnet address",
                                text_member(network, "Name")));
}

}  // namespace kelvo::docker
