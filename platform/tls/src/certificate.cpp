/*
 * Builds a throwaway P-256 key and a certificate signed by that same key, and hands both back as
 * PEM texts. The flow is linear: collect the subject names, make the key, derive the serial from
 * its public point, fill in the certificate, attach the names, sign, then encode. OpenSSL objects
 * sit in owning handles, so an early return frees whatever was made so far. Failed OpenSSL steps
 * are reported through the thread's error queue, which is why it is emptied at the start.
 */
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "kelvo/platform/tls/certificate.hpp"
#include "kelvo/platform/tls/openssl.hpp"
#include "kelvo/platform/url.hpp"

namespace kelvo::tls {
namespace {

using Cert = Owned<X509, X509_free>;
using Bio = Owned<BIO, BIO_free_all>;
using Integer = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using IA5 = Owned<ASN1_IA5STRING, ASN1_IA5STRING_free>;
using Octets = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Names = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using Name = Owned<GENERAL_NAME, GENERAL_NAME_free>;

kelvo::Error failure(const std::string& what) {
  return kelvo::make_error(openssl_error(what));
}

// `write` gets a memory BIO and must return 1 on success, as OpenSSL's PEM writers do.
Result<std::string> to_pem(const auto& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return failure("PEM encoding failed");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied out before it is freed on return.
  return std::string(data, static_cast<std::size_t>(len));
}

// Takes ownership of `value` only when it returns true; on false the caller must still free it.
bool add_name(GENERAL_NAMES* names, int type, void* value) {
  Name name(GENERAL_NAME_new());
  if (!name) return false;
  GENERAL_NAME_set0_value(name.get(), type, value);
  if (sk_GENERAL_NAME_push(names, name.get()) == 0) {
    GENERAL_NAME_set0_value(name.get(), type, nullptr);  // the caller still owns value
    return false;
  }
  // The list now owns the entry, and the entry owns the value.
  name.release();
  return true;
}

// One subject alternative name: an IP address entry for a text that reads as an address, a DNS name entry
// for any other.
bool add_subject_name(GENERAL_NAMES* names, const std::string& text) {
  const std::string address = bare_host(text);
  // An IPv4 text yields 4 bytes and an IPv6 text 16; null means the text is no address.
  if (Octets ip(a2i_IPADDRESS(address.c_str())); ip) {
    if (!add_name(names, GEN_IPADD, ip.get())) return false;
    // Released only after add_name succeeded, otherwise both the handle and the list would free
    // it.
    ip.release();
    return true;
  }
  ERR_clear_error();  // not an address: a name
  IA5 dns(ASN1_IA5STRING_new());
  if (!dns || ASN1_STRING_set(dns.get(), text.data(), static_cast<int>(text.size())) != 1 ||
      !add_name(names, GEN_DNS, dns.get())) {
    return false;
  }
  dns.release();
  return true;
}

bool printable_ascii(const std::string& text) {
  // Space is refused too. Bytes from 0x80 up fail whether char is signed (negative, so below 0x20)
  // or unsigned (above 0x7f).
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

Result<EphemeralTlsCertificate> generate_ephemeral_tls_certificate() {
  return generate_ephemeral_tls_certificate_for({});
}

Result<EphemeralTlsCertificate> generate_ephemeral_tls_certificate_for(
    std::span<const std::string> extra_names) {
  ERR_clear_error();

  std::vector<std::string> subject_names{"localhost", "127.0.0.1"};
  for (const auto& name : extra_names) {
    if (name.empty()) continue;
    if (!printable_ascii(name)) return kelvo::make_error("subject alternative name is not printable ASCII");
    if (std::find(subject_names.begin(), subject_names.end(), name) == subject_names.end()) {
      subject_names.push_back(name);
    }
  }

  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return failure("key generation failed");

  // The serial: the first 20 bytes of SHA-256 of the uncompressed public point, made positive.
  std::array<unsigned char, 65> point{};
  std::size_t point_len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                      point.size(), &point_len) != 1 ||
      point_len != point.size() || point[0] != 0x04) {
    return failure("reading the public key failed");
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(point.data(), point_len, digest.data());
  // With the top bit clear, DER needs no leading zero byte, so the serial stays within the 20
  // octets X.509 allows. A first byte of 0x9C becomes 0x1C.
  digest[0] &= 0x7F;
  Bignum serial_bn(BN_bin2bn(digest.data(), 20, nullptr));
  Integer serial(serial_bn ? BN_to_ASN1_INTEGER(serial_bn.get(), nullptr) : nullptr);
  if (!serial) return failure("serial number encoding failed");

  Cert cert(X509_new());
  if (!cert) return failure("certificate creation failed");
  static const unsigned char kCommonName[] = "kelvo-ephemeral";
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The issuer is a copy of the subject, so it is set after the common name has been added; equal
  // names mark the certificate as self-issued.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(cert.get(), serial.get()) != 1 ||
      X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING, kCommonName,
                                 static_cast<int>(sizeof kCommonName - 1), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1 ||
      // Before 2050 the time is written as UTCTime, from 2050 on as GeneralizedTime.
      ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20240101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "20991231000000Z") != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return failure("certificate creation failed");
  }

  Names names(GENERAL_NAMES_new());
  if (!names) return failure("subject alternative names failed");
  for (const auto& name : subject_names) {
    if (!add_subject_name(names.get(), name)) return failure("subject alternative names failed");
  }
  // Encodes the list into a non-critical extension (the 0); `names` keeps its own entries and
  // frees them later.
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return failure("subject alternative names failed");
  }

  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's size, hence the test for <= 0 instead of != 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return failure("certificate signing failed");

  auto cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  if (!cert_pem) return kelvo::make_error(cert_pem.error());
  // The null cipher leaves the key unencrypted, so no passphrase or callback is needed.
  auto key_pem = to_pem(
      [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (!key_pem) return kelvo::make_error(key_pem.error());
  return EphemeralTlsCertificate{std::move(cert_pem).value(), std::move(key_pem).value()};
}

}  // namespace kelvo::tls
