/*
 * Creates, checks and uses the RSA key with which tokens are signed. A key comes either from
 * PKCS#8 PEM or from generation, and both ways end in encode_signing_keys, which writes it out as
 * PEM, reads the signing and verification keys back and tests them against each other. The results
 * sit in one Material held by a shared pointer and are not replaced afterwards; only the
 * mutex-guarded pool of signing copies changes. Failures are passed up as error results, which
 * signing_keys_for_build turns into an Abort.
 */
#include "kelvo/oauth/signing_key.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <boost/json.hpp>
#include <mutex>
#include <vector>

#include "kelvo/oauth/base64url.hpp"
#include "kelvo/platform/abort.hpp"
#include "openssl_util.hpp"
#include "pem.hpp"

namespace kelvo::oauth {

// private_key is the handle that was passed in and serves the public numbers and the size;
// signing_key and verification_key are separate objects read back from PEM.
struct OAuthSigningKeys::Material {
  detail::PKey private_key;
  detail::PKey signing_key;
  detail::PKey verification_key;
  std::string key_id;

  // Copies of the signing key, one for each signature under way. One RSA key signing on several threads at
  // once serialises them on its blinding lock; a copy to each keeps them apart. A copy is made when none is
  // free and kept for the next signature.
  mutable std::mutex spares_mutex;
  mutable std::vector<detail::PKey> spares;

  // The lock covers only the pool, and the duplication runs outside it, so threads do not wait for
  // each other's copies. The result is empty if duplication fails, which the caller has to test.
  detail::PKey take_signing_copy() const {
    {
      std::lock_guard lock(spares_mutex);
      if (!spares.empty()) {
        detail::PKey key = std::move(spares.back());
        spares.pop_back();
        return key;
      }
    }
    return detail::PKey(EVP_PKEY_dup(signing_key.get()));
  }
  // Copies are kept and not freed, so their number settles at the most signatures that ran at
  // once.
  void give_back(detail::PKey key) const {
    std::lock_guard lock(spares_mutex);
    spares.push_back(std::move(key));
  }
};

namespace {

using detail::openssl_error;

// An RSA private key from the DER of a PKCS#8 PrivateKeyInfo, refusing every other algorithm.
Result<detail::PKey> rsa_key_from_pkcs8_der(const detail::SecretBytes& der) {
  const unsigned char* p = der.data();
  const long len = static_cast<long>(der.size());
  detail::Pkcs8 info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
  if (!info) return make_error(openssl_error("malformed PKCS#8 PrivateKeyInfo"));
  // d2i moved p past what it parsed, so anything short of the end means extra data: 1200 bytes of
  // which 1190 were parsed are refused.
  if (p != der.data() + der.size()) return make_error("trailing bytes after the PKCS#8 PrivateKeyInfo");
  const ASN1_OBJECT* algorithm = nullptr;
  if (PKCS8_pkey_get0(&algorithm, nullptr, nullptr, nullptr, info.get()) != 1 || algorithm == nullptr) {
    return make_error(openssl_error("PKCS#8 PrivateKeyInfo without an algorithm"));
  }
  if (OBJ_obj2nid(algorithm) != NID_rsaEncryption) {
    char oid[128] = {};
    // The 1 asks for the dotted number even when the algorithm has a name.
    OBJ_obj2txt(oid, sizeof oid, algorithm, 1);
    const int nid = OBJ_obj2nid(algorithm);
    if (nid == NID_undef) {
      return make_error(fmt::format("the PKCS#8 key's algorithm is {}, not rsaEncryption", oid));
    }
    return make_error(
        fmt::format("the PKCS#8 key's algorithm is {} ({}), not rsaEncryption", OBJ_nid2sn(nid), oid));
  }
  detail::PKey key(EVP_PKCS82PKEY(info.get()));
  if (!key) return make_error(openssl_error("malformed RSA private key in PKCS#8"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return make_error("the PKCS#8 key is not an RSA key");
  return key;
}

Result<detail::PKey> rsa_key_from_pkcs8_pem(std::string_view pem) {
  auto doc = detail::read_pem(pem);
  if (!doc) return make_error(doc.error());
  // Another label, such as "RSA PRIVATE KEY" or "ENCRYPTED PRIVATE KEY", stops here with a message
  // that names it, not later as an obscure DER error.
  if (doc->label != "PRIVATE KEY") {
    return make_error(
        fmt::format("the PEM label is \"{}\"; expected \"PRIVATE KEY\" (unencrypted PKCS#8)", doc->label));
  }
  return rsa_key_from_pkcs8_der(doc->der);
}

Result<detail::PKey> public_key_from_spki_pem(std::string_view pem) {
  auto doc = detail::read_pem(pem);
  if (!doc) return make_error(doc.error());
  if (doc->label != "PUBLIC KEY") return make_error(fmt::format("unexpected PEM label \"{}\"", doc->label));
  const unsigned char* p = doc->der.data();
  detail::PKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(doc->der.size())));
  if (!key) return make_error(openssl_error("malformed SubjectPublicKeyInfo"));
  return key;
}

// Big-endian bytes of an RSA number of the key, without leading zeros (one zero byte for zero).
std::vector<std::uint8_t> rsa_number(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1 || raw == nullptr) return {};
  // EVP_PKEY_get_bn_param allocated the number because raw was null, so it must be freed here; the
  // handle does that on every return.
  detail::Bignum bn(raw);
  const int n = BN_num_bytes(bn.get());
  // Zero has a byte length of 0, but its encoding needs one byte.
  if (n == 0) return {0};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

Result<std::string> sign(EVP_PKEY* key, std::string_view input) {
  detail::MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
    return make_error(openssl_error("RS256 signing setup failed"));
  }
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t len = 0;
  // With a null buffer the call only reports the largest possible length, 256 bytes for a 2048-bit
  // key; the second call signs and sets len to what it wrote.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data, input.size()) != 1) {
    return make_error(openssl_error("RS256 signing failed"));
  }
  std::string signature(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &len, data,
                     input.size()) != 1) {
    return make_error(openssl_error("RS256 signing failed"));
  }
  signature.resize(len);
  return signature;
}

