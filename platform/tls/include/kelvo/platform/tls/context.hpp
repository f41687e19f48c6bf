// TLS contexts, once for the whole library: the client context every HTTPS client uses (trust store, an
// extra CA, SNI, verification of the server's name or address) and a server context from PEM texts.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/platform/result.hpp"

namespace kelvo::tls {

using Certificate = std::shared_ptr<X509>;

// The certificates of a PEM text, in order. Nothing read comes with the reason.
struct PemCertificates {
  enum class Problem { none, out_of_memory, no_certificate };
  std::vector<Certificate> certificates;
  Problem problem = Problem::none;
  std::string reason;  // OpenSSL's first error, else "out of memory" or "no PEM data"
};
PemCertificates read_pem_certificates(std::string_view pem);

struct ClientOptions {
  // The trusted roots: OpenSSL's default locations (which honour SSL_CERT_FILE and SSL_CERT_DIR), or only
  // the certificates of this PEM file when it is given.
  std::optional<std::string> ca_file;
  // Trusted besides the roots above.
  std::vector<Certificate> extra_roots;
  // A failure to load the default locations fails create() ("loading the system's root certificates
  // failed: <reason>"); otherwise such a failure leaves an empty store.
  bool require_system_roots = false;
  // The client's own certificate chain and key (PEM files), for servers that ask for one.
  std::optional<std::string> certificate_chain_file;
  std::optional<std::string> private_key_file;
  // false (without ca_file): the default locations are not loaded at all, only extra_roots are trusted (a
  // client pinned to known certificates saves reading the system's store).
  bool system_roots = true;
  // Accepts exactly this certificate from the server, whatever names it holds and whoever signed it (a
  // client of its own listener, reached by address); no roots are loaded and the options above that name
  // roots are not used.
  std::optional<Certificate> pinned;
};

// A client context: TLS 1.2 or newer, the server's certificate always verified.
class ClientContext {
 public:
  // Fails with the reason (the OpenSSL text of the file that could not be used, as "use_private_key_file:
  // <reason>", or the system roots text above).
  static Result<std::shared_ptr<ClientContext>> create(const ClientOptions& options);

  boost::asio::ssl::context& native() noexcept { return context_; }
  // Equal for contexts made from equal options: connections verified under one are good for the other.
  const std::string& key() const noexcept { return key_; }

  // Readies one connection for a handshake with `host` (a name, or an address without brackets): the name
  // as SNI and the certificate checked against the name, or against the address.
  void prepare(SSL* ssl, const std::string& host) const;

 private:
  ClientContext();
  boost::asio::ssl::context context_;
  std::string key_;
};

// A server context from PEM texts: the certificate chain (the server's certificate first) and its private
// key. Fails with "certificate chain: <reason>" or "private key: <reason>" (a key of another certificate:
// "private key: key values mismatch ...").
Result<std::shared_ptr<boost::asio::ssl::context>> server_context(std::string_view certificate_chain_pem,
                                                                  std::string_view private_key_pem);

}  // namespace kelvo::tls
