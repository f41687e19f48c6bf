// Ephemeral self-signed TLS certificates for servers on the loopback interface.
#pragma once

#include <span>
#include <string>

#include "kelvo/platform/result.hpp"

namespace kelvo::tls {

struct EphemeralTlsCertificate {
  std::string certificate_pem;  // "CERTIFICATE"
  std::string private_key_pem;  // "PRIVATE KEY": unencrypted PKCS#8
};

// A new P-256 key and a self-signed certificate for DNS name "localhost" and IP address 127.0.0.1 (common
// name "kelvo-ephemeral", valid 2024-01-01 to 2099-12-31, serial derived from the public key). Every call
// makes a new key. Nothing is cached or written anywhere; safe on any thread. The error is OpenSSL's
// description of what failed.
Result<EphemeralTlsCertificate> generate_ephemeral_tls_certificate();

// The same, with these names as well, after "localhost" and 127.0.0.1 and in their order, each once: a text
// that reads as an IPv4 or IPv6 address (the latter with or without brackets) becomes an IP address entry,
// any other a DNS name entry. Empty texts are skipped; a name that is not printable ASCII is refused.
// For a server whose clients reach it at an address other than loopback (its published ports on a bridge
// gateway or on a remote daemon's host).
Result<EphemeralTlsCertificate> generate_ephemeral_tls_certificate_for(
    std::span<const std::string> extra_names);

}  // namespace kelvo::tls
