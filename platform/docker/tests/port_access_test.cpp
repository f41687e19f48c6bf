// The choice of where published ports are reached and bound, with the facts it rests on given by the test.
#include "kelvo/platform/docker/port_access.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <optional>

namespace kd = kelvo::docker;
namespace ip = boost::asio::ip;

namespace {

kd::Endpoint tcp(std::string host) {
  kd::Endpoint e;
  e.kind = kd::Endpoint::Kind::Tcp;
  e.host = std::move(host);
  e.port = 2376;
  return e;
}

const kd::Endpoint unix_socket = kd::unix_endpoint("/var/run/docker.sock");

// This machine's addresses when the daemon shares its network (docker0 is one of them) and when it does not.
std::vector<ip::address> addresses(std::initializer_list<const char*> texts) {
  std::vector<ip::address> out;
  for (const char* t : texts) out.push_back(ip::make_address(t));
  return out;
}
const auto with_gateway = addresses({"127.0.0.1", "192.0.2.2", "172.17.0.1", "::1"});
const auto container_own = addresses({"127.0.0.1", "172.17.0.2", "::1"});

const kd::PortAccess loopback{"localhost", "127.0.0.1", false, {}};
// Loopback taken for want of facts, with the warning that says why.
kd::PortAccess assumed_loopback(const std::string& why) {
  return kd::PortAccess{"localhost", "127.0.0.1", false,
                        "cannot tell where published ports are reached from inside this container: " + why +
                            "; taking them to be reached on localhost"};
}

}  // namespace

