// Key material: generated keys, PKCS#8 inputs made by the openssl program (accepted) and the forms that are
// refused, the JWK, and RS256 signatures checked by the openssl program.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "kelvo/oauth/base64url.hpp"
#include "kelvo/oauth/signing_key.hpp"
#include "kelvo/platform/abort.hpp"
#include "support.hpp"

namespace kelvo::oauth {
namespace {

using testing::read_file;
using testing::run_command;
using testing::TempDir;
using testing::write_file;

// Builds upper-case hex, high nibble first, in the form openssl prints a modulus, so both can be
// compared as text. The loop variable is unsigned because a negative char would index outside the
// digit table. Byte 0xAF gives digits[10] and digits[15], "AF".
std::string to_hex_upper(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// Keys made once by the openssl program for the whole suite.
class OAuthPkcs8Keys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaving dir_ null is the signal that SetUp turns into a skip of each test in this fixture.
    if (!testing::have_openssl_program()) return;
    dir_ = new TempDir();
    // ASSERT_EQ returns from the enclosing void function, here the lambda, so a failed command is
    // recorded as a fatal failure but the commands after it still run.
    const auto run = [](const std::string& args) {
      auto r = run_command("openssl " + args);
      ASSERT_EQ(r.exit_code, 0) << args << "\n" << r.output;
    };
    const std::string d = dir_->path().string() + "/";
    // This key comes first because pkcs1.pem, from_pkcs1.pem, encrypted.pem and public.pem are all
    // derived from it, directly or through pkcs1.pem.
    run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d + "rsa.pem");
    run("rsa -in " + d + "rsa.pem -traditional -out " + d + "pkcs1.pem");
    // Wraps the PKCS#1 form back into unencrypted PKCS#8. It is still the key of rsa.pem, which is
    // why one modulus_hex_ serves for both files.
    run("pkcs8 -topk8 -nocrypt -in " + d + "pkcs1.pem -out " + d + "from_pkcs1.pem");
    run("pkcs8 -topk8 -in " + d + "rsa.pem -v2 aes-256-cbc -passout pass:secret -out " + d + "encrypted.pem");
    run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "ec.pem");
    run("genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:2048 -out " + d + "pss.pem");
    run("genpkey -algorithm ED25519 -out " + d + "ed25519.pem");
    run("pkey -in " + d + "rsa.pem -pubout -out " + d + "public.pem");
    run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out " + d + "rsa3072.pem");
    auto modulus = run_command("openssl rsa -in " + d + "rsa.pem -noout -modulus");
    ASSERT_EQ(modulus.exit_code, 0);
    // The output has the form "Modulus=<hex>" and a line end. Taking the text after '=' drops the
    // name, and the loop below drops the line end, which would otherwise break the exact
    // comparison.
    modulus_hex_ = modulus.output.substr(modulus.output.find('=') + 1);
    while (!modulus_hex_.empty() && std::isspace(static_cast<unsigned char>(modulus_hex_.back()))) {
      modulus_hex_.pop_back();
    }
  }
  // Also runs when the suite was skipped; deleting a null pointer does nothing. Otherwise the
  // TempDir destructor removes the directory with the keys in it.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A skip raised in SetUp keeps the test body from running, so pem() and the bodies may use dir_
  // without checking it.
  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "no openssl program";
  }
  static std::string pem(const std::string& name) { return read_file(dir_->file(name)); }

  // Static because the suite-level functions are static and GoogleTest creates a new fixture
  // object for each test, while the keys are made only once.
  static TempDir* dir_;
  static std::string modulus_hex_;
};
TempDir* OAuthPkcs8Keys::dir_ = nullptr;
std::string OAuthPkcs8Keys::modulus_hex_;

TEST(OAuthGeneratedKey, Rsa2048WithExponent65537AndTheFixedKeyId) {
  auto a = generate_signing_keys();
  ASSERT_TRUE(a) << a.error();
  auto b = generate_signing_keys();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->modulus_bits(), 2048);
  const RsaPublicJwk ja = a->public_jwk();
  // Unpadded base64url turns 256 bytes into 85 groups of three (340 characters) and one left-over
  // byte (2 characters), 342 in all.
  EXPECT_EQ(ja.n.size(), 342u);  // 256 bytes
  // 65537 is the bytes 01 00 01, which encode to "AQAB".
  EXPECT_EQ(ja.e, "AQAB");
  auto n_bytes = base64url_decode(ja.n);
  ASSERT_TRUE(n_bytes);
  EXPECT_EQ(n_bytes->size(), 256u);
  EXPECT_NE(static_cast<unsigned char>((*n_bytes)[0]) & 0x80, 0);  // a full 2048-bit modulus
  EXPECT_EQ(a->key_id(), "ovzxq-qeslm-5");
  // Two generations: different moduli, the same key id.
  EXPECT_NE(ja.n, b->public_jwk().n);
  EXPECT_EQ(b->key_id(), a->key_id());
}

