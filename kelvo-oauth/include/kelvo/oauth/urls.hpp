// The addresses an OAuth server advertises: the base URL of its bound listener and the metadata base (the
// issuer and the prefix of every endpoint URL in its discovery documents).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::oauth {

// "<scheme>://<host>:<port>" without a trailing "/": scheme https with TLS, http without; host 127.0.0.1 for
// the unspecified addresses (0.0.0.0 and ::), dotted decimal for other IPv4 addresses, the compressed text
// form in square brackets for other IPv6 addresses (without a scope id).
std::string server_base_url(bool tls, const boost::asio::ip::address& listen_ip, std::uint16_t port);

// The configured metadata base URL trimmed of white space, or the base URL when it is absent or blank; then
// every trailing "/" removed. A text of only slashes (after trimming) falls back to the base URL as a blank
// one does, so the issuer is never empty.
std::string metadata_base(const std::optional<std::string>& metadata_base_url, std::string_view base_url);

}  // namespace kelvo::oauth
