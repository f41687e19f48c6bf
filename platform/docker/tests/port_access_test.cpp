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
       kd::PortAccess{"localhost", "127.0.0.1", false}},
      {"socket, not inside, gateway elsewhere", unix_socket, false, std::string("172.17.0.1"), container_own,
       kd::PortAccess{"localhost", "127.0.0.1", false}},
      {"socket, inside, gateway is ours (daemon in this container)", unix_socket, true,
       std::string("172.17.0.1"), with_gateway, kd::PortAccess{"localhost", "127.0.0.1", false}},
      {"socket, inside, gateway elsewhere", unix_socket, true, std::string("172.17.0.1"), container_own,
       kd::PortAccess{"172.17.0.1", "172.17.0.1", true}},
      {"socket, inside, IPv6 gateway elsewhere", unix_socket, true, std::string("fd00:dead::1"),
       container_own, kd::PortAccess{"[fd00:dead::1]", "fd00:dead::1", true}},
      {"socket, inside, IPv6 gateway ours with a scope", unix_socket, true, std::string("fe80::1"),
       std::vector<ip::address>{ip::address_v6(ip::make_address_v6("fe80::1").to_bytes(), 3)},
       kd::PortAccess{"localhost", "127.0.0.1", false}},
      {"socket, inside, gateway lookup failing", unix_socket, true, lookup_failed, container_own,
       std::nullopt,
       "the gateway of the daemon's \"bridge\" network is not known: Docker answered 404 Not Found: network "
       "bridge not found"},
      {"socket, inside, gateway not an address", unix_socket, true, std::string("172.17.0.1/16"),
       container_own, std::nullopt,
       "the gateway \"172.17.0.1/16\" of the daemon's \"bridge\" network is not an IP address"},
      {"socket, inside, own addresses unreadable", unix_socket, true, std::string("172.17.0.1"), unreadable,
       std::nullopt, "cannot read this machine's interface addresses: Cannot allocate memory"},
      // A daemon over the network: its host, whatever the gateway (which is on the daemon's machine).
      {"network, not inside", tcp("docker.example"), false, lookup_failed, unreadable,
       kd::PortAccess{"docker.example", "0.0.0.0", false}},
      {"network, inside, gateway lookup failing", tcp("docker.example"), true, lookup_failed, unreadable,
       kd::PortAccess{"docker.example", "0.0.0.0", false}},
      {"network, inside, gateway elsewhere", tcp("192.0.2.7"), true, std::string("172.17.0.1"), container_own,
       kd::PortAccess{"192.0.2.7", "0.0.0.0", false}},
      {"network, inside, gateway ours", tcp("192.0.2.7"), true, std::string("172.17.0.1"), with_gateway,
       kd::PortAccess{"192.0.2.7", "0.0.0.0", false}},
      {"network, IPv6 daemon", tcp("fd00::5"), false, lookup_failed, unreadable,
       kd::PortAccess{"[fd00::5]", "0.0.0.0", false}},
      // A daemon on this machine's loopback over TCP shares this process's network: bound on loopback.
      {"network on loopback, inside", tcp("127.0.0.1"), true, std::string("172.17.0.1"), container_own,
       kd::PortAccess{"127.0.0.1", "127.0.0.1", false}},
      {"network on localhost", tcp("localhost"), false, lookup_failed, unreadable,
       kd::PortAccess{"localhost", "127.0.0.1", false}},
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
      EXPECT_EQ(*chosen, *c.chosen) << chosen->host << " " << chosen->binding_ip;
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

TEST(PortAccess, GatewayComesFromTheNetworksAddressConfigIpv4First) {
  struct Case {
    const char* inspect;
    const char* gateway;  // nullptr: an error
  } cases[] = {
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"172.17.0.0/16","Gateway":"172.17.0.1"}]}})",
       "172.17.0.1"},
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"fd00::/64","Gateway":"fd00::1"},
          {"Subnet":"172.18.0.0/16","Gateway":"172.18.0.1"}]}})",
       "172.18.0.1"},
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"fd00::/64","Gateway":"fd00::1"}]}})", "fd00::1"},
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"172.17.0.0/16"},{"Gateway":""},
          {"Gateway":"172.17.0.1"}]}})",
       "172.17.0.1"},
      {R"({"Name":"bridge","IPAM":{"Config":[{"Subnet":"172.17.0.0/16"}]}})", nullptr},
      {R"({"Name":"bridge","IPAM":{"Driver":"default","Config":null}})", nullptr},
      {R"({"Name":"bridge"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inspect);
    auto gw = kd::network_gateway(boost::json::parse(c.inspect).as_object());
    if (c.gateway) {
      ASSERT_TRUE(gw.ok()) << gw.error();
      EXPECT_EQ(*gw, c.gateway);
    } else {
      ASSERT_FALSE(gw.ok()) << *gw;
      EXPECT_EQ(gw.error(), "network \"bridge\" names no gateway address");
    }
  }
}

TEST(PortAccess, ThisMachinesAddressesIncludeLoopback) {
  auto own = kd::interface_addresses();
  ASSERT_TRUE(own.ok()) << own.error();
  EXPECT_NE(std::find(own->begin(), own->end(), ip::make_address("127.0.0.1")), own->end());
}
