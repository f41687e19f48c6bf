// Absolute URLs (scheme://[user@]host[:port][/path][?query][#fragment]) taken apart. The parser only splits;
// what a caller accepts (which schemes, user information, port range, white space) is the caller's rule, so
// every client states its own and all of them split the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/platform/result.hpp"

namespace kelvo {

struct Url {
  std::string scheme;                    // as written, before "://"
  std::optional<std::string> user_info;  // up to the last '@' of the authority, when there is one
  std::string authority;                 // host and port as written, without the user information
  std::string host;                      // without the brackets of an IPv6 literal; may be empty
  bool bracketed = false;                // the host was written in brackets
  std::optional<std::string> port;       // the text after the port colon, as written (may be empty)
  std::string target;                    // path and query, "/" when there is no path; no fragment

  // The scheme in lower case.
  std::string scheme_lower() const;
  // The port as a number: the written one (1 to 5 digits, at most 65535) or, when none or an empty one is
  // written, `default_port`; none when the written port is not such a number.
  std::optional<std::uint16_t> port_number(std::uint16_t default_port) const;
  // The host is an IPv4 or IPv6 address, not a name.
  bool host_is_address() const;
};

// Splits an absolute URL. The authority ends at the first '/', '?' or '#'; the fragment is dropped; a target
// that is empty or starts with '?' gets a leading "/". Without brackets the port is what follows the last
// colon of the authority. Fails (texts "no scheme", "unclosed bracket", "text after the bracketed host") only
// where no split is possible.
Result<Url> parse_url(std::string_view text);

// A text split at its first "://": the scheme as written and what follows; std::nullopt without one.
struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};
std::optional<SchemeSplit> split_scheme(std::string_view text) noexcept;

// A "host[:port]" authority taken apart the way parse_url does: a host in brackets (an IPv6 literal) with
// what follows "]:" as the port, else the port after the last colon. Fails ("unclosed bracket", "text after
// the bracketed host") only where no split is possible.
struct HostPort {
  std::string host;                 // without the brackets
  bool bracketed = false;           // the host was written in brackets
  std::optional<std::string> port;  // the text after the port colon, as written (may be empty)
};
Result<HostPort> split_host_port(std::string_view authority);

// The host as a URL or an authority writes it: an IPv6 literal (a host with a colon) in brackets, once; a
// host that is bracketed already, a name or an IPv4 address unchanged.
std::string url_host(std::string_view host);
// The host without the brackets around it, when it is written in brackets; else unchanged.
std::string bare_host(std::string_view host);

}  // namespace kelvo
