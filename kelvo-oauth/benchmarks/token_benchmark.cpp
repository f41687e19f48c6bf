// Token issuing and introspection through the endpoint functions, against the floor of one RS256 signature
// (and one verification) with OpenSSL alone over an input of the same size. The ratio of the two is the
// overhead of everything around the signature: form decoding, JSON, base64url, routing. On a shared machine
// run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=6 so that both see the same
// load.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <boost/json.hpp>

#include "kelvo/oauth/oauth_https.hpp"

namespace {

using namespace kelvo::oauth;

struct Fixture {
  EVP_PKEY* raw = EVP_RSA_gen(2048);
  OAuthEndpoints endpoints{std::make_shared<OAuthServerState>(OAuthServerState{
      make_metadata("https://127.0.0.1:4444", {"openid", "profile"}), *encode_signing_keys(raw)})};
  HttpRequest token_request{"POST",
                            "/oauth/token",
                            {{"Content-Type", "application/x-www-form-urlencoded"}},
                            "grant_type=client_credentials&client_id=bench&scope=openid+profile"};
  std::string token =
      std::string(boost::json::parse(endpoints.handle(token_request).body).at("access_token").as_string());
  ~Fixture() { EVP_PKEY_free(raw); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_TokenEndpoint(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.endpoints.handle(f.token_request));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenEndpoint)->ThreadRange(1, 4)->UseRealTime();

void BM_OpensslSignOnly(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string input = f.token.substr(0, f.token.rfind('.'));
  unsigned char sig[512];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit_ex(ctx, &pctx, "SHA256", nullptr, nullptr, f.raw, nullptr);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    std::size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpensslSignOnly)->ThreadRange(1, 4)->UseRealTime();

void BM_IntrospectEndpoint(benchmark::State& state) {
  Fixture& f = fixture();
  const HttpRequest r{"POST",
                      "/oauth/introspect",
                      {{"Content-Type", "application/x-www-form-urlencoded"}},
                      "token=" + f.token};
  for (auto _ : state) benchmark::DoNotOptimize(f.endpoints.handle(r));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IntrospectEndpoint);

void BM_DiscoveryDocument(benchmark::State& state) {
  Fixture& f = fixture();
  const HttpRequest r{"GET", "/.well-known/openid-configuration", {}, {}};
  for (auto _ : state) benchmark::DoNotOptimize(f.endpoints.handle(r));
}
BENCHMARK(BM_DiscoveryDocument);

void BM_KeySetDocument(benchmark::State& state) {
  Fixture& f = fixture();
  const HttpRequest r{"GET", "/.well-known/jwks.json", {}, {}};
  for (auto _ : state) benchmark::DoNotOptimize(f.endpoints.handle(r));
}
BENCHMARK(BM_KeySetDocument);

}  // namespace

BENCHMARK_MAIN();
