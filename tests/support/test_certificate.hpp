// A self-signed certificate and its key for tests of TLS clients and servers, made in memory: an EC P-256
// key, a day's validity, and the subject alternative names given (OpenSSL's "DNS:a,IP:b" form).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kelvo::testing {

// Both parts are PEM text, the key unencrypted. As the certificate is its own issuer, a client can
// be given certificate_pem as its CA file.
struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// Throws std::runtime_error when the key, an extension or the signature cannot be made, for
// instance when subject_alt_names is not in OpenSSL's form.
inline TestCertificate make_test_certificate(const std::string& subject_alt_names,
                                             const std::string& common_name = "kelvo-test") {
  auto fail = [](const char* what) { return std::runtime_error(std::string("test certificate: ") + what); };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw fail("key");
  X509_set_version(cert.get(), X509_VERSION_3);
  // The mask keeps the serial non-negative and within 31 bits, so it fits a long on every
  // platform.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   static_cast<long>(std::hash<std::string>{}(common_name)&0x7fffffff));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // Starting a minute in the past tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // CA:TRUE lets a verifier accept the certificate as an issuer, here of itself.
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, subject_alt_names},
                                   std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) throw fail("extension");
    // X509_add_ext stores a copy, so the original is freed here; -1 appends.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw fail("signing");
  auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // data points into the BIO's own buffer, so the string must copy it before the BIO is freed on
    // return.
    return std::string(data, static_cast<std::size_t>(n));
  };
  TestCertificate out;
  out.certificate_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  out.private_key_pem =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

}  // namespace kelvo::testing