TEST(OAuthGeneratedKey, KeySetDocumentHasOneKeyInAlphabeticalMemberOrder) {
  auto keys = generate_signing_keys();
  ASSERT_TRUE(keys);
  // Comparing the whole text pins member order, spacing and the absence of further members. Only
  // "n" varies between generated keys, so it is spliced in.
  EXPECT_EQ(keys->jwks_json(),
            R"({"keys":[{"alg":"RS256","e":"AQAB","kid":"ovzxq-qeslm-5","kty":"RSA","n":")" +
                keys->public_jwk().n + R"(","use":"sig"}]})");
}

TEST(OAuthGeneratedKey, SignaturesVerifyAndCopiesShareTheKey) {
  auto keys = generate_signing_keys();
  ASSERT_TRUE(keys);
  auto sig = keys->sign_rs256("payload");
  ASSERT_TRUE(sig) << sig.error();
  // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
  EXPECT_EQ(sig->size(), 256u);
  const OAuthSigningKeys copy = *keys;
  EXPECT_TRUE(copy.verify_rs256("payload", *sig));
  EXPECT_FALSE(copy.verify_rs256("payloaD", *sig));
  std::string flipped = *sig;
  // Changes one bit and keeps the length, so the refusal comes from the signature's value; the
  // next two checks cover a signature one byte short and an empty one.
  flipped[10] ^= 1;
  EXPECT_FALSE(copy.verify_rs256("payload", flipped));
  EXPECT_FALSE(copy.verify_rs256("payload", sig->substr(1)));
  EXPECT_FALSE(copy.verify_rs256("payload", ""));
  EXPECT_EQ(copy.public_jwk().n, keys->public_jwk().n);
}

TEST_F(OAuthPkcs8Keys, Pkcs8RsaKeysAreAcceptedAndUsedUnchanged) {
  for (const char* name : {"rsa.pem", "from_pkcs1.pem"}) {
    auto keys = signing_keys_from_pkcs8_pem(pem(name));
    ASSERT_TRUE(keys) << name << ": " << keys.error();
    auto n = base64url_decode(keys->public_jwk().n);
    ASSERT_TRUE(n);
    // Equality with the modulus openssl printed shows that the loaded key is the one in the file
    // and not a newly generated one.
    EXPECT_EQ(to_hex_upper(*n), modulus_hex_) << name;
    EXPECT_EQ(keys->public_jwk().e, "AQAB");
    EXPECT_EQ(keys->key_id(), "ovzxq-qeslm-5");
  }
  // Two loads of the same text give the same public key.
  EXPECT_EQ(signing_keys_from_pkcs8_pem(pem("rsa.pem"))->public_jwk().n,
            signing_keys_from_pkcs8_pem(pem("rsa.pem"))->public_jwk().n);
  // Another size is taken as it is.
  auto big = signing_keys_from_pkcs8_pem(pem("rsa3072.pem"));
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->modulus_bits(), 3072);
}

TEST_F(OAuthPkcs8Keys, PemLayoutVariantsOfTheSameKeyAreAccepted) {
  const std::string text = pem("rsa.pem");
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string one_line_body;  // the body unwrapped into one line
  {
    const std::size_t body = text.find('\n') + 1;
    const std::size_t end = text.find("-----END");
    std::string b = text.substr(body, end - body);
    std::erase(b, '\n');
    // Erasing the line ends also removed the one before the end marker, so it is put back here to
    // keep "-----END" at the start of its own line.
    one_line_body = text.substr(0, body) + b + "\n" + text.substr(end);
  }
  const std::vector<std::pair<std::string, std::string>> variants = {
      {"crlf", crlf},
      {"explanatory text before", "Key for the test server\n" + text},
      {"text after", text + "trailing words\n"},
      {"no final line end", text.substr(0, text.size() - 1)},
      {"one long body line", one_line_body},
  };
  // The unmodified text supplies the reference modulus. Each variant must yield the same one, so
  // parsing without an error is not enough.
  const std::string n = signing_keys_from_pkcs8_pem(text)->public_jwk().n;
  for (const auto& [what, variant] : variants) {
    auto keys = signing_keys_from_pkcs8_pem(variant);
    ASSERT_TRUE(keys) << what << ": " << keys.error();
    EXPECT_EQ(keys->public_jwk().n, n) << what;
  }
}