// False stands for a setup failure as well as for a signature that does not match. The && chain
// stops at the first failed step, so pctx is not used before the init call has set it.
bool verify(EVP_PKEY* key, std::string_view input, std::string_view signature) {
  detail::MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok =
      ctx && EVP_DigestVerifyInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) > 0 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  ERR_clear_error();  // a refused signature leaves its reason on the queue
  return ok;
}

}  // namespace

const std::string& OAuthSigningKeys::key_id() const {
  return material_->key_id;
}

// Both numbers are unsigned big-endian without leading zeros, as a JWK requires: the exponent
// 65537 is the bytes 1, 0, 1 and becomes "AQAB".
RsaPublicJwk OAuthSigningKeys::public_jwk() const {
  EVP_PKEY* key = material_->private_key.get();
  return RsaPublicJwk{base64url_encode(rsa_number(key, OSSL_PKEY_PARAM_RSA_N)),
                      base64url_encode(rsa_number(key, OSSL_PKEY_PARAM_RSA_E))};
}

// Publishes only the public numbers. kid is the fixed id that every key gets here, so it does not
// tell one key from another.
std::string OAuthSigningKeys::jwks_json() const {
  RsaPublicJwk jwk = public_jwk();
  boost::json::object key;
  key.emplace("alg", "RS256");
  key.emplace("e", std::move(jwk.e));
  key.emplace("kid", material_->key_id);
  key.emplace("kty", "RSA");
  key.emplace("n", std::move(jwk.n));
  key.emplace("use", "sig");
  boost::json::object set;
  set.emplace("keys", boost::json::array{std::move(key)});
  return boost::json::serialize(set);
}

Result<std::string> OAuthSigningKeys::sign_rs256(std::string_view input) const {
  const Material& material = *material_;
  detail::PKey copy = material.take_signing_copy();
  // Without a copy (no memory for one) the shared key signs: slower under load, still correct.
  if (!copy) return sign(material.signing_key.get(), input);
  auto signature = sign(copy.get(), input);
  // The copy goes back after a failed signature too; otherwise each failure would cost a new
  // duplication.
  material.give_back(std::move(copy));
  return signature;
}

bool OAuthSigningKeys::verify_rs256(std::string_view input, std::string_view signature) const {
  return verify(material_->verification_key.get(), input, signature);
}

int OAuthSigningKeys::modulus_bits() const {
  return EVP_PKEY_get_bits(material_->private_key.get());
}

