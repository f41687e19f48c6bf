// The platform facts of port_access.hpp: whether this process runs inside a container, and this machine's
// interface addresses.
#include "kelvo/platform/docker/port_access.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace kelvo::docker {

// Either marker is enough, and only its presence counts, not its content. A stat that fails for
// whatever reason is taken as absence.
bool runs_inside_container() noexcept {
  // Docker puts /.dockerenv into every container it runs, Podman /run/.containerenv.
  for (const char* marker : {"/.dockerenv", "/run/.containerenv"}) {
    struct stat st {};
    if (::stat(marker, &st) == 0) return true;
  }
  return false;
}

namespace {

// This machine's interface addresses, of every interface or of the one named.
Result<std::vector<boost::asio::ip::address>> read_interface_addresses(std::optional<std::string_view> only) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return make_error("cannot read this machine's interface addresses: " +
                      boost::system::error_code(errno, boost::system::system_category()).message());
  }
  std::vector<boost::asio::ip::address> out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs also lists interfaces that have no address, with a null pointer here.
    if (i->ifa_addr == nullptr) continue;
    // An interface has one list entry per address, so the loop goes on after a match to collect
    // them all.
    if (only && (i->ifa_name == nullptr || *only != i->ifa_name)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      sockaddr_in a{};
      // Copied out instead of cast, which avoids alignment and aliasing trouble. The address bytes
      // stay in network order, as bytes_type expects.
      std::memcpy(&a, i->ifa_addr, sizeof a);
      boost::asio::ip::address_v4::bytes_type bytes{};
      std::memcpy(bytes.data(), &a.sin_addr, bytes.size());
      out.emplace_back(boost::asio::ip::address_v4(bytes));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 a{};
      std::memcpy(&a, i->ifa_addr, sizeof a);
      boost::asio::ip::address_v6::bytes_type bytes{};
      std::memcpy(bytes.data(), &a.sin6_addr, bytes.size());
      // The scope id is kept here; same_address and network_gateway leave it out where it would
      // get in the way.
      out.emplace_back(boost::asio::ip::address_v6(bytes, a.sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

Result<std::vector<boost::asio::ip::address>> interface_addresses() {
  return read_interface_addresses(std::nullopt);
}

// A failed lookup gives an empty list and no error, because network_gateway can still fall back on
// the subnets.
std::vector<boost::asio::ip::address> interface_addresses(std::string_view interface_name) {
  if (interface_name.empty()) return {};
  auto found = read_interface_addresses(interface_name);
  return found ? std::move(*found) : std::vector<boost::asio::ip::address>{};
}

}  // namespace kelvo::docker