TEST_F(OAuthPkcs8Keys, OtherFormsAreRefusedWithTheReason) {
  const std::string rsa = pem("rsa.pem");
  std::string bad_char = rsa;
  // The header's line end plus 10 is the tenth character of the first body line. '!' is outside
  // the base64 alphabet, and the PEM frame stays intact.
  bad_char[rsa.find('\n') + 10] = '!';
  std::string cut = rsa;  // a body line missing: still base64, no longer a key
  {
    const std::size_t l1 = cut.find('\n') + 1;
    // Erases the first body line with its line end. A full PEM line has 64 characters, 48 whole
    // bytes, so the remaining base64 still decodes, but the lengths inside the key structure no
    // longer fit.
    cut.erase(l1, cut.find('\n', l1) + 1 - l1);
  }
  std::string relabelled_pkcs1 = pem("pkcs1.pem");  // PKCS#1 content under the PKCS#8 label
  // Relabels the begin and the end line. The loop ends because the replacement does not contain
  // the search text; 15 is the length of "RSA PRIVATE KEY".
  for (std::size_t p; (p = relabelled_pkcs1.find("RSA PRIVATE KEY")) != std::string::npos;) {
    relabelled_pkcs1.replace(p, 15, "PRIVATE KEY");
  }
  struct Case {
    std::string what;
    std::string pem;
    std::string reason;  // part of the error text
  };
  // The first three cases fail on the label, the next three carry the PKCS#8 label but another
  // algorithm, and the rest are damaged or are not PEM at all.
  const std::vector<Case> cases = {
      {"PKCS#1", pem("pkcs1.pem"), "the PEM label is \"RSA PRIVATE KEY\""},
      {"encrypted PKCS#8", pem("encrypted.pem"), "the PEM label is \"ENCRYPTED PRIVATE KEY\""},
      {"public key", pem("public.pem"), "the PEM label is \"PUBLIC KEY\""},
      {"EC", pem("ec.pem"), "algorithm is id-ecPublicKey (1.2.840.10045.2.1), not rsaEncryption"},
      {"RSA-PSS", pem("pss.pem"), "algorithm is RSASSA-PSS (1.2.840.113549.1.1.10), not rsaEncryption"},
      {"Ed25519", pem("ed25519.pem"), "algorithm is ED25519 (1.3.101.112), not rsaEncryption"},
      {"bad base64 character", bad_char, "malformed base64"},
      {"missing body line", cut, "malformed"},
      {"PKCS#1 content under the PKCS#8 label", relabelled_pkcs1, "malformed PKCS#8"},
      {"no end line", rsa.substr(0, rsa.find("-----END")), "has no end line"},
      {"empty", "", "no PEM document"},
      {"not PEM", "just some words", "no PEM document"},
  };
  for (const auto& c : cases) {
    auto keys = signing_keys_from_pkcs8_pem(c.pem);
    ASSERT_FALSE(keys) << c.what;
    EXPECT_NE(keys.error().find(c.reason), std::string::npos) << c.what << ": " << keys.error();
    // Through the build step, the abort names the configured identifier.
    try {
      (void)signing_keys_for_build(c.pem, "auth server");
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const Abort& e) {
      // The build step must wrap the very error the direct call returned, so the whole message is
      // compared here, while the reason above is only searched for as a part.
      EXPECT_EQ(std::string(e.what()), "[Oauth-auth server] invalid PKCS#8 PEM: " + keys.error()) << c.what;
    }
  }
}

TEST_F(OAuthPkcs8Keys, Rs256SignaturesVerifyWithTheOpensslProgram) {
  auto keys = signing_keys_from_pkcs8_pem(pem("rsa.pem"));
  ASSERT_TRUE(keys);
  const std::string data = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0";
  auto sig = keys->sign_rs256(data);
  ASSERT_TRUE(sig);
  // Written byte for byte with no line end added, since openssl hashes the file as it is and an
  // extra byte would make the signature fail.
  write_file(dir_->file("data"), data);
  write_file(dir_->file("sig"), *sig);
  const std::string d = dir_->path().string() + "/";
  // PKCS#1 v1.5 padding is openssl's default for RSA keys; PSS would not verify here.
  auto ok =
      run_command("openssl dgst -sha256 -verify " + d + "public.pem -signature " + d + "sig " + d + "data");
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  // Same key, data and signature, with only the padding mode changed; the failure shows that the
  // signature is not PSS.
  auto pss = run_command("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -verify " + d +
                         "public.pem -signature " + d + "sig " + d + "data");
  EXPECT_NE(pss.exit_code, 0) << pss.output;
  // And the other way round: openssl's signature verifies with our verification key.
  auto theirs = run_command("openssl dgst -sha256 -sign " + d + "rsa.pem -out " + d + "theirs " + d + "data");
  ASSERT_EQ(theirs.exit_code, 0) << theirs.output;
  EXPECT_TRUE(keys->verify_rs256(data, read_file(dir_->file("theirs"))));
}

// Uses no fixture, so it also runs where the openssl program is absent.
TEST(OAuthBuildKeys, WithoutAPemAKeyIsGenerated) {
  const OAuthSigningKeys keys = signing_keys_for_build(std::nullopt, "id");
  EXPECT_EQ(keys.modulus_bits(), 2048);
}

}  // namespace
}  // namespace kelvo::oauth