TEST(PortAccess, ChoiceFollowsTheDaemonsPlaceAndWhetherThisProcessHasANetworkOfItsOwn) {
  const kelvo::Result<std::string> lookup_failed =
      kelvo::make_error("Docker answered 404 Not Found: network bridge not found");
  const kelvo::Result<std::vector<ip::address>> unreadable =
      kelvo::make_error("cannot read this machine's interface addresses: Cannot allocate memory");
  struct Case {
    const char* what;
    kd::Endpoint endpoint;
    bool inside;
    kelvo::Result<std::string> gateway;
    kelvo::Result<std::vector<ip::address>> own;
    std::optional<kd::PortAccess> chosen;  // none: an error
    std::string error_part;
  } cases[] = {
      // A local socket: loopback, unless the daemon's network is another than this process's.
      {"socket, not inside, the gateway not even found", unix_socket, false, lookup_failed, unreadable,
       loopback},
      {"socket, not inside, gateway elsewhere", unix_socket, false, std::string("172.17.0.1"), container_own,
       loopback},
      {"socket, inside, gateway is ours (daemon in this container)", unix_socket, true,
       std::string("172.17.0.1"), with_gateway, loopback},
      {"socket, inside, gateway elsewhere", unix_socket, true, std::string("172.17.0.1"), container_own,
       kd::PortAccess{"172.17.0.1", "172.17.0.1", true, {}}},
      {"socket, inside, IPv6 gateway elsewhere", unix_socket, true, std::string("fd00:dead::1"),
       container_own, kd::PortAccess{"[fd00:dead::1]", "fd00:dead::1", true, {}}},
      {"socket, inside, IPv6 gateway ours with a scope", unix_socket, true, std::string("fe80::1"),
       std::vector<ip::address>{ip::address_v6(ip::make_address_v6("fe80::1").to_bytes(), 3)}, loopback},
      // Without a gateway nothing better than loopback can be had: taken, with a warning.
      {"socket, inside, gateway lookup failing", unix_socket, true, lookup_failed, container_own,
       assumed_loopback(
           "the gateway of the daemon's \"bridge\" network is not known: Docker answered 404 Not "
           "Found: network bridge not found")},
      {"socket, inside, gateway not an address", unix_socket, true, std::string("172.17.0.1/16"),
       container_own,
       assumed_loopback(
           "the gateway \"172.17.0.1/16\" of the daemon's \"bridge\" network is not an IP address")},
      {"socket, inside, gateway lookup failing, own addresses unreadable", unix_socket, true, lookup_failed,
       unreadable,
       assumed_loopback(
           "the gateway of the daemon's \"bridge\" network is not known: Docker answered 404 Not "
           "Found: network bridge not found")},
      {"socket, inside, own addresses unreadable", unix_socket, true, std::string("172.17.0.1"), unreadable,
       std::nullopt, "cannot read this machine's interface addresses: Cannot allocate memory"},
      // A daemon over the network: its host, whatever the gateway (which is on the daemon's machine).
      {"network, not inside", tcp("docker.example"), false, lookup_failed, unreadable,
       kd::PortAccess{"docker.example", "0.0.0.0", false, {}}},
      {"network, inside, gateway lookup failing", tcp("docker.example"), true, lookup_failed, unreadable,
       kd::PortAccess{"docker.example", "0.0.0.0", false, {}}},
      {"network, inside, gateway elsewhere", tcp("192.0.2.7"), true, std::string("172.17.0.1"), container_own,
       kd::PortAccess{"192.0.2.7", "0.0.0.0", false, {}}},
      {"network, inside, gateway ours", tcp("192.0.2.7"), true, std::string("172.17.0.1"), with_gateway,
       kd::PortAccess{"192.0.2.7", "0.0.0.0", false, {}}},
      {"network, IPv6 daemon", tcp("fd00::5"), false, lookup_failed, unreadable,
       kd::PortAccess{"[fd00::5]", "0.0.0.0", false, {}}},
      // A daemon on this machine's loopback over TCP shares this process's network: bound on loopback.
      {"network on loopback, inside", tcp("127.0.0.1"), true, std::string("172.17.0.1"), container_own,
       kd::PortAccess{"127.0.0.1", "127.0.0.1", false, {}}},
      {"network on localhost", tcp("localhost"), false, lookup_failed, unreadable, loopback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kd::PortAccessFacts facts;
    facts.inside_container = c.inside;
    facts.bridge_gateway = c.gateway;
    facts.own_addresses = c.own;
    auto chosen = kd::choose_port_access(c.endpoint, facts);
    if (c.chosen) {
      ASSERT_TRUE(chosen.ok()) << chosen.error();
      EXPECT_EQ(*chosen, *c.chosen) << chosen->host << " " << chosen->binding_ip << " " << chosen->warning;
    } else {
      ASSERT_FALSE(chosen.ok()) << chosen->host;
      EXPECT_EQ(chosen.error(),
                "cannot tell where published ports are reached from inside this container: " + c.error_part);
    }
    // The gateway is worth a request to the daemon exactly where it can change the choice.
    EXPECT_EQ(kd::needs_bridge_gateway(c.endpoint, c.inside),
              c.endpoint.kind == kd::Endpoint::Kind::Unix && c.inside);
  }
}

TEST(PortAccess, GatewayIsTheNamedOneElseTheBridgeInterfacesElseTheSubnetsFirstHostIpv4First) {
  struct Case {
    const char* inspect;
    std::vector<ip::address> bridge_interface;  // the addresses read from this machine's bridge interface
    const char* gateway;                        // nullptr: an error
  } cases[] = {
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"172.17.0.0/16","Gateway":"172.17.0.1"}]}})",
       {},
       "172.17.0.1"},
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"fd00::/64","Gateway":"fd00::1"},
          {"Subnet":"172.18.0.0/16","Gateway":"172.18.0.1"}]}})",
       {},
       "172.18.0.1"},
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"fd00::/64","Gateway":"fd00::1"}]}})", {}, "fd00::1"},
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"172.17.0.0/16"},{"Gateway":""},
          {"Gateway":"172.17.0.1"}]}})",
       {},
       "172.17.0.1"},
      // A named gateway wins over the interface.
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"172.17.0.0/16","Gateway":"172.17.0.1"}]}})",
       addresses({"172.17.9.9"}), "172.17.0.1"},
      // Only a subnet (Docker 20.10's default bridge): its first host address, as the daemon assigns it.
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"172.17.0.0/16"}]}})", {}, "172.17.0.1"},
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"10.200.16.0/20"}]}})", {}, "10.200.16.1"},
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"fd00:dead:beef::/48"}]}})", {}, "fd00:dead:beef::1"},
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"fd00::/64"},{"Subnet":"172.17.0.0/16"}]}})",
       {},
       "172.17.0.1"},
      // A gateway that is no address does not count; the subnet still does.
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"172.17.0.0/16","Gateway":"172.17.0.1/16"}]}})",
       {},
       "172.17.0.1"},
      // The bridge interface on this machine: its address inside the subnet, which need not be the first one.
      {R"({"Name":"bridge","Options":{"com.docker.network.bridge.name":"docker0"},
          "IPAM":{"Config":[{"Subnet":"172.17.0.0/16"}]}})",
       addresses({"fe80::42:1", "10.1.2.3", "172.17.5.1"}), "172.17.5.1"},
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"fd00::/64"}]}})",
       std::vector<ip::address>{ip::address_v6(ip::make_address_v6("fd00::7").to_bytes(), 4)}, "fd00::7"},
      // Nothing to go on.
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"172.17.0.1/32"}]}})", {}, nullptr},
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"172.17.0.0/40"},{"Subnet":"bridge"}]}})",
       {},
       nullptr},
      {R"({"Name":"bridge","IPAM":{"Driver":"default","Config":null}})", addresses({"172.17.0.1"}), nullptr},
      {R"({"Name":"bridge","IPAM":{"Config":[]}})", {}, nullptr},
      {R"({"Name":"bridge"})", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inspect);
    auto gw = kd::network_gateway(boost::json::parse(c.inspect).as_object(), c.bridge_interface);
    if (c.gateway) {
      ASSERT_TRUE(gw.ok()) << gw.error();
      EXPECT_EQ(*gw, c.gateway);
    } else {
      ASSERT_FALSE(gw.ok()) << *gw;
      EXPECT_EQ(gw.error(), "network \"bridge\" names neither a gateway nor a subnet address");
    }
  }
  EXPECT_EQ(
      kd::bridge_interface_name(
          boost::json::parse(R"({"Options":{"com.docker.network.bridge.name":"docker0"}})").as_object()),
      "docker0");
  EXPECT_EQ(kd::bridge_interface_name(boost::json::parse(R"({"Options":{}})").as_object()), "");
}

