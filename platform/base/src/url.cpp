/*
 * Cuts URLs and authorities apart by searching for their separators. parse_url takes off the
 * scheme, the fragment, the path with the query and the user information in that order, then hands
 * the rest of the authority to split_host_port and passes its error on. The port stays text until
 * port_number reads it, so a port that is no number does not fail the split.
 */
#include "kelvo/platform/url.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace kelvo {

std::string Url::scheme_lower() const {
  std::string out = scheme;
  // Only A to Z are mapped, so the result does not depend on the locale.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

std::optional<std::uint16_t> Url::port_number(std::uint16_t default_port) const {
  if (!port || port->empty()) return default_port;
  // Keeps n at 99999 or less, so it cannot overflow; it also refuses "000080", although its value
  // would fit.
  if (port->size() > 5) return std::nullopt;
  unsigned long n = 0;
  for (char c : *port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

bool Url::host_is_address() const {
  if (host.empty()) return false;
  unsigned char buf[16];
  // inet_pton takes no zone index, so "fe80::1%eth0" is tested as "fe80::1".
  const std::string v6 = host.substr(0, host.find('%'));  // a zone index follows the address
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, v6.c_str(), buf) == 1;
}

Result<Url> parse_url(std::string_view text) {
  const auto split = split_scheme(text);
  if (!split) return make_error("no scheme");
  Url u;
  u.scheme = std::string(split->scheme);
  std::string_view rest = split->rest;
  // The fragment goes first, so that a '/', '?' or '@' inside it splits nothing: "host#x/y" leaves
  // the authority "host".
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  const std::string_view target =
      path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  // Only the authority is searched, so an '@' in the path or query stays there. The last one
  // counts: "user:p@ss@host:81" gives "user:p@ss" and "host:81".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.user_info = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  u.authority = std::string(authority);
  auto address = split_host_port(authority);
  if (!address) return make_error(address.error());
  u.host = std::move(address->host);
  u.bracketed = address->bracketed;
  u.port = std::move(address->port);
  if (target.empty() || target.front() == '?') {
    u.target = "/" + std::string(target);
  } else {
    u.target = std::string(target);
  }
  return u;
}

std::optional<SchemeSplit> split_scheme(std::string_view text) noexcept {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  // Both views point into `text` and are valid only as long as its bytes are; parse_url copies
  // them into strings.
  return SchemeSplit{text.substr(0, sep), text.substr(sep + 3)};
}

Result<HostPort> split_host_port(std::string_view authority) {
  HostPort out;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return make_error("unclosed bracket");
    // In "[::1]" the closing bracket is at 4, so the three characters from 1 are taken.
    out.host = std::string(authority.substr(1, close - 1));
    out.bracketed = true;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return make_error("text after the bracketed host");
      // "[::1]:" gives an empty port, which stays distinct from no port at all.
      out.port = std::string(after.substr(1));
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  } else {
    out.host = std::string(authority);
  }
  return out;
}

std::string url_host(std::string_view host) {
  if (host.find(':') == std::string_view::npos || host.starts_with('[')) return std::string(host);
  std::string out;
  out.reserve(host.size() + 2);
  out += '[';
  out += host;
  out += ']';
  return out;
}

std::string bare_host(std::string_view host) {
  // The size test comes first because front() and back() need a view that is not empty.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace kelvo
