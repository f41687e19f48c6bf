/*
 * Checks the ephemeral TLS certificates by reading their PEM text back with OpenSSL, independently
 * of the code that generates them. The tests generate a pair, parse it into owning pointers and
 * then compare fields, names, serial, key form and text layout. Whether a certificate holds for a
 * host or an address is decided by a real chain verification in which it is its own trust anchor.
 * The last test passes extra names and checks both the resulting entries and the refusal of
 * unusable texts.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo/platform/tls/certificate.hpp"

namespace kc = kelvo::tls;

namespace {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Gives a null pointer when the text holds no readable certificate, so callers assert on the
// result before they use it. The BIO reads straight from the string without copying it, which is
// enough because it is freed before the function returns.
CertPtr read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

KeyPtr read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  KeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// A failure is recorded here but does not stop the calling test, because EXPECT continues. The
// empty pair returned then makes read_cert() or read_key() give null, and the caller's ASSERT on
// that ends the test.
kc::EphemeralTlsCertificate generate() {
  auto r = kc::generate_ephemeral_tls_certificate();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : kc::EphemeralTlsCertificate{};
}

// Verifies the certificate as its own trust anchor for a host name or an IP address.
bool verifies_for(X509* cert, const std::string& host, const std::string& ip) {
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference, so freeing the store below leaves the caller's certificate
  // alive.
  X509_STORE_add_cert(store, cert);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  // The parameters are fetched after the init call, which sets them up afresh; names set earlier
  // would be lost.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  // An empty text leaves its check out. With both empty, the verification passes whatever names
  // the certificate holds.
  if (!host.empty()) X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (!ip.empty()) X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
  const bool ok = X509_verify_cert(ctx) == 1;
  // The context refers to the store and therefore goes first.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

// The number is printed by BN_bn2hex, as is the expected value in the serial test, so the two
// texts compare without regard to case or padding.
std::string serial_hex(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

// Returns the stored characters unparsed, so a test can tell the two encodings apart: UTCTime
// writes the year with two digits, GeneralizedTime with four.
std::string asn1_time_text(const ASN1_TIME* t) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                     static_cast<std::size_t>(ASN1_STRING_length(t)));
}

}  // namespace

TEST(EphemeralTls, ValidatesForLocalhostAndLoopbackOnly) {
  const auto pair = generate();
  CertPtr cert = read_cert(pair.certificate_pem);
  ASSERT_TRUE(cert);
  struct Case {
    std::string host;
    std::string ip;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"localhost", "", true},
      {"", "127.0.0.1", true},
      {"", "", true},  // the self-signature alone
      {"example.com", "", false},
      {"kelvo-ephemeral", "", false},  // the common name does not count as a host name
      {"localhost.localdomain", "", false},
      {"", "127.0.0.2", false},
      {"", "::1", false},
      {"", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verifies_for(cert.get(), c.host, c.ip), c.valid) << "host=" << c.host << " ip=" << c.ip;
  }
}

TEST(EphemeralTls, CertificateFields) {
  const auto pair = generate();
  CertPtr cert = read_cert(pair.certificate_pem);
  KeyPtr key = read_key(pair.private_key_pem);
  ASSERT_TRUE(cert && key);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  // This compares the public halves of certificate and key; the next check goes further and
  // verifies the signature itself.
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);  // self-signed with its own key
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

  // Subject and issuer: one common name, a UTF-8 string.
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  const X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
  const ASN1_STRING* cn_value = X509_NAME_ENTRY_get_data(cn);
  EXPECT_EQ(ASN1_STRING_type(cn_value), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn_value))), "kelvo-ephemeral");
  // An issuer equal to the subject is what lets the certificate act as its own issuer in
  // verifies_for().
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

  // Validity: UTCTime before 2050, GeneralizedTime after.
  const ASN1_TIME* not_before = X509_get0_notBefore(cert.get());
  const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
  EXPECT_EQ(ASN1_STRING_type(not_before), V_ASN1_UTCTIME);
  EXPECT_EQ(asn1_time_text(not_before), "240101000000Z");
  EXPECT_EQ(ASN1_STRING_type(not_after), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(asn1_time_text(not_after), "20991231000000Z");

  // Subject alternative names: DNS localhost, then IP 127.0.0.1.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  // The count and the types are asserted, not merely expected, because the lines after them index
  // the list and read the union member that belongs to the type.
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  const GENERAL_NAME* first = sk_GENERAL_NAME_value(names, 0);
  const GENERAL_NAME* second = sk_GENERAL_NAME_value(names, 1);
  ASSERT_EQ(first->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(first->d.dNSName))), "localhost");
  ASSERT_EQ(second->type, GEN_IPADD);
  // Exactly four bytes are read below, so the length has to be certain first.
  ASSERT_EQ(ASN1_STRING_length(second->d.iPAddress), 4);
  const unsigned char* ip = ASN1_STRING_get0_data(second->d.iPAddress);
  EXPECT_EQ(std::vector<unsigned char>(ip, ip + 4), (std::vector<unsigned char>{127, 0, 0, 1}));
  // X509_get_ext_d2i returned a decoded copy that belongs to the caller, unlike the get0 results,
  // which are borrowed from the certificate.
  GENERAL_NAMES_free(names);
}

// Recomputes the serial from the certificate alone: SHA-256 over the encoded public point, the top
// bit cleared, the first 20 bytes read as a big-endian number.
TEST(EphemeralTls, SerialIsDerivedFromThePublicKey) {
  const auto pair = generate();
  CertPtr cert = read_cert(pair.certificate_pem);
  ASSERT_TRUE(cert);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  unsigned char point[65];
  size_t len = 0;
  ASSERT_EQ(
      EVP_PKEY_get_octet_string_param(pub, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len), 1);
  // An uncompressed P-256 point is one format byte and two coordinates of 32 bytes: 1 + 32 + 32 =
  // 65.
  ASSERT_EQ(len, 65u);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(point, len, digest);
  // A first byte of 0xC3 becomes 0x43. With the top bit set, DER would need a leading zero byte to
  // keep the number positive, making 21 bytes out of 20.
  digest[0] &= 0x7F;
  BIGNUM* want = BN_bin2bn(digest, 20, nullptr);
  char* want_hex = BN_bn2hex(want);
  EXPECT_EQ(serial_hex(cert.get()), std::string(want_hex));
  OPENSSL_free(want_hex);
  BN_free(want);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  // OpenSSL gives a negative number the separate type V_ASN1_NEG_INTEGER.
  EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // positive
  // Twenty bytes, unless the cleared first byte came out zero (then DER drops it).
  EXPECT_EQ(ASN1_STRING_length(serial), digest[0] != 0 ? 20 : 19);
  EXPECT_EQ(ASN1_STRING_get0_data(serial)[0] & 0x80, 0);
}

TEST(EphemeralTls, PrivateKeyIsUnencryptedPkcs8OnP256) {
  const auto pair = generate();
  KeyPtr key = read_key(pair.private_key_pem);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  char curve[64] = {};
  size_t curve_len = 0;
  ASSERT_EQ(
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &curve_len),
      1);
  // OpenSSL's name for the curve P-256.
  EXPECT_STREQ(curve, "prime256v1");

  // The DER document inside the PEM: PKCS#8 with the SEC 1 key (scalar and public point), 138 bytes.
  BIO* bio = BIO_new_mem_buf(pair.private_key_pem.data(), static_cast<int>(pair.private_key_pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  // PEM_read_bio decodes the block without interpreting the key. That exposes the label and the
  // length, which read_key() hides because it accepts several private key forms.
  ASSERT_EQ(PEM_read_bio(bio, &name, &header, &der, &der_len), 1);
  // An encrypted PKCS#8 key would be labelled "ENCRYPTED PRIVATE KEY", and a bare SEC 1 key "EC
  // PRIVATE KEY".
  EXPECT_STREQ(name, "PRIVATE KEY");
  EXPECT_EQ(der_len, 138);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  BIO_free(bio);
}

TEST(EphemeralTls, PemTextLayout) {
  const auto pair = generate();
  struct Case {
    // A reference is enough here, since the pair outlives the loop.
    const std::string& pem;
    std::string label;
  };
  for (const Case& c :
       {Case{pair.certificate_pem, "CERTIFICATE"}, Case{pair.private_key_pem, "PRIVATE KEY"}}) {
    ASSERT_FALSE(c.pem.empty());
    EXPECT_EQ(c.pem.back(), '\n');
    EXPECT_EQ(c.pem.find('\r'), std::string::npos);
    std::istringstream lines(c.pem);
    std::vector<std::string> all;
    // The newline at the end of the text produces no extra empty line, so the last element is the
    // END line.
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    // The BEGIN line, at least one line of base64 and the END line.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all.front(), "-----BEGIN " + c.label + "-----");
    EXPECT_EQ(all.back(), "-----END " + c.label + "-----");
    for (std::size_t i = 1; i + 1 < all.size(); ++i) {
      EXPECT_LE(all[i].size(), 64u);
      if (i + 2 < all.size()) {
        EXPECT_EQ(all[i].size(), 64u) << "only the last base64 line may be short";
      }
    }
  }
}

TEST(EphemeralTls, EveryCallMakesANewKeyAndCertificate) {
  const auto a = generate();
  const auto b = generate();
  EXPECT_NE(a.certificate_pem, b.certificate_pem);
  EXPECT_NE(a.private_key_pem, b.private_key_pem);
  CertPtr ca = read_cert(a.certificate_pem);
  CertPtr cb = read_cert(b.certificate_pem);
  ASSERT_TRUE(ca && cb);
  // The serial is a hash of the public key, so new keys must show up as new serials.
  EXPECT_NE(serial_hex(ca.get()), serial_hex(cb.get()));
  // Each key belongs to its own certificate only.
  KeyPtr ka = read_key(a.private_key_pem);
  EXPECT_EQ(X509_check_private_key(cb.get(), ka.get()), 0);
}

namespace {

// The subject alternative names in order, as "DNS:<name>" or "IP:<address>".
std::vector<std::string> subject_names(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // Without the extension the pointer is null: the loop is skipped, the free accepts null and the
  // result is empty.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName))));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* b = ASN1_STRING_get0_data(n->d.iPAddress);
      const auto len = ASN1_STRING_length(n->d.iPAddress);
      // The length tells the address family: 4 bytes for IPv4, 16 for IPv6, both in network byte
      // order.
      if (len == 4) {
        out.push_back("IP:" + boost::asio::ip::address_v4({b[0], b[1], b[2], b[3]}).to_string());
      } else if (len == 16) {
        boost::asio::ip::address_v6::bytes_type bytes{};
        std::copy(b, b + 16, bytes.begin());
        out.push_back("IP:" + boost::asio::ip::address_v6(bytes).to_string());
      } else {
        out.push_back("IP:?");
      }
    } else {
      // Entries of another kind keep their place in the list, so an unexpected one makes the
      // comparison fail instead of vanishing.
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace

// The names of a server reached elsewhere than on loopback: each after the two loopback names, an address as
// an IP entry (also in brackets), any other text as a DNS name, and the certificate validates for it.
TEST(EphemeralTls, ExtraNamesFollowLoopback) {
  struct Case {
    std::vector<std::string> extra;
    std::vector<std::string> names;
    std::string verify_host, verify_ip;  // one more name it must validate for
  };
  const std::vector<Case> cases = {
      {{}, {"DNS:localhost", "IP:127.0.0.1"}, "", "127.0.0.1"},
      {{"172.17.0.1"}, {"DNS:localhost", "IP:127.0.0.1", "IP:172.17.0.1"}, "", "172.17.0.1"},
      {{"[fd00::1]"}, {"DNS:localhost", "IP:127.0.0.1", "IP:fd00::1"}, "", "fd00::1"},
      {{"fd00::2"}, {"DNS:localhost", "IP:127.0.0.1", "IP:fd00::2"}, "", "fd00::2"},
      {{"docker-host.example"},
       {"DNS:localhost", "IP:127.0.0.1", "DNS:docker-host.example"},
       "docker-host.example",
       ""},
      // Loopback names are not repeated, empty texts are skipped.
      {{"localhost", "", "127.0.0.1", "10.1.2.3", "10.1.2.3"},
       {"DNS:localhost", "IP:127.0.0.1", "IP:10.1.2.3"},
       "",
       "10.1.2.3"},
  };
  for (const auto& c : cases) {
    // Adds the extra names of the current row to the message of any failure below.
    SCOPED_TRACE(::testing::PrintToString(c.extra));
    auto r = kc::generate_ephemeral_tls_certificate_for(c.extra);
    ASSERT_TRUE(r.ok()) << r.error();
    CertPtr cert = read_cert(r->certificate_pem);
    ASSERT_TRUE(cert);
    EXPECT_EQ(subject_names(cert.get()), c.names);
    EXPECT_TRUE(verifies_for(cert.get(), c.verify_host, c.verify_ip));
    // Neither this address nor the name below occurs in a row, so extra names must not make the
    // certificate valid for everything.
    EXPECT_FALSE(verifies_for(cert.get(), "", "192.0.2.1"));
    EXPECT_FALSE(verifies_for(cert.get(), "other.example", ""));
  }
  // A text that cannot be a name in a certificate is refused, not written.
  for (const std::string& bad :
       {std::string("bad host"), std::string("h\xc3\xa9te"), std::string("nul\0x", 5)}) {
    const std::vector<std::string> extra{bad};
    auto r = kc::generate_ephemeral_tls_certificate_for(extra);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "subject alternative name is not printable ASCII");
  }
}