Result<OAuthSigningKeys> encode_signing_keys(EVP_PKEY* rsa_private_key) {
  if (rsa_private_key == nullptr || EVP_PKEY_get_base_id(rsa_private_key) != EVP_PKEY_RSA) {
    return make_error("not an RSA private key");
  }
  auto material = std::make_shared<OAuthSigningKeys::Material>();
  // The caller keeps its own reference; without this extra one both handles would free the same
  // key.
  EVP_PKEY_up_ref(rsa_private_key);
  material->private_key.reset(rsa_private_key);

  // 1. PKCS#8 DER and its PEM text.
  {
    detail::Pkcs8 info(EVP_PKEY2PKCS8(rsa_private_key));
    if (!info) return make_error(openssl_error("PKCS#8 encoding failed"));
    // This call only measures, so the buffer gets its exact size and the secret is never moved by
    // growth. The second call moves out forward, which is why der.data() is used afterwards.
    const int der_len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (der_len <= 0) return make_error(openssl_error("PKCS#8 encoding failed"));
    detail::SecretBytes der(static_cast<std::size_t>(der_len));
    unsigned char* out = der.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) != der_len) {
      return make_error(openssl_error("PKCS#8 encoding failed"));
    }
    detail::SecretText pem(detail::pem_length("PRIVATE KEY", der.size()));
    detail::write_pem("PRIVATE KEY", der.data(), der.size(), pem);
    // 2. The signing key, read back from that PEM text.
    auto signing = rsa_key_from_pkcs8_pem(pem.str());
    if (!signing) return make_error(signing.error());
    material->signing_key = std::move(*signing);
  }

  // 3. SubjectPublicKeyInfo PEM and the verification key.
  {
    const int der_len = i2d_PUBKEY(rsa_private_key, nullptr);
    if (der_len <= 0) return make_error(openssl_error("public key encoding failed"));
    std::vector<std::uint8_t> der(static_cast<std::size_t>(der_len));
    unsigned char* out = der.data();
    if (i2d_PUBKEY(rsa_private_key, &out) != der_len)
      return make_error(openssl_error("public key encoding failed"));
    // The public text is not secret; SecretText is used because write_pem writes into nothing
    // else.
    detail::SecretText pem(detail::pem_length("PUBLIC KEY", der.size()));
    detail::write_pem("PUBLIC KEY", der.data(), der.size(), pem);
    auto verification = public_key_from_spki_pem(pem.str());
    if (!verification) return make_error(verification.error());
    material->verification_key = std::move(*verification);
  }

  // 4. The fixed key id.
  material->key_id = std::string(signing_key_id);

  // A key whose numbers do not belong together would sign tokens nobody can verify: prove the pair once.
  constexpr std::string_view probe = "kelvo oauth key check";
  auto signature = sign(material->signing_key.get(), probe);
  if (!signature) return make_error(signature.error());
  if (!verify(material->verification_key.get(), probe, *signature)) {
    return make_error("the RSA key's private and public numbers do not belong together");
  }
  return OAuthSigningKeys(std::move(material));
}

// key is released on return; the result survives because encode_signing_keys took its own
// reference.
Result<OAuthSigningKeys> signing_keys_from_pkcs8_pem(std::string_view pem) {
  auto key = rsa_key_from_pkcs8_pem(pem);
  if (!key) return make_error(key.error());
  return encode_signing_keys(key->get());
}

Result<OAuthSigningKeys> generate_signing_keys() {
  detail::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  detail::Bignum e(BN_new());
  // RSA_F4 is 65537. BN_set_word and the init call return 1 on success, while the set calls report
  // failure as 0 or a negative number, hence the different tests. set1 leaves e with its handle,
  // which still frees it.
  if (!ctx || !e || BN_set_word(e.get(), RSA_F4) != 1 || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0) {
    return make_error(openssl_error("RSA key generation setup failed"));
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1 || raw == nullptr) {
    return make_error(openssl_error("RSA key generation failed"));
  }
  detail::PKey key(raw);
  return encode_signing_keys(key.get());
}

// A configured key that cannot be used throws and is not replaced by a generated one, so a bad
// setting shows at build time. Without a configured key each call creates a new one, and tokens
// signed with an earlier key do not verify under it.
OAuthSigningKeys signing_keys_for_build(const std::optional<std::string>& signing_key_pem,
                                        std::string_view identifier) {
  if (signing_key_pem) {
    auto keys = signing_keys_from_pkcs8_pem(*signing_key_pem);
    if (!keys) throw Abort(fmt::format("[Oauth-{}] invalid PKCS#8 PEM: {}", identifier, keys.error()));
    return std::move(*keys);
  }
  auto keys = generate_signing_keys();
  if (!keys) throw Abort(fmt::format("[Oauth-{}] RSA generate failed: {}", identifier, keys.error()));
  return std::move(*keys);
}

}  // namespace kelvo::oauth
