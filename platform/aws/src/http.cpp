/*
 * Parses an endpoint URL into scheme, host, port and base path, and provides the header lookups
 * and URL text that requests need. parse_endpoint refuses a malformed URL with a reason; what it
 * accepts has a lower-case scheme and host, a port from 1 to 65535 and a base path without a
 * trailing slash. authority, target and url build text back from those parts. Header names are
 * compared without regard to ASCII case.
 */
#include "kelvo/platform/aws/http.hpp"

#include <fmt/format.h>

#include <charconv>

#include "kelvo/platform/percent.hpp"
#include "kelvo/platform/url.hpp"

namespace kelvo::aws {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::string Endpoint::connect_host() const {
  return bare_host(host);
}

std::string Endpoint::authority() const {
  if (default_port()) return host;
  return fmt::format("{}:{}", host, port);
}

Result<Endpoint> parse_endpoint(std::string_view url) {
  auto refuse = [&](std::string_view why) {
    return make_error(fmt::format("invalid endpoint URL '{}': {}", url, why));
  };
  Endpoint ep;
  const auto split = split_scheme(url);
  if (!split) return refuse("no scheme");
  ep.scheme = lowered(split->scheme);
  if (ep.scheme != "http" && ep.scheme != "https") return refuse("the scheme is neither http nor https");
  const std::string_view rest = split->rest;
  if (rest.find_first_of("?#") != std::string_view::npos) return refuse("a query or fragment is not allowed");
  auto slash = rest.find('/');
  // Without a slash the position is npos, so the whole rest is the authority and the path is
  // empty.
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return refuse("user information is not allowed");

  // Checks the characters and not the structure of the address; the dot is there for an embedded
  // IPv4 part.
  auto is_v6_text = [](std::string_view inner) {
    return !inner.empty() && inner.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  };
  auto address = split_host_port(authority);
  if (!address) {
    if (address.error() == "unclosed bracket") return refuse("unterminated IPv6 address");
    // The address in brackets is judged before what follows it.
    if (!is_v6_text(authority.substr(1, authority.find(']') - 1))) return refuse("invalid IPv6 address");
    return refuse("unexpected text after the IPv6 address");
  }
  std::string host;
  if (address->bracketed) {
    if (!is_v6_text(address->host)) return refuse("invalid IPv6 address");
    host = std::string(authority.substr(0, authority.find(']') + 1));  // kept as written, in its brackets
  } else {
    host = address->host;
  }
  const std::string port_text = address->port.value_or("");
  // A colon with nothing after it is refused, whereas no colon at all means the scheme's default
  // port.
  if (address->port && port_text.empty()) return refuse("empty port");
  // A bracketed host has passed is_v6_text, and its colons and brackets would fail host_char.
  if (!address->bracketed) {
    for (char c : host) {
      if (!host_char(c)) return refuse("invalid host");
    }
  }
  if (host.empty()) return refuse("no host");
  ep.host = lowered(host);
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The end check refuses text with a numeric start such as "80a", where from_chars succeeds but
    // stops at the "a". The range check lets the cast to 16 bits keep the value.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return refuse("invalid port");
    }
    ep.port = static_cast<std::uint16_t>(value);
  } else {
    ep.port = ep.scheme == "https" ? 443 : 80;
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "/base/" has become "/base" and "/" the empty text, so a path that begins with a slash can be
  // appended directly.
  ep.base_path = std::string(path);
  return ep;
}

// Returns the first match. The pointer refers into headers and does not outlast a change to that
// list.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

void remove_header(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
}

// The path is used as it stands and must already be encoded, while query names and values are
// encoded here in their given order. An empty value keeps its equals sign, as in "?a=".
std::string HttpRequest::target() const {
  std::string out = path.empty() ? std::string("/") : path;
  char sep = '?';
  for (const auto& [name, value] : query) {
    out += sep;
    out += percent_encode(name);
    out += '=';
    out += percent_encode(value);
    sep = '&';
  }
  return out;
}

std::string HttpRequest::url() const {
  return fmt::format("{}://{}{}", endpoint.scheme, endpoint.authority(), target());
}

}  // namespace kelvo::aws