// From the daemon's answer to the choice, as the client makes it: whatever the bridge names, the choice is
// sound.
TEST(PortAccess, ChoiceFromTheBridgesInspectAnswerInsideAContainer) {
  struct Case {
    const char* what;
    const char* inspect;
    std::vector<ip::address> own;
    kd::PortAccess chosen;
  } cases[] = {
      {"subnet only, the daemon in this container (docker0 is ours)",
       R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"172.17.0.0/16"}]}})", with_gateway, loopback},
      {"subnet only, this process a container on that bridge",
       R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"172.17.0.0/16"}]}})", container_own,
       kd::PortAccess{"172.17.0.1", "172.17.0.1", true, {}}},
      {"IPv6 subnet only, the daemon in this container",
       R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"fd00:dead::/64"}]}})",
       addresses({"127.0.0.1", "fd00:dead::1"}), loopback},
      {"IPv6 subnet only, another network",
       R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"fd00:dead::/64"}]}})",
       addresses({"127.0.0.1", "fd00:dead::2"}), kd::PortAccess{"[fd00:dead::1]", "fd00:dead::1", true, {}}},
      {"nothing at all", R"({"Name":"bridge","IPAM":{"Config":null}})", container_own,
       assumed_loopback(
           "the gateway of the daemon's \"bridge\" network is not known: network \"bridge\" names "
           "neither a gateway nor a subnet address")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kd::PortAccessFacts facts;
    facts.inside_container = true;
    facts.bridge_gateway = kd::network_gateway(boost::json::parse(c.inspect).as_object());
    facts.own_addresses = c.own;
    auto chosen = kd::choose_port_access(unix_socket, facts);
    ASSERT_TRUE(chosen.ok()) << chosen.error();
    EXPECT_EQ(*chosen, c.chosen) << chosen->host << " " << chosen->warning;
  }
}

TEST(PortAccess, ThisMachinesAddressesIncludeLoopback) {
  auto own = kd::interface_addresses();
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_NE(std::find(own->begin(), own->end(), ip::make_address("127.0.0.1")), own->end());
}
