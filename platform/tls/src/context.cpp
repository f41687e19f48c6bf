/*
 * Turns trust options and PEM text into Asio TLS contexts for clients and servers. A client
 * context is created once from its options, together with a text key that equal options share;
 * prepare() is then called on a connection before its handshake to set the name or address
 * expected of the peer. Certificates parsed from PEM can serve as the pin or the extra roots of
 * those options. Failures come back as results with a text.
 */
#include "kelvo/platform/tls/context.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <boost/system/system_error.hpp>
#include <cstdio>
#include <stdexcept>

#include "kelvo/platform/tls/openssl.hpp"

namespace kelvo::tls {

namespace asio = boost::asio;

namespace {

// OpenSSL's first queued error (the queue is emptied), else the fallback.
std::string first_error_or(std::string_view fallback) {
  std::string reason = openssl_reason(ErrorEntry::first);
  return reason.empty() ? std::string(fallback) : reason;
}

bool is_address(const std::string& host) {
  unsigned char buf[16];
  // inet_pton takes no zone index, so fe80::1%eth0 is tested as fe80::1; without a % the whole
  // text is tested.
  const std::string v6 = host.substr(0, host.find('%'));
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, v6.c_str(), buf) == 1;
}

std::string fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return "?";
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

// With the older protocols switched off, TLS 1.2 and later remain.
constexpr auto kProtocolOptions = asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                                  asio::ssl::context::no_tlsv1_1;

}  // namespace

PemCertificates read_pem_certificates(std::string_view pem) {
  PemCertificates out;
  // Entries left by earlier calls would otherwise be reported as the reason for this text.
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    out.problem = PemCertificates::Problem::out_of_memory;
    out.reason = first_error_or("out of memory");
    return out;
  }
  // The reader skips text around the PEM blocks and returns null when it can read no further
  // certificate.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    out.certificates.emplace_back(cert, X509_free);
  }
  BIO_free(bio);
  if (out.certificates.empty()) {
    out.problem = PemCertificates::Problem::no_certificate;
    out.reason = first_error_or("no PEM data");
    return out;
  }
  ERR_clear_error();  // the end of the PEM text leaves a "no start line" entry behind
  return out;
}

ClientContext::ClientContext() : context_(asio::ssl::context::tls_client) {}

// The key grows along with the context: a CA file "ca.pem" and one extra root give
// "ca-file:ca.pem", then "root:" and the root's SHA-256 in hex, each ended by a newline. Files
// enter by path, not by content, and the roots enter in their given order. The source of trust is
// the first that applies: pin, CA file, extra roots alone, system roots.
Result<std::shared_ptr<ClientContext>> ClientContext::create(const ClientOptions& options) {
  std::shared_ptr<ClientContext> c(new ClientContext());
  auto& ctx = c->context_;
  std::string key;
  try {
    ctx.set_options(kProtocolOptions);
    if (options.pinned) {
      // Only the server's certificate itself is looked at: its chain and its names are not.
      ctx.set_verify_callback([pin = *options.pinned](bool, asio::ssl::verify_context& vc) {
        X509_STORE_CTX* sc = vc.native_handle();
        // Returning true overrides OpenSSL's own verdict, so errors higher up the chain are passed
        // over and the decision falls at depth 0, the server's certificate. The lambda holds its
        // own copy of the pin and does not need the options to live on.
        if (X509_STORE_CTX_get_error_depth(sc) != 0) return true;
        X509* current = X509_STORE_CTX_get_current_cert(sc);
        return current != nullptr && X509_cmp(current, pin.get()) == 0;
      });
      key += "pin:" + fingerprint(options.pinned->get()) + "\n";
    } else if (options.ca_file) {
      ctx.load_verify_file(*options.ca_file);
      key += "ca-file:" + *options.ca_file + "\n";
    } else if (!options.system_roots) {
      key += "pinned\n";
    } else {
      boost::system::error_code ec;
      ctx.set_default_verify_paths(ec);
      if (ec && options.require_system_roots)
        return make_error("loading the system's root certificates failed: " + ec.message());
      key += "system\n";
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
    // With a pin the extra roots go neither into the store nor into the key.
    for (const auto& cert : options.pinned ? std::vector<Certificate>{} : options.extra_roots) {
      if (X509_STORE_add_cert(store, cert.get()) != 1) {
        ERR_clear_error();  // the same certificate twice is not a failure
      }
      key += "root:" + fingerprint(cert.get()) + "\n";
    }
    ctx.set_verify_mode(asio::ssl::verify_peer);
    // The chain is loaded before the key, so a key that does not match it fails as it is loaded.
    if (options.certificate_chain_file) {
      ctx.use_certificate_chain_file(*options.certificate_chain_file);
      key += "chain:" + *options.certificate_chain_file + "\n";
    }
    if (options.private_key_file) {
      ctx.use_private_key_file(*options.private_key_file, asio::ssl::context::pem);
      key += "key:" + *options.private_key_file + "\n";
    }
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
  c->key_ = std::move(key);
  return c;
}

// Must run before the handshake, which reads these settings. An address is matched against the
// certificate's IP entries and sends no server name, since that extension carries DNS names only.
// On a pinned context the verify callback overrides a name mismatch.
void ClientContext::prepare(SSL* ssl, const std::string& host) const {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_address(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.substr(0, host.find('%')).c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
}

Result<std::shared_ptr<asio::ssl::context>> server_context(std::string_view certificate_chain_pem,
                                                           std::string_view private_key_pem) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(kProtocolOptions, ec);
  ctx->use_certificate_chain(asio::buffer(certificate_chain_pem.data(), certificate_chain_pem.size()), ec);
  if (ec) return make_error("certificate chain: " + ec.message());
  ctx->use_private_key(asio::buffer(private_key_pem.data(), private_key_pem.size()), asio::ssl::context::pem,
                       ec);
  if (ec) return make_error("private key: " + ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    ERR_clear_error();
    return make_error("the private key does not belong to the certificate");
  }
  return ctx;
}

}  // namespace kelvo::tls
